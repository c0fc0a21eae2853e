#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tarnwick::base {
namespace {

TEST(SyncTest, ThreadGroupJoinsEverything) {
  std::atomic<int> n{0};
  {
    ThreadGroup g;
    for (int i = 0; i < 50; i++) g.Go([&] { n++; });
    g.Wait();
    EXPECT_EQ(n.load(), 50);
    EXPECT_EQ(g.Running(), 0u);
    g.Go([&] { n++; });
  }  // the destructor waits
  EXPECT_EQ(n.load(), 51);
}

TEST(SyncTest, WaitGroupWaitsForDone) {
  WaitGroup wg;
  std::atomic<int> n{0};
  ThreadGroup g;
  for (int i = 0; i < 8; i++) {
    wg.Add();
    g.Go([&] {
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 8);
}

}  // namespace
}  // namespace tarnwick::base
