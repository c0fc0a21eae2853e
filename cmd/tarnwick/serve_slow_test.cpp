// The real executable against slow and silent clients, inside a private
// network namespace: request bodies that never come or come a byte at a
// time, requests whose clients hang up while they wait for a place, non-LAN
// clients of the admin side and a flood of the ACME challenge listener must
// leave phones and the health check served, and an honest slow upload must
// still print.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "cmd/tarnwick/test_flood.h"
#include "cmd/tarnwick/test_ipp.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;

// The stall time and rate window serve is given, so that slow bodies are cut
// (and cut again after their clients come back) within a test.
constexpr const char* kStallEnv = "TARNWICK_TEST_BODY_STALL=3s";

std::string bodyHead(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: " + kName +
         "\r\nContent-Type: application/ipp\r\nContent-Length: 100000\r\n\r\n";
}

// serve with its admin side on adminAddr and its public side on 8443.
struct Served {
  explicit Served(const std::string& dir, std::string adminAddr = "",
                  std::vector<std::string> env = {kStallEnv})
      : admin(testutil::FreePort()),
        srv(dir,
            {"--admin-addr",
             adminAddr.empty() ? adminArg(admin) : adminAddr + std::to_string(admin), "--http-addr",
             "127.0.0.1:" + std::to_string(chal)},
            std::move(env)) {}
  bool Up() { return servedUp(srv, kPublicPort, kName, kAsset); }
  int pid() { return srv.proc().pid(); }
  int chal = testutil::FreePort();
  int admin;
  ServeProcess srv;
};

// A phone from 127.0.0.2 on a fresh connection gets the asset within 2 s.
void ExpectPhoneServed(const std::string& log = "") {
  auto began = std::chrono::steady_clock::now();
  Phone phone("127.0.0.2", kPublicPort, kName, 2s);
  ASSERT_EQ(phone.Err(), "") << "the phone's connection was not taken in";
  std::string head = phone.Get(kAsset, 2s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << phone.Err() << head << log;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

std::string healthz(int port, const std::string& limit = "1") {
  return testutil::RunProcess({"curl", "-s", "--max-time", limit, "-o", "/dev/null", "-w",
                               "%{http_code}",
                               "http://127.0.0.1:" + std::to_string(port) + "/healthz"})
      .out;
}

// Writes to connections the server closed fail rather than end the test.
class ServeSlowTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ServeSlowTest, PhonesAreServedWhileEightAddressesHoldBodiesThatDoNotCome) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-slow");
  Served s(dir.path());
  ASSERT_TRUE(s.Up()) << s.srv.Log();
  struct Case {
    const char* name;
    std::string head;
    bool trickle;
  };
  const Case cases[] = {
      {"an asset with a silent body", bodyHead("GET", "/static/apple-touch-icon.png"), false},
      {"an asset with a body a byte a second", bodyHead("GET", "/static/apple-touch-icon.png"),
       true},
      {"an IPP request with a silent body", bodyHead("POST", "/p/x"), false},
      {"an IPP request with a body a byte a second", bodyHead("POST", "/p/x"), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BodyTrickle trickle;
    if (tc.trickle) trickle.piece = 1;  // a byte a second
    SlowBodyFlood flood(kPublicPort, 8, 8, tc.head, trickle, kName);
    waitTakenIn(s.pid());  // every holder is in
    // Longer than the bodies' stall time: the holders are cut and come back.
    for (auto end = std::chrono::steady_clock::now() + 6s;
         std::chrono::steady_clock::now() < end;) {
      ASSERT_NO_FATAL_FAILURE(ExpectPhoneServed());
      std::this_thread::sleep_for(300ms);
    }
  }
  ASSERT_TRUE(s.srv.proc().Running()) << s.srv.Log();
}

TEST_F(ServeSlowTest, RequestsWhoseClientsHangUpWhileWaitingLeaveNothingBehind) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-slow");
  // The bodies' default bounds: the holders stand for the whole test.
  Served s(dir.path(), "", {});
  ASSERT_TRUE(s.Up()) << s.srv.Log();
  SlowBodyFlood holders(kPublicPort, 8, 8, bodyHead("POST", "/p/x"), {}, kName);
  waitTakenIn(s.pid());

  // 4 addresses x 240 connections: a request head each, then hang up.
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int a = 0; a < 4; ++a)
    for (int k = 0; k < 4; ++k)
      senders.emplace_back([&, from = "127.0.0." + std::to_string(40 + a)] {
        for (int i = 0; i < 60; ++i) {
          auto c = dialTLS(from, kPublicPort, kName, 5s);
          if (c &&
              c->Write(std::string("GET ") + kAsset + " HTTP/1.1\r\nHost: " + kName + "\r\n\r\n"))
            ++sent;
        }
      });
  for (auto& t : senders) t.join();
  EXPECT_GT(sent.load(), 900);
  ASSERT_NO_FATAL_FAILURE(ExpectPhoneServed(s.srv.Log()));
  int threads = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    threads = testutil::ThreadsOf(s.pid());
    if (threads <= 300) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LE(threads, 300) << "threads left 10 s after the clients hung up";
  ASSERT_NO_FATAL_FAILURE(ExpectPhoneServed());
}

