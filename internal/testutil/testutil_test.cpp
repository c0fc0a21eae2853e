/*
 * Exercises the test helpers against real programs: one test runs short child processes in a
 * temporary folder, the other queries a printer with ipptool inside a private network namespace.
 */
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarnwick::testutil {
namespace {

TEST(TestutilTest, ProcessesAndFolders) {
  // Lives outside the block so that the last check can look for the folder after TempDir's
  // destructor has run.
  std::string path;
  {
    TempDir d("tw_tu");
    path = d.path();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    auto r = RunProcess({"cat"}, "hello");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "hello");
    Process sleeper({"sleep", "60"});
    EXPECT_TRUE(sleeper.Running());
    sleeper.Stop();
    EXPECT_FALSE(sleeper.Running());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The recipe that printer tests stand on: a namespace, DNS-SD and a printer
// that takes a document.
TEST(TestutilTest, EvePrinterInPrivateNetwork) {
  TW_REQUIRE_PROGRAM("ippeveprinter");
  TW_REQUIRE_PROGRAM("avahi-daemon");
  TW_REQUIRE_PROGRAM("ipptool");
  TW_PRIVATE_NETWORK();
  TempDir d("tw_eve");
  // Destructors run in reverse order, so the printer stops before DNS-SD and both before their
  // folder goes.
  DNSSD dns(d.path());
  ASSERT_TRUE(dns.ok()) << dns.error();
  EvePrinter eve(d.Join("spool"), 18700);
  ASSERT_TRUE(eve.ok());
  auto r = RunProcess({"ipptool", "-t", eve.uri(), "get-printer-attributes.test"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

}  // namespace
}  // namespace tarnwick::testutil
