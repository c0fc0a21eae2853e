/*
 * Two guards each append a digit to a trace, which shows when and in what order they ran.
 */
#include "internal/base/scope.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::base {
namespace {

// The caller owns trace, because the guards still write to it while this function returns.
std::string runs(bool early, std::string& trace) {
  ScopeExit first([&] { trace += "1"; });
  ScopeExit second([&] { trace += "2"; });
  if (early) return "early";
  trace += "body,";
  return "end";
}

TEST(ScopeExit, RunsAtEveryExitInReverseOrder) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "early return" : "end of scope");
    std::string trace;
    runs(early, trace);
    EXPECT_EQ(trace, early ? "21" : "body,21");
  }
}

}  // namespace
}  // namespace tarnwick::base