TEST_F(ServeSlowTest, TheAdminSideTurnsAwayNonLANClientsBeforeTheyTakeAPlace) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  TW_REQUIRE_PROGRAM("ip");
  // Addresses outside every LAN range, on this namespace's loopback.
  for (const char* a :
       {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4", "203.0.113.100"}) {
    auto r = testutil::RunProcess({"ip", "addr", "add", std::string(a) + "/32", "dev", "lo"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  testutil::TempDir dir("tw-slow");
  Served s(dir.path(), ":");  // the admin side on every interface, as by default
  ASSERT_TRUE(s.srv.WaitFor("msg=\"tarnwick: serving\"")) << s.srv.Log();
  ASSERT_EQ(healthz(s.admin, "5"), "200");

  std::vector<int> held;
  auto hold = [&](const std::string& from, const std::string& what) {
    int fd = connectBetween(from, "203.0.113.100", s.admin);
    if (fd < 0) return;
    held.push_back(fd);
    (void)!::write(fd, what.data(), what.size());
  };
  for (int a = 1; a <= 4; ++a)
    for (int i = 0; i < 8; ++i)
      hold("203.0.113." + std::to_string(a),
           "POST /setup HTTP/1.1\r\nHost: 203.0.113.100\r\nContent-Length: 1000\r\n\r\n");
  for (int a = 1; a <= 2; ++a)
    for (int i = 0; i < 240; ++i)
      hold("203.0.113." + std::to_string(a),
           "GET /healthz HTTP/1.1\r\nHost: 203.0.113.100\r\n\r\n");
  EXPECT_GT(held.size(), 500u);
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(healthz(s.admin), "200") << "no answer within 1 s";
  // Each refused at once, in a warning with a count rather than one each.
  auto warned = linesWith(s.srv.Log(), "msg=\"admin: non-LAN client refused\"");
  EXPECT_GE(warned.size(), 1u);
  EXPECT_LE(warned.size(), 2u);
  for (int fd : held) ::close(fd);
}

TEST_F(ServeSlowTest, AFloodOfTheChallengeListenerTakesFewThreads) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  testutil::TempDir dir("tw-slow");
  {
    std::filesystem::create_directories(dir.Join("data"));
    auto st = store::Open(dir.Join("data/tarnwick.db"));
    ASSERT_TRUE(st) << st.error().Text();
    // A public host name: the challenge listener runs (no authority answers
    // here, so the certificate stays self-signed).
    ASSERT_TRUE((*st)->SetSetting("public_host", "print.test"));
  }
  Served s(dir.path(), "", {"TARNWICK_ACME_DIRECTORY=https://127.0.0.1:9/dir"});
  ASSERT_TRUE(s.Up()) << s.srv.Log();
  ASSERT_TRUE(testutil::WaitForPort(s.chal)) << s.srv.Log();

  // 1,500 connections from 3 addresses that stay silent.
  std::vector<int> held;
  for (int a = 0; a < 3; ++a)
    for (int i = 0; i < 500; ++i)
      if (int fd = connectBetween("127.0.0." + std::to_string(20 + a), "127.0.0.1", s.chal);
          fd >= 0)
        held.push_back(fd);
  EXPECT_EQ(held.size(), 1500u);
  std::this_thread::sleep_for(1s);
  int threads = testutil::ThreadsOf(s.pid());
  EXPECT_LE(threads, 300) << "threads of serve under the flood";
  ASSERT_NO_FATAL_FAILURE(ExpectPhoneServed(s.srv.Log()));
  // Served at all is the point here (a flood once took every thread): a
  // loaded machine may take more than a second.
  EXPECT_EQ(healthz(s.admin, "5"), "200") << s.srv.Log();
  for (int fd : held) ::close(fd);
}

// An office printer (ippeveprinter, found through its own DNS-SD daemon)
// and one phone, written to dir's data before serve starts; key is the
// phone's.
struct Office {
  std::optional<testutil::DNSSD> dnssd;
  std::optional<testutil::EvePrinter> eve;
  std::string key;
};

void startOffice(const testutil::TempDir& dir, Office& o) {
  o.dnssd.emplace(dir.Join("dnssd"));
  ASSERT_TRUE(o.dnssd->ok()) << o.dnssd->error();
  o.eve.emplace(dir.Join("eve"), testutil::FreePort(), "application/pdf", "Eve",
                std::vector<std::string>{"-c", "/bin/true"});
  ASSERT_TRUE(o.eve->ok());
  o.key = enrollWithPrinter(dir.Join("data"), "office", o.eve->uri());
  ASSERT_FALSE(o.key.empty());
}

// A one-page PDF of noise, so that it does not compress: about side x side
// bytes.
std::string noisePDF(const std::string& dir, int side) {
  std::string ps = dir + "/noise.ps", pdf = dir + "/noise.pdf";
  std::ofstream(ps) << "%!PS\n/s " << side << " string def\n72 72 translate 400 400 scale\n"
                    << side << " " << side << " 8 [" << side << " 0 0 " << side << " 0 0] { 0 1 "
                    << side - 1 << " { s exch rand 256 mod put } for s } image\nshowpage\n";
  auto r = testutil::RunProcess({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                 "-dAutoFilterGrayImages=false", "-dGrayImageFilter=/FlateEncode",
                                 "-sOutputFile=" + pdf, ps});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return testutil::ReadFile(pdf);
}

TEST_F(ServeSlowTest, AnUploadAtEightKiBASecondIsPrinted) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "gs"}) TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir("tw-slow");
  Office office;
  ASSERT_NO_FATAL_FAILURE(startOffice(dir, office));
  Served s(dir.path());
  ASSERT_TRUE(s.Up()) << s.srv.Log();

  // About 12 s at 8 KiB/s: four times the rate window serve was given.
  std::string pdf = noisePDF(dir.path(), 310);
  ASSERT_GT(pdf.size(), 90000u);
  std::string path = "/p/" + office.key + "/office";
  std::string body = ippRequest(0x0002, "ipps://127.0.0.1:8443" + path, pdf);
  auto c = dialTLS("127.0.0.2", kPublicPort, kName, 5s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("POST " + path + " HTTP/1.1\r\nHost: " + kName +
                       "\r\nContent-Type: application/ipp\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
  auto began = std::chrono::steady_clock::now();
  for (size_t at = 0; at < body.size(); at += 1024) {
    ASSERT_TRUE(c->Write(std::string_view(body).substr(at, 1024))) << s.srv.Log();
    std::this_thread::sleep_until(began + (at / 1024 + 1) * 125ms);
  }
  (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  std::string got;
  char b[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = c->Read(b);
    ASSERT_TRUE(n) << n.error().Text() << s.srv.Log();
    got.append(b, *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_TRUE(office.eve->WaitForDocuments(1, 60s)) << s.srv.Log();
}

TEST_F(ServeSlowTest, HonestUploadsOverTLSInLargeRecordsArePrintedAndNotShed) {
  TW_PRIVATE_NETWORK();
  for (const char* prog : {"ippeveprinter", "gs"}) TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir("tw-slow");
  Office office;
  ASSERT_NO_FATAL_FAILURE(startOffice(dir, office));
  Served s(dir.path());  // a stall time and rate window of 3 s
  ASSERT_TRUE(s.Up()) << s.srv.Log();
  std::string path = "/p/" + office.key + "/office";
  auto job = [&](int side) {
    std::string body =
        ippRequest(0x0002, "ipps://127.0.0.1:8443" + path, noisePDF(dir.path(), side));
    std::string head =
        "POST " + path + " HTTP/1.1\r\nHost: " + kName +
        "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    return std::make_pair(head, body);
  };

  {
    SCOPED_TRACE("records of 4 KiB at 700 bytes a second, each twice the stall time");
    auto [head, body] = job(60);
    ASSERT_GT(body.size(), 4096u);
    SlowTLSUpload up("127.0.0.3", kPublicPort, kName, head, body, 4096, 70);
    EXPECT_TRUE(up.Status(60s).starts_with("HTTP/1.1 200 ")) << s.srv.Log();
    EXPECT_TRUE(office.eve->WaitForDocuments(1, 60s)) << s.srv.Log();
  }
  {
    // Each record takes 2 s, within the stall time but past the second
    // without progress after which a holder may be shed.
    SCOPED_TRACE("records of 8 KiB at 4 KiB a second while every place is held and phones wait");
    auto [head, body] = job(135);
    ASSERT_GT(body.size(), 16384u);
    SlowTLSUpload up("127.0.0.3", kPublicPort, kName, head, body, 8192, 400);
    std::this_thread::sleep_for(300ms);  // the upload holds its place first
    // Print requests of the enrolled phone whose bodies never come: their
    // handler reads them, so each holds its place.
    SlowBodyFlood flood(kPublicPort, 8, 8, bodyHead("POST", path), {}, kName);
    std::string status;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         status.empty() && std::chrono::steady_clock::now() < end;) {
      // Requests that wait for a place shed holders whose bodies stall.
      Phone phone("127.0.0.2", kPublicPort, kName, 2s);
      (void)phone.Get(kAsset, 2s);
      status = up.Status(300ms);
      if (status == "no answer in time") status.clear();
    }
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200 ")) << status;
    EXPECT_TRUE(office.eve->WaitForDocuments(2, 60s)) << s.srv.Log();
    EXPECT_FALSE(linesWith(s.srv.Log(), "whose body makes no progress").empty())
        << "no holder was shed: the upload was never put to the test";
  }
}

TEST_F(ServeSlowTest, ARefusalSentBeforeTheBodyReachesAClientStillSendingIt) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-slow");
  Served s(dir.path());
  ASSERT_TRUE(s.Up()) << s.srv.Log();
  // A device key that matches nothing, and a body of 200 KB sent over
  // 2.5 s by a client that reads only once it has sent it all and gives
  // up at its first failed write.
  const std::string path = "/p/0123456789abcdef0123456789abcdef/office";
  std::string body = ippRequest(0x0002, "ipps://127.0.0.1:8443" + path, std::string(200000, 'x'));
  auto c = dialTLS("127.0.0.2", kPublicPort, kName, 5s);
  ASSERT_TRUE(c);
  (void)c->SetDeadline(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(c->Write("POST " + path + " HTTP/1.1\r\nHost: " + kName +
                       "\r\nContent-Type: application/ipp\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
  for (size_t at = 0; at < body.size(); at += 8000) {
    ASSERT_TRUE(c->Write(std::string_view(body).substr(at, 8000)))
        << "the server cut the body off after " << at << " bytes";
    std::this_thread::sleep_for(100ms);
  }
  std::string got;
  char b[4096];
  while (got.find("\r\n") == std::string::npos) {
    auto n = c->Read(b);
    ASSERT_TRUE(n) << n.error().Text() << got;
    got.append(b, *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 ")) << got;
}

}  // namespace
}  // namespace tarnwick::cmd
