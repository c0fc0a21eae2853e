/*
 * Checks the command line by its exit codes and by what it prints on each stream. Some tests call
 * run in this process with writers that collect the text, others start the built executable
 * through the shell. Tests that need a data folder get one of their own; they prepare its database
 * through the store, close it, run the command and, where the command should change or spare the
 * data, open the store again to look.
 */
#include "cmd/tarnwick/run.h"

#include <gtest/gtest.h>

#include "cmd/tarnwick/usage.h"
#include "internal/service/command.h"

namespace tarnwick::cmd {
namespace {

// What one call of run left: its exit code and the text of each stream, kept apart so that a
// message on the wrong stream is noticed.
struct Outcome {
  int code;
  std::string out, err;
};

// Runs a command in this process. The writers are new for each call, so no text carries over from
// an earlier one.
Outcome RunCmd(std::vector<std::string> args) {
  base::io::StringWriter out, err;
  int code = run(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(RunTest, DispatchTexts) {
  // Both streams are compared whole, so an empty string here means that nothing may be printed
  // there. "-help" with one dash and "Serve" with a capital are unknown commands, and the tab in a
  // bad name must come back as the two characters \t.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", std::string(kUsage)},
      {{"help"}, 0, std::string(kUsage), ""},
      {{"-h"}, 0, std::string(kUsage), ""},
      {{"--help"}, 0, std::string(kUsage), ""},
      {{"-help"},
       2,
       "",
       "tarnwick: unknown command \"-help\"\n"
       "tarnwick: run \"tarnwick help\" for the list of commands\n"},
      {{"Serve"},
       2,
       "",
       "tarnwick: unknown command \"Serve\"\n"
       "tarnwick: run \"tarnwick help\" for the list of commands\n"},
      {{"bad\tname"},
       2,
       "",
       "tarnwick: unknown command \"bad\\tname\"\n"
       "tarnwick: run \"tarnwick help\" for the list of commands\n"},
      {{"version"}, 0, "tarnwick 2.2.0\n", ""},
      {{"version", "extra", "--flag"}, 0, "tarnwick 2.2.0\n", ""},
      {{"--version"}, 0, "tarnwick 2.2.0\n", ""},
      {{"bench-render"}, 2, "", "usage: tarnwick bench-render <file.pdf>\n"},
      {{"bench-render", "a.pdf", "b.pdf"}, 2, "", "usage: tarnwick bench-render <file.pdf>\n"},
      {{"service"}, 2, "", std::string(service::kServiceUsage) + "\n"},
      {{"service", "restart"}, 2, "", std::string(service::kServiceUsage) + "\n"},
  };
  for (const auto& c : cases) {
    // The case without arguments has no args[0] to name it by.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome o = RunCmd(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// The usage gives every command that run dispatches a line of its own, and
// names each in its first line.
TEST(RunTest, UsageNamesEveryCommand) {
  std::string_view first = kUsage.substr(0, kUsage.find('\n'));
  // The search from index 7 passes over a start as long as "usage: ", so the list begins after the
  // next space. A bar is added at both ends so that the first and last names can also be found as
  // |name|, and a name inside a longer one does not count.
  std::string words = "|" + std::string(first.substr(first.find(' ', 7) + 1)) + "|";
  for (const char* cmd : {"serve", "status", "admin-reset", "healthcheck", "service", "update",
                          "verify-release", "bench-render", "version", "help"}) {
    SCOPED_TRACE(cmd);
    // The line break and two spaces before the name, and the space after it, demand a line that
    // starts with the command; a mention within another line's text is not enough.
    EXPECT_NE(kUsage.find("\n  " + std::string(cmd) + " "), std::string_view::npos);
    EXPECT_NE(words.find("|" + std::string(cmd) + "|"), std::string::npos) << first;
  }
}

}  // namespace
}  // namespace tarnwick::cmd

#include <unistd.h>

#include <filesystem>

#include "internal/store/store.h"
#include "internal/testutil/testutil.h"
#include "internal/web/admin/password.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder, removed afterwards. Its name holds the process id and the
// test's name, so tests running at the same time in separate processes do not share one.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw_cmd_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by a run that was cut short could have the same
    // name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string data() const { return dir_.string(); }
  std::string db() const { return (dir_ / "tarnwick.db").string(); }
  // Opens the test's database, creating it in a fresh folder. The caller owns the store and lets
  // go of it before running a command on the same file.
  std::unique_ptr<store::Store> open() {
    auto s = store::Open(db());
    EXPECT_TRUE(s) << s.error().Text();
    return std::move(*s);
  }
  fs::path dir_;
};

// Both commands that read a data folder say where to point them when the
// folder holds no database, or is not there at all; neither creates one.
TEST_F(DataDirTest, StatusWithoutDatabaseCreatesNothing) {
  const std::string missing = data() + "/missing";
  const std::string missingDB = missing + "/tarnwick.db";
  for (const char* cmd : {"status", "admin-reset"}) {
    SCOPED_TRACE(cmd);
    Outcome o = RunCmd({cmd, "--data", data()});
    EXPECT_EQ(o.code, 1);
    // The first line is alike in both cases; the second tells a folder without data from a folder
    // that is not there.
    EXPECT_EQ(o.err,
              "tarnwick: no database at " + db() + ": stat " + db() +
                  ": no such file or directory\ntarnwick: " + data() +
                  " holds no Tarnwick data; name the server's data folder with --data DIR\n");
    o = RunCmd({cmd, "--data", missing});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "tarnwick: no database at " + missingDB + ": stat " + missingDB +
                         ": no such file or directory\ntarnwick: there is no folder " + missing +
                         "; name the server's data folder with --data DIR\n");
    // The missing folder would lie inside dir_, so this one check covers a created database and a
    // created folder alike.
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

TEST_F(DataDirTest, StatusCountsEnabledOdooLinks) {
  {
    auto s = open();
    model::OdooLink on, off;
    on.Name = "a";
    off.Name = "b";
    on.URL = off.URL = "https://odoo.example";
    on.Token = off.Token = "t";
    on.Enabled = true;
    ASSERT_TRUE(s->UpsertOdooLink(on));
    ASSERT_TRUE(s->UpsertOdooLink(off));
  }
  // The flag is given here with one dash and an equals sign, elsewhere with two dashes and a
  // separate value. The extra word is accepted, and of the two links only the enabled one is
  // counted.
  Outcome o = RunCmd({"status", "-data=" + data(), "ignored"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"version\":\"2.2.0\",\"odoo_links\":1}\n");
}

TEST_F(DataDirTest, StatusOnAFileThatIsNotADatabase) {
  {
    // The file has to exist, or the command would stop earlier with its "no database" message.
    std::FILE* f = std::fopen(db().c_str(), "w");
    std::fputs("this is not a database, it is a shopping list\n", f);
    std::fclose(f);
  }
  Outcome o = RunCmd({"status", "--data", data()});
  EXPECT_EQ(o.code, 1);
  // rfind with position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(o.err.rfind("tarnwick: open " + db() + ": ", 0), 0u) << o.err;
}

TEST_F(DataDirTest, FlagErrorsAreUsageErrors) {
  Outcome o = RunCmd({"status", "--nope"});
  EXPECT_EQ(o.code, 2);
  // The flag was given as --nope but is reported with one dash. The next check finds the help text
  // of the data flag, so the list of flags is printed too.
  EXPECT_NE(o.err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(o.err.find("data directory"), std::string::npos);
  // Asking a command for its help counts as a usage error, unlike "tarnwick -h", which returns 0.
  EXPECT_EQ(RunCmd({"admin-reset", "-h"}).code, 2);
}

TEST_F(DataDirTest, AdminResetBeforeSetupChangesNothing) {
  // The returned store is destroyed at the end of this statement, which leaves a database without
  // an admin, closed before the command runs.
  open();
  Outcome o = RunCmd({"admin-reset", "--data", data()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("tarnwick: setup is not finished yet, so there is no admin to reset; "
                       "open the setup wizard at http://"),
            std::string::npos);
  EXPECT_NE(o.err.find(":8631 instead\n"), std::string::npos);
  auto s = open();
  // A setting that was never stored reads as an empty string, so these two lines show that neither
  // was written.
  EXPECT_EQ(s->GetSetting("admin_user").value(), "");
  EXPECT_EQ(s->GetSetting("admin_gen").value(), "");
}

TEST_F(DataDirTest, AdminResetSetsANewPasswordAndUser) {
  {
    auto s = open();
    ASSERT_TRUE(s->SetSetting("admin_user", "owner"));
  }
  Outcome o = RunCmd({"admin-reset", "--data", data(), "--user", "ops"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(o.out.rfind("user: ops\npassword: ", 0), 0u) << o.out;
  // The prefix is 20 characters long, so a password of 20 fills positions 20 to 39, the line break
  // is at 40 and the closing message starts at 41.
  const size_t at = std::string("user: ops\npassword: ").size();
  std::string pw = o.out.substr(at, o.out.find('\n', at) - at);
  EXPECT_EQ(pw.size(), 20u);
  // The owner reads that the old admin is gone and that everyone must sign in again.
  EXPECT_EQ(o.out.substr(o.out.find('\n', at) + 1),
            "\"ops\" replaces the admin \"owner\", who can no longer sign in; everyone who "
            "was signed in is signed out\n");
  auto s = open();
  EXPECT_EQ(s->GetSetting("admin_user").value(), "ops");
  auto hash = s->AdminHash("ops");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(web::admin::checkPassword(*hash, pw));
  // A check that accepted any password would pass the line above, but not this one.
  EXPECT_FALSE(web::admin::checkPassword(*hash, pw + "x"));
  s.reset();
  // Without --user the command keeps the admin it finds in the database, now "ops", and replaces
  // only the password.
  Outcome same = RunCmd({"admin-reset", "--data", data()});
  ASSERT_EQ(same.code, 0) << same.err;
  EXPECT_NE(same.out.find("\nthe password of the admin \"ops\" is replaced; everyone who was "
                          "signed in is signed out\n"),
            std::string::npos)
      << same.out;
}

// The help of --user says what giving it does, not only what it names.
TEST_F(DataDirTest, AdminResetsHelpSaysWhatUserDoes) {
  Outcome o = RunCmd({"admin-reset", "-h"});
  EXPECT_NE(o.err.find("-user NAME"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("makes NAME the only admin"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("signs everyone out"), std::string::npos) << o.err;
}

// The new password is shown only in this output, so a failed write has to end in exit code 1 and
// not pass as success.
TEST_F(DataDirTest, AdminResetWhosePasswordLineIsLostFails) {
  struct FullWriter : base::io::Writer {
    base::Status Write(std::string_view) override {
      return base::Failf("write /dev/stdout: {}", base::ErrNoSpace);
    }
  };
  {
    auto s = open();
    ASSERT_TRUE(s->SetSetting("admin_user", "owner"));
  }
  FullWriter out;
  base::io::StringWriter err;
  EXPECT_EQ(run({"admin-reset", "--data", data()}, out, err), 1);
  EXPECT_EQ(err.str(), "tarnwick: write /dev/stdout: no space left on device\n");
}

// Covers the way from run's return value to the exit code of the process, which calls within the
// test do not reach.
TEST_F(DataDirTest, TheExecutableExitsWithTheCodes) {
  struct Case {
    std::string args;
    int code;
  } cases[] = {{"", 2}, {"Serve", 2}, {"version x", 0}, {"status --data " + data(), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string cmdline = std::string(TW_TARNWICK_EXE) + " " + c.args + " >/dev/null 2>&1";
    int st = std::system(cmdline.c_str());
    // A process ended by a signal has no exit code, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.code);
  }
}

}  // namespace
}  // namespace tarnwick::cmd

namespace tarnwick::cmd {
namespace {

// The real executable renders through its own engine process.
TEST_F(DataDirTest, BenchRenderTimesEveryPage) {
  if (std::system("command -v gs >/dev/null 2>&1") != 0) {
    // FAIL returns from the test, so a missing gs is an error in CI and a skip elsewhere.
    if (testutil::InCI()) FAIL() << "gs is missing";
    GTEST_SKIP() << "gs is missing";
  }
  std::string ps = (dir_ / "doc.ps").string(), pdf = (dir_ / "doc.pdf").string();
  {
    std::FILE* f = std::fopen(ps.c_str(), "w");
    // The loop counts from 1 to 3 and calls showpage each time, which gives the three pages
    // expected below.
    std::fputs(
        "%!PS\n/Helvetica findfont 24 scalefont setfont\n"
        "1 1 3 { 72 700 moveto (Page) show showpage } for\n",
        f);
    std::fclose(f);
  }
  ASSERT_EQ(std::system(("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + pdf + " " +
                         ps + " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::string out = (dir_ / "out.txt").string(), err = (dir_ / "err.txt").string();
  // The streams go to separate files, so messages on stderr cannot get into the line read below.
  int st = std::system(
      (std::string(TW_TARNWICK_EXE) + " bench-render " + pdf + " >" + out + " 2>" + err).c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::FILE* f = std::fopen(out.c_str(), "r");
  char line[128] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  // ms starts below zero so that a value never filled in cannot pass; 0 is allowed, since a page
  // may take less than a millisecond.
  int pages = 0, ms = -1;
  ASSERT_EQ(std::sscanf(line, "%d pages, %d ms/page", &pages, &ms), 2) << line;
  EXPECT_EQ(pages, 3);
  EXPECT_GE(ms, 0);
}

}  // namespace
}  // namespace tarnwick::cmd
