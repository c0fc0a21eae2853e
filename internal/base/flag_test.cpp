/*
 * Runs FlagSet::Parse on small argument lists and compares the stored values, the leftover
 * arguments and the printed text. Each case builds a fresh Fixture, since values set by one parse
 * would otherwise carry over into the next. One test covers accepted forms, which must print
 * nothing, and the other covers refusals, which must print the complaint followed by the flag
 * list.
 */
#include "internal/base/flag.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

// Member order matters: out is constructed before fs, which keeps a reference to it, and the
// pointers are filled by calls on fs.
struct Fixture {
  io::StringWriter out;
  FlagSet fs{"serve", out};
  std::string* data = fs.String("data", "/var/lib/tarnwick", "data directory");
  std::string* user = fs.String("user", "", "admin user name (default: the current admin)");
  bool* verbose = fs.Bool("v", false, "verbose");
  int64_t* n = fs.Int("n", 3, "count");
};

TEST(FlagTest, ParsesGoForms) {
  // Fields a case doesn't touch repeat the Fixture defaults. "0x10" must be read as hexadecimal
  // 16, a lone "-" counts as an ordinary argument, and "-data=" stores an empty string.
  struct Case {
    std::vector<std::string> args;
    std::string data;
    bool verbose;
    int64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-data", "/d"}, "/d", false, 3, {}},
      {{"--data=/d", "x"}, "/d", false, 3, {"x"}},
      {{"-v", "-n", "0x10", "--", "-data"}, "/var/lib/tarnwick", true, 16, {"-data"}},
      {{"stop", "-data", "/d"}, "/var/lib/tarnwick", false, 3, {"stop", "-data", "/d"}},
      {{"-v=false", "-"}, "/var/lib/tarnwick", false, 3, {"-"}},
      {{"-data="}, "", false, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    Fixture f;
    ASSERT_TRUE(f.fs.Parse(c.args)) << f.out.str();
    EXPECT_EQ(*f.data, c.data);
    EXPECT_EQ(*f.verbose, c.verbose);
    EXPECT_EQ(*f.n, c.n);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagTest, ErrorsPrintComplaintAndDefaults) {
  // Flags are listed by name, not in the order of registration. An empty string or false default
  // is not shown; the bracketed text after -user is part of its usage string.
  const std::string defaults =
      "Usage of serve:\n"
      "  -data string\n"
      "    \tdata directory (default \"/var/lib/tarnwick\")\n"
      "  -n int\n"
      "    \tcount (default 3)\n"
      "  -user string\n"
      "    \tadmin user name (default: the current admin)\n"
      "  -v\tverbose\n";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"-data"}, "flag needs an argument: -data\n"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error\n"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Fixture f;
    auto st = f.fs.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(f.out.str(), c.first_line + defaults);
    // An empty first_line also marks the help cases, the only ones that must return ErrHelp.
    EXPECT_EQ(Is(st.error(), ErrHelp), c.first_line.empty());
  }
}

}  // namespace
}  // namespace tarnwick::base
