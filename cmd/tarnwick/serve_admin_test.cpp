// What the owner reads when adding printers to the real executable's admin
// UI, inside a private network namespace: one printer added by another of
// its names, and an address where something answers that is no printer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/tarnwick/test_admin.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/discovery/test_peers.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

// serve on a fresh data folder with the administrator signed in, the
// admin side on adminPort.
struct Site {
  explicit Site(const std::string& dir)
      : adminPort((SeedAdmin(dir + "/data", {{"lang", "en"}}), testutil::FreePort())),
        srv(dir, {"--admin-addr", adminArg(adminPort), "--http-addr", "127.0.0.1:0"}),
        owner(dir, adminPort) {}
  bool Up() {
    return srv.WaitFor("msg=\"app: public listener up\"") && testutil::WaitForPort(adminPort);
  }
  int adminPort;
  ServeProcess srv;
  AdminClient owner;
};

size_t printersIn(const std::string& data) {
  auto st = store::Open(data + "/tarnwick.db");
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return 0;
  auto ps = (*st)->ListPrinters();
  EXPECT_TRUE(ps) << ps.error().Text();
  return ps ? ps->size() : 0;
}

// The same ippeveprinter at 127.0.0.1 and at localhost is one printer (one
// printer-uuid): the second add is warned about, naming the first, and adds
// nothing until "Add anyway".
TEST(ServeAdmin, OnePrinterAddedByAnotherNameIsWarnedAbout) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "curl"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir{"tw-admin-same"};
  testutil::DNSSD dnssd(dir.Join("dnssd"));  // what ippeveprinter announces itself with
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  testutil::EvePrinter eve(dir.Join("eve"), testutil::FreePort());
  ASSERT_TRUE(eve.ok());
  Site site(dir.path());
  ASSERT_TRUE(site.Up()) << site.srv.Log();
  ASSERT_TRUE(site.owner.SignIn());
  const std::string port = std::to_string(eve.port());
  auto add = [&](const std::string& name, const std::string& uri, bool again) {
    std::vector<std::string> f = {"kind=ipp", "name=" + name, "uri=" + uri, "language=pdf"};
    if (again) f.push_back("again=1");
    return site.owner.Submit("/printers/add", f);
  };
  auto [first, firstPage] = add("Front desk", "ipp://127.0.0.1:" + port + "/ipp/print", false);
  ASSERT_EQ(first, 303) << firstPage;
  auto [second, page] = add("Desk again", "ipp://localhost:" + port + "/ipp/print", false);
  EXPECT_EQ(second, 400) << page;
  EXPECT_NE(page.find("This printer is already added as “<bdi>Front desk</bdi>”"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("127.0.0.1:" + port), std::string::npos) << page;
  EXPECT_NE(page.find(R"(name="again" value="1")"), std::string::npos) << page;
  EXPECT_EQ(printersIn(dir.Join("data")), 1u);
  auto [anyway, added] = add("Desk again", "ipp://localhost:" + port + "/ipp/print", true);
  EXPECT_EQ(anyway, 303) << added;
  EXPECT_EQ(printersIn(dir.Join("data")), 2u);
}

// An address where a web server answers HTTP 400 answered: it is not told
// as silence, but as something that answers and is no printer.
TEST(ServeAdmin, AnAddressAnsweringHTTP400IsNotToldAsSilence) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  testutil::TempDir dir{"tw-admin-400"};
  discovery::testpeers::TCPServer web(
      discovery::testpeers::httpPage("<h1>Bad Request</h1>", "", "400 Bad Request"));
  ASSERT_TRUE(web.ok());
  Site site(dir.path());
  ASSERT_TRUE(site.Up()) << site.srv.Log();
  ASSERT_TRUE(site.owner.SignIn());
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(web.port()) + "/ipp/print";
  auto [code, page] = site.owner.Submit(
      "/printers/add", {"kind=ipp", "name=Web", "uri=" + uri, "language=pdf", "again=1"});
  EXPECT_EQ(code, 400) << page;
  EXPECT_GE(web.accepted(), 1);
  EXPECT_NE(page.find("Something answers at <bdi>" + uri + "</bdi>, but not as a printer"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("did not answer"), std::string::npos) << page;
  EXPECT_EQ(page.find("Nothing answered"), std::string::npos) << page;
  EXPECT_NE(page.find("HTTP 400"), std::string::npos) << page;  // the technical text below
  EXPECT_EQ(printersIn(dir.Join("data")), 0u);
}

// A first ./run builds for many minutes: the README says so beside ./run,
// and ./run says it before the build starts (here with a cmake that only
// notes that it was called, in a copy of ./run with its package and mDNS
// steps done).
TEST(FirstRun, TheReadmeAndRunSayTheFirstBuildTakesMinutes) {
  const std::string readme = testutil::ReadFile(std::string(TW_SOURCE_DIR) + "/README.md");
  const size_t run = readme.find("./run ");
  ASSERT_NE(run, std::string::npos);
  const size_t minutes = readme.find("first build takes several minutes");
  ASSERT_NE(minutes, std::string::npos) << readme.substr(0, 800);
  EXPECT_LT(minutes - run, 400u) << "not beside ./run";

  testutil::TempDir dir{"tw-first-run"};
  std::filesystem::create_directories(dir.Join("tools"));
  std::filesystem::create_directories(dir.Join("bin"));
  std::filesystem::copy_file(std::string(TW_SOURCE_DIR) + "/run", dir.Join("run"));
  auto script = [](const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  script(dir.Join("tools/install-deps.sh"), "exit 0\n");
  script(dir.Join("tools/start-mdns.sh"), "exit 0\n");
  script(dir.Join("bin/cmake"), "echo \"cmake $*\" >&2\ncase \"$*\" in *--build*) exit 3;; esac\n");
  auto r = testutil::RunProcess(
      {"env", "PATH=" + dir.Join("bin") + ":/usr/bin:/bin", "bash", dir.Join("run")});
  EXPECT_EQ(r.exitCode, 3) << r.out;
  const size_t said = r.out.find("building Tarnwick; the first build takes several minutes\n");
  ASSERT_NE(said, std::string::npos) << r.out;
  EXPECT_LT(said, r.out.find("cmake --build")) << r.out;
}

}  // namespace
}  // namespace tarnwick::cmd
