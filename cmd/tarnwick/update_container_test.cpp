// The whole update under a real systemd: the machine's own OS booted in a
// throw-away container (a fresh tmpfs root over the host's read-only /usr,
// its own loopback only), the server installed as the service, a local
// HTTPS release service inside the container. The server's own updater
// hands off to a detached finisher that stops, swaps and starts the
// service; the update command installs a release while another runs at the
// same time; a release that exits at once, and one that ignores the stop
// request and never answers, are rolled back; the service's recovery command
// finishes an update whose finisher died. Each case boots a container of its
// own, so that the cases (each a minute or more of the updater's own waits)
// run side by side. systemd is never started as an init on the machine
// itself.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "internal/base/io.h"
#include "internal/testutil/container.h"
#include "internal/testutil/testutil.h"
#include "internal/update/test_release.h"
#include "internal/update/test_release_server.h"

namespace tarnwick::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testutil::ReadFile;

// A case's container, and a wait for the installed server's version.
class Container : public testutil::Container {
 public:
  Container(const std::string& host, const std::string& machine)
      : testutil::Container(host, machine, 600s, 180s) {}
  // Waits until the update folder holds no release, partial download or
  // finisher copy, here or in the update command's folder.
  bool noLeftovers(std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    const std::string ls =
        "ls -A /var/lib/tarnwick/update /var/lib/tarnwick/update/cli 2>/dev/null | "
        "grep -E '^(tarnwick-|updater-|\\.download-)' || true";
    while (Sh(ls) != "") {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(250ms);
    }
    return true;
  }
  // Waits until healthcheck reports version.
  bool waitVersion(const std::string& version, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (In({"/srv/t/tarnwick", "healthcheck"}).out == "ok " + version + "\n") return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }
};

constexpr int kPort = 9443;
const std::string kBase = "https://127.0.0.1:9443/releases/";

// One case's machine: a container of its own with the test release service
// inside and the server (2.2.0) installed as the service and serving.
class UpdateContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "booting a container needs root";
    TW_REQUIRE_PROGRAM("systemd-nspawn");
    TW_REQUIRE_PROGRAM("nsenter");
    TW_REQUIRE_PROGRAM("openssl");
    TW_REQUIRE_RELEASE_SIZED(TW_TARNWICK_NEXT_EXE);
    TW_REQUIRE_RELEASE_SIZED(TW_TARNWICK_AFTER_EXE);
    host_ = std::make_unique<testutil::TempDir>("tw-upd-nspawn");
    ASSERT_EQ(::chmod(host_->path().c_str(), 0755), 0);
    H = host_->path();
    cp(TW_TARNWICK_TESTKEYS_EXE, H + "/tarnwick");
    srv_ = std::make_unique<testing::ReleaseServer>(H + "/srv");
    ASSERT_TRUE(srv_->Prepare(kPort)) << srv_->why();
    std::ofstream(H + "/dead") << "#!/bin/sh\nexit 1\n";
    std::ofstream(H + "/stubborn") << "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n";

    // Machine names are the host's to keep apart: one per case and process.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ct_ = std::make_unique<Container>(
        H, fmt::format("twupd{}-{}", std::hash<std::string>{}(info->name()) % 10000, ::getpid()));
    ASSERT_TRUE(ct_->Boot()) << ReadFile(H + "/nspawn.log");
    Container& ct = *ct_;
    (void)ct.In({"systemctl", "mask", "--runtime", "systemd-networkd-wait-online.service"});
    // The container's system roots are the test CA's.
    ASSERT_EQ(ct.In({"sh", "-c",
                     "mkdir -p /etc/ssl/certs && cp /srv/t/srv/ca.pem "
                     "/etc/ssl/certs/ca-certificates.crt"})
                  .exitCode,
              0);
    std::vector<std::string> run{"systemd-run", "--unit=relsrv", "--quiet"};
    for (auto& a : srv_->Command(H, "/srv/t")) run.push_back(a);
    auto r = ct.In(run);
    ASSERT_EQ(r.exitCode, 0) << r.out;

    r = ct.In({"/srv/t/tarnwick", "service", "install"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The server asks the test release service.
    ASSERT_EQ(ct.In({"sh", "-c",
                     "mkdir -p /etc/systemd/system/tarnwick.service.d && printf '[Service]\\n"
                     "ExecStart=\\nExecStart=/opt/tarnwick/tarnwick serve --data /var/lib/tarnwick "
                     "--update-url " +
                         kBase +
                         "\\n' > /etc/systemd/system/tarnwick.service.d/test.conf && systemctl "
                         "daemon-reload && systemctl restart tarnwick"})
                  .exitCode,
              0);
    ASSERT_TRUE(ct.waitVersion("2.2.0", 180s)) << ct.In({"systemctl", "status", "tarnwick"}).out;
  }
  void TearDown() override {
    ct_.reset();
    srv_.reset();
    host_.reset();
  }

  static void cp(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
  }
  // Publishes file as version on the stable channel.
  void publish(const std::string& version, const std::string& file) {
    auto key = testing::Signer::TestKey();
    ASSERT_TRUE(key.ok());
    std::string bin = ReadFile(file);
    ASSERT_TRUE(srv_->Put("/files/tarnwick-" + version, bin));
    std::string body = FormatManifest(testing::MakeManifest(
        version, "stable", "linux-amd64", "https://127.0.0.1:9443/files/tarnwick-" + version, bin));
    ASSERT_TRUE(srv_->Put("/releases/stable.json", body));
    ASSERT_TRUE(srv_->Put("/releases/stable.json.sig", key.Sign(body)));
  }

  std::string H;
  std::unique_ptr<testutil::TempDir> host_;
  std::unique_ptr<testing::ReleaseServer> srv_;
  std::unique_ptr<Container> ct_;
};

