#include "cmd/tarnwick/run.h"

#include <gtest/gtest.h>

namespace tarnwick::cmd {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Run(std::vector<std::string> args) {
  base::io::StringWriter out, err;
  int code = run(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(RunTest, DispatchTexts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", "usage: tarnwick version|serve|admin-reset|service|update|verify-release|healthcheck\n"},
      {{"Serve"}, 2, "", "tarnwick: unknown command \"Serve\"\n"},
      {{"bad\tname"}, 2, "", "tarnwick: unknown command \"bad\\tname\"\n"},
      {{"version"}, 0, "tarnwick 2.2.0\n", ""},
      {{"version", "extra", "--flag"}, 0, "tarnwick 2.2.0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace tarnwick::cmd
