// The spool of the real executable's serve command on a small data disk,
// inside a private network namespace: one device that floods the server
// with large jobs for a printer that is down is held to its share of the
// disk, and another phone still prints. curl is the flood, ipptool the
// phone, ippeveprinter the printer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/tarnwick/test_admin.h"
#include "cmd/tarnwick/test_ipp.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/devices/service.h"
#include "internal/model/test_printer.h"
#include "internal/store/store.h"
#include "internal/testutil/small_disk.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The IPP status of an answer saved in path; -1 when it holds none.
int statusOf(const std::string& path) {
  std::string b = testutil::ReadFile(path);
  if (b.size() < 4) return -1;
  return (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
}

TEST(ServeSpool, ADeviceFloodingASmallDiskIsHeldToItsShareAndAnotherPhonePrints) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  for (const char* prog :
       {"ippeveprinter", "avahi-daemon", "dbus-daemon", "ipptool", "curl", "gs"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir{"tw-spool"};
  testutil::DNSSD dnssd(dir.Join("dnssd"));  // what ippeveprinter announces itself with
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  testutil::SmallDisk disk(dir.Join("data"), "64m");
  ASSERT_TRUE(disk.ok());
  testutil::EvePrinter eve(dir.Join("eve"), testutil::FreePort(), "application/pdf", "Eve",
                           {"-c", "/bin/true"});
  ASSERT_TRUE(eve.ok());
  const auto keys =
      storeOfficeAndDown(dir.Join("data"), eve.uri(), {"Buggy app", "Anna's iPhone"});
  ASSERT_EQ(keys.size(), 2u);
  const std::string& floodKey = keys[0];
  const std::string& phoneKey = keys[1];
  SeedAdmin(dir.Join("data"), {{"lang", "en"}});
  const int adminPort = testutil::FreePort();
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(adminPort), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
  ASSERT_TRUE(testutil::WaitForPort(kPublicPort));
  const std::string base = "https://127.0.0.1:" + std::to_string(kPublicPort);

  // 4 MiB Print-Jobs from four connections at once, 32 in all: twice the
  // disk.
  const std::string flood = dir.Join("flood.ipp");
  std::ofstream(flood, std::ios::binary)
      << ippRequest(0x0002, "ipps://127.0.0.1/p/" + floodKey + "/down",
                    "%PDF-1.4\n" + std::string(4 << 20, 'x'));
  fs::create_directories(dir.Join("answers"));
  std::string script;
  for (int c = 0; c < 4; c++) {
    script += "( for i in 1 2 3 4 5 6 7 8; do curl -sSk -H 'Content-Type: application/ipp' "
              "--data-binary @" + flood + " -o " + dir.Join("answers") + "/" + std::to_string(c) +
              "-$i " + base + "/p/" + floodKey + "/down; done ) &\n";
  }
  script += "wait\n";
  testutil::ProcessResult floodRun;
  std::thread flooder([&] { floodRun = testutil::RunProcess({"sh", "-c", script}, "", 120s); });

  const std::string pdf = onePagePDF(dir.path(), "shop");
  auto print = [&] {
    return testutil::RunProcess({"ipptool", "-tv", "-T", "30", "-f", pdf,
                                 "ipps://127.0.0.1:" + std::to_string(kPublicPort) + "/p/" +
                                     phoneKey + "/office",
                                 "/usr/share/cups/ipptool/print-job.test"},
                                "", 90s);
  };
  auto during = print();
  flooder.join();
  auto after = print();
  EXPECT_EQ(floodRun.exitCode, 0) << floodRun.out;
  EXPECT_EQ(during.exitCode, 0) << during.out << srv.Log();
  EXPECT_EQ(after.exitCode, 0) << after.out << srv.Log();
  EXPECT_TRUE(eve.WaitForDocuments(2, 60s)) << srv.Log();

  // Each answer is a job taken or busy; a client that sends on after its
  // refusal may find the connection closed before it has read the answer.
  int accepted = 0, busy = 0, cut = 0;
  std::string others;
  for (int c = 0; c < 4; c++) {
    for (int i = 1; i <= 8; i++) {
      const std::string name = std::to_string(c) + "-" + std::to_string(i);
      int status = fs::exists(dir.Join("answers/" + name)) ? statusOf(dir.Join("answers/" + name))
                                                           : -1;
      if (status == 0x0000) accepted++;
      if (status == 0x0507) busy++;
      if (status == -1) cut++;
      if (status != 0x0000 && status != 0x0507) others += name + ": " + std::to_string(status) + "\n";
    }
  }
  // The flood holds less than the disk (its share leaves an eighth of it),
  // and the rest was told to come back later.
  EXPECT_GT(accepted, 0);
  EXPECT_LE(accepted * 4, 56) << accepted << " jobs of 4 MiB taken";
  EXPECT_GT(busy, 8) << others << floodRun.out;
  EXPECT_EQ(accepted + busy + cut, 32) << others << floodRun.out;
  // The devices page marks the flood's device, and only it.
  AdminClient admin(dir.path(), adminPort);
  ASSERT_TRUE(admin.SignIn());
  const std::string page = admin.Get("/devices");
  const size_t mark = page.find(">Over its disk share<");
  ASSERT_NE(mark, std::string::npos) << page;
  EXPECT_EQ(page.find(">Over its disk share<", mark + 1), std::string::npos);
  EXPECT_LT(page.find("Buggy app"), mark);
  EXPECT_GT(page.find("Anna&#39;s iPhone"), mark);

  const std::string log = srv.Log();
  auto refusals = linesWith(log, "msg=\"ipp: submit job: device over its spool share\"");
  EXPECT_GE(refusals.size(), 1u) << log;
  EXPECT_LE(refusals.size(), 3u) << log;
  EXPECT_TRUE(linesWith(log, "level=ERROR").empty()) << log;
}

}  // namespace
}  // namespace tarnwick::cmd