TEST_F(UpdateContainerTest, TheNightlyHandOffThenTwoUpdatesAtOnce) {
  Container& ct = *ct_;
  testutil::ProcessResult r;
  {
    SCOPED_TRACE("the server's own updater hands off in its nightly window");
    publish("2.3.0", TW_TARNWICK_NEXT_EXE);
    std::string window = ct.Sh("date -d '-1 min' +%H:%M");
    r = ct.In({"sqlite3", "/var/lib/tarnwick/tarnwick.db",
               "INSERT OR REPLACE INTO settings(key, value) VALUES ('update_auto', '1'), "
               "('update_window', '" +
                   window + "')"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The first check runs a minute after start; the tick after it applies.
    ASSERT_TRUE(ct.waitVersion("2.3.0", 240s))
        << ct.Sh("cat /var/lib/tarnwick/logs/*.log; ls -la /var/lib/tarnwick/update");
    std::string result;
    for (int i = 0; i < 60 && result.find("\"ok\": true") == std::string::npos; i++) {
      result = ct.Sh("cat /var/lib/tarnwick/update/result.json");
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_NE(result.find("\"from\": \"2.2.0\""), std::string::npos) << result;
    EXPECT_NE(result.find("\"to\": \"2.3.0\""), std::string::npos) << result;
    EXPECT_NE(result.find("\"ok\": true"), std::string::npos) << result;
    EXPECT_EQ(ct.Sh("ls /var/lib/tarnwick/update | grep -E '^(state|request)' || true"), "");
    // Neither the release nor the finisher's copy stays once the outcome is
    // written (the copy goes as its process ends).
    EXPECT_TRUE(ct.noLeftovers()) << ct.Sh("ls -la /var/lib/tarnwick/update");
    EXPECT_EQ(ct.Sh("/opt/tarnwick/tarnwick-prev version"), "tarnwick 2.2.0");
    EXPECT_NE(ct.Sh("cat /var/lib/tarnwick/logs/updater.log")
                  .find("msg=\"update: new version healthy\" version=2.3.0"),
              std::string::npos);
    (void)ct.In({"sqlite3", "/var/lib/tarnwick/tarnwick.db",
                 "UPDATE settings SET value = '0' WHERE key = 'update_auto'"});
  }

  {
    SCOPED_TRACE("two updates at once: the lock lets one through");
    publish("2.4.0", TW_TARNWICK_AFTER_EXE);
    auto update = [&] {
      return ct.In({"/opt/tarnwick/tarnwick", "update", "--update-url", kBase}, 240s);
    };
    auto a = std::async(std::launch::async, update);
    auto b = std::async(std::launch::async, update);
    auto ra = a.get(), rb = b.get();
    int through = 0;
    for (const auto* x : {&ra, &rb})
      if (x->out.find("tarnwick updated from 2.3.0 to 2.4.0\n") != std::string::npos) through++;
    EXPECT_EQ(through, 1) << ra.out << "\n----\n" << rb.out;
    EXPECT_TRUE(ct.waitVersion("2.4.0", 60s));
    EXPECT_EQ(ct.Sh("/opt/tarnwick/tarnwick-prev version"), "tarnwick 2.3.0");
    EXPECT_EQ(ct.Sh("ls -A /var/lib/tarnwick/update/cli"), "");
  }
}

TEST_F(UpdateContainerTest, AReleaseThatExitsAtOnceIsRolledBack) {
  Container& ct = *ct_;
  testutil::ProcessResult r;
  {
    SCOPED_TRACE("a release that exits at once is rolled back");
    publish("2.5.0", H + "/dead");
    r = ct.In({"/opt/tarnwick/tarnwick", "update", "--update-url", kBase}, 300s);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("tarnwick: 2.5.0 did not come up healthy; 2.2.0 was restored: update: "
                         "the new version did not come up healthy; the previous version was "
                         "restored: not healthy within 1m0s: "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(ct.waitVersion("2.2.0", 60s)) << ct.In({"systemctl", "status", "tarnwick"}).out;
    std::string result = ct.Sh("cat /var/lib/tarnwick/update/result.json");
    EXPECT_NE(result.find("\"rolled_back\": true"), std::string::npos) << result;
    EXPECT_NE(result.find("\"healthy\": true"), std::string::npos) << result;
    EXPECT_NE(result.find("\"ok\": false"), std::string::npos) << result;
    EXPECT_EQ(ct.Sh("/opt/tarnwick/tarnwick version"), "tarnwick 2.2.0");
    EXPECT_EQ(ct.Sh("ls /opt/tarnwick"), "tarnwick");
  }
}

TEST_F(UpdateContainerTest, AReleaseThatIgnoresTheStopIsRolledBack) {
  Container& ct = *ct_;
  testutil::ProcessResult r;
  {
    SCOPED_TRACE("a release that ignores SIGTERM and never answers is rolled back");
    publish("2.6.0", H + "/stubborn");
    r = ct.In({"/opt/tarnwick/tarnwick", "update", "--update-url", kBase}, 300s);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("tarnwick: 2.6.0 did not come up healthy; 2.2.0 was restored: update: "
                         "the new version did not come up healthy; the previous version was "
                         "restored: not healthy within 1m0s: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("msg=\"update: the service did not stop; killing it\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("msg=\"update: the previous version was restored\" version=2.2.0"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(ct.waitVersion("2.2.0", 60s)) << ct.In({"systemctl", "status", "tarnwick"}).out;
    std::string result = ct.Sh("cat /var/lib/tarnwick/update/result.json");
    EXPECT_NE(result.find("\"to\": \"2.6.0\""), std::string::npos) << result;
    EXPECT_NE(result.find("\"rolled_back\": true"), std::string::npos) << result;
    EXPECT_NE(result.find("\"healthy\": true"), std::string::npos) << result;
    EXPECT_EQ(ct.Sh("/opt/tarnwick/tarnwick version"), "tarnwick 2.2.0");
    EXPECT_EQ(ct.Sh("ls /opt/tarnwick"), "tarnwick");
    // Nothing of the stubborn release is left running.
    EXPECT_EQ(ct.Sh("pgrep -x sleep || true"), "");
  }
}

TEST_F(UpdateContainerTest, TheRecoveryCommandFinishesAnUpdateWhoseFinisherDied) {
  Container& ct = *ct_;
  testutil::ProcessResult r;
  {
    SCOPED_TRACE("the recovery command finishes an update whose finisher died");
    // Count the recovery's lines from here (the container is fresh: the
    // log may not be there yet).
    size_t before = ct.Sh("cat /var/lib/tarnwick/logs/updater.log 2>/dev/null").size();
    publish("2.7.0", H + "/dead");
    // The finisher is killed once the new release has crashed and been
    // restarted; the restarts run out and the recovery unit takes over.
    r = ct.In({"sh", "-c",
               "/opt/tarnwick/tarnwick update --update-url " + kBase +
                   " > /tmp/u.log 2>&1 & P=$!; for i in $(seq 600); do grep -q 'binary swapped' "
                   "/tmp/u.log && break; sleep 0.1; done; "
                   "n() { systemctl show -p NRestarts --value tarnwick; }; N=$(n); "
                   "for i in $(seq 900); do [ \"$(n)\" -gt \"$N\" ] && break; sleep 0.1; done; "
                   "kill -9 $P; cat /tmp/u.log"},
              180s);
    EXPECT_NE(r.out.find("msg=\"update: binary swapped\" from=2.2.0 to=2.7.0"), std::string::npos)
        << r.out;
    EXPECT_TRUE(ct.waitVersion("2.2.0", 300s))
        << ct.In({"systemctl", "status", "tarnwick", "tarnwick-recovery"}).out
        << ct.Sh("cat /var/lib/tarnwick/logs/updater.log");
    std::string result;
    for (int i = 0; i < 60 && result.find("\"to\": \"2.7.0\"") == std::string::npos; i++) {
      result = ct.Sh("cat /var/lib/tarnwick/update/result.json");
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_NE(result.find("\"to\": \"2.7.0\""), std::string::npos) << result;
    EXPECT_NE(result.find("\"rolled_back\": true"), std::string::npos) << result;
    EXPECT_NE(result.find("\"healthy\": true"), std::string::npos) << result;
    std::string log = ct.Sh("cat /var/lib/tarnwick/logs/updater.log");
    for (const char* line :
         {"msg=\"update: recovery: the service failed; finishing any update in flight\" "
          "version=2.2.0",
          "msg=\"update: resuming an interrupted update\" from=2.2.0 to=2.7.0",
          "msg=\"update: the previous version was restored\" version=2.2.0",
          "msg=\"update: recovery: starting the service again\""}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(ct.Sh("/opt/tarnwick/tarnwick version"), "tarnwick 2.2.0");
    EXPECT_EQ(ct.Sh("ls /opt/tarnwick"), "tarnwick");
    EXPECT_EQ(ct.Sh("ls /var/lib/tarnwick/update | grep -E '^(state|request)' || true"), "");
    // The killed update command left its release; the finisher that
    // resumed its request removed it with the request.
    EXPECT_TRUE(ct.noLeftovers()) << ct.Sh("ls -laR /var/lib/tarnwick/update");
    // The service was started again after the restored rollback: the
    // recovery succeeded, and its fall-back (the installed executable's own
    // recovery, a second pause and start) did not run.
    for (int i = 0;
         i < 240 && ct.Sh("systemctl show -p ActiveState --value tarnwick-recovery") != "inactive";
         i++)
      std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ct.Sh("systemctl show -p ActiveState --value tarnwick-recovery"), "inactive");
    EXPECT_EQ(ct.Sh("systemctl show -p Result --value tarnwick-recovery"), "success");
    log = ct.Sh("cat /var/lib/tarnwick/logs/updater.log").substr(before);
    for (const char* line : {"msg=\"update: recovery: the service failed; finishing any update in "
                             "flight\"",
                             "msg=\"update: recovery: starting the service again\""}) {
      size_t n = 0;
      for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at++) n++;
      EXPECT_EQ(n, 1u) << line << "\n" << log;
    }
  }
}

}  // namespace
}  // namespace tarnwick::update
