// The real executable in a crowd, inside a private network namespace:
// connections that never read their large answers, and hundreds of
// requests that hold their heads with "Expect: 100-continue", must leave a
// phone on a fresh connection answered, and the admin side's health check
// as well; serve's threads and memory stay bounded meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <thread>

#include "cmd/tarnwick/test_crowd.h"
#include "cmd/tarnwick/test_flood.h"
#include "cmd/tarnwick/test_ipp.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;

// The largest file the public side serves.
constexpr const char* kFont = "/static/ScheherazadeNew-Bold.woff2";

// serve with its admin side on a free port and its public side on 8443,
// with one printer ("office", whose device is nowhere) and two phones of
// two devices, and the keys of `more` devices beside them.
struct Served {
  explicit Served(const std::string& dir, std::vector<std::string> env = {}, int more = 0)
      : key(enrollWithPrinter(dir + "/data", "office", "ipp://127.0.0.1:9/ipp/print")),
        other(enrollDevice(dir + "/data", "Ben's iPad")),
        moreKeys(enrolled(dir + "/data", more)),
        admin(testutil::FreePort()),
        srv(dir, {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"}, std::move(env)) {}
  bool Up() { return !key.empty() && servedUp(srv, kPublicPort, kName, kAsset); }
  int pid() { return srv.proc().pid(); }
  std::string key;
  static std::vector<std::string> enrolled(const std::string& data, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(enrollDevice(data, "Phone " + std::to_string(i)));
    return out;
  }
  std::string other;  // the second device's key
  std::vector<std::string> moreKeys;
  int admin;
  ServeProcess srv;
};

std::string repeated(const std::string& request, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += request;
  return out;
}

// What a phone asks: the printer's attributes over IPP, or its page.
std::string phoneRequest(const std::string& key, int i) {
  std::string path = "/p/" + key + "/office";
  if (i % 2 == 1) return "GET " + path + " HTTP/1.1\r\nHost: " + kName + "\r\n\r\n";
  std::string body = ippRequest(0x000B, std::string("ipps://") + kName + ":8443" + path);
  return "POST " + path + " HTTP/1.1\r\nHost: " + kName +
         "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Asks every 0.3 s for span, each time on a fresh connection; counts the
// answers "200" within 2 s, and watches serve's threads and memory.
struct Tally {
  int asked = 0;
  int answered = 0;
  int maxThreads = 0;
  int64_t maxRSS = 0;
  std::vector<std::string> misses;
};
Tally askEvery(base::Duration span, int pid, const std::function<std::string(int)>& ask) {
  Tally t;
  auto end = std::chrono::steady_clock::now() + span;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    auto began = std::chrono::steady_clock::now();
    std::string status = ask(i);
    ++t.asked;
    if (status.starts_with("HTTP/1.1 200 ") && std::chrono::steady_clock::now() - began < 2s)
      ++t.answered;
    else
      t.misses.push_back(status.empty() ? "(nothing)" : status);
    t.maxThreads = std::max(t.maxThreads, testutil::ThreadsOf(pid));
    t.maxRSS = std::max(t.maxRSS, rssKiBOf(pid));
    std::this_thread::sleep_until(began + 300ms);
  }
  return t;
}

// A Get-Printer-Attributes for uri whose requested attributes go on for
// about size bytes, so that a sender can trickle them in for long.
std::string longAttributesRequest(const std::string& uri, size_t size) {
  std::string b = ippRequest(0x000B, uri);
  b.pop_back();  // its end tag: more operation attributes follow
  for (bool first = true; b.size() < size; first = false) {
    std::string name = first ? "requested-attributes" : "";
    b.push_back(0x44);
    b.push_back(char(name.size() >> 8));
    b.push_back(char(name.size()));
    b += name;
    b += std::string("\x00\x0bprinter-uri", 13);
  }
  b.push_back(0x03);
  return b;
}

// The log's lines after its first `from` bytes at info level and above.
std::vector<std::string> infoLinesAfter(const std::string& log, size_t from) {
  std::vector<std::string> out;
  for (const std::string& line : linesWith(log.substr(std::min(from, log.size())), " level="))
    if (line.find(" level=DEBUG ") == std::string::npos) out.push_back(line);
  return out;
}

// Once serve runs `threads` threads (a crowd is in; at most 20 s), a phone
// of the device whose key is key asks from 127.0.0.2 for span.
Tally phoneAsksOnceIn(Served& s, int threads, base::Duration span, const std::string& key) {
  for (auto end = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < end && testutil::ThreadsOf(s.pid()) < threads;)
    std::this_thread::sleep_for(100ms);
  return askEvery(span, s.pid(), [&](int i) {
    return askOnce("127.0.0.2", kPublicPort, kName, phoneRequest(key, i), 2s);
  });
}

std::string missed(const Tally& t) {
  std::string out = std::to_string(t.answered) + " of " + std::to_string(t.asked) + " answered;";
  for (const auto& m : t.misses) out += " " + m + ";";
  return out;
}

// The phone's share of answers is checked in the optimised build only: the
// sanitizers make serve several times slower while the crowd's clients are
// not, so there the crowd is a load that must leave serve running and its
// threads bounded, not a measure of fairness.
void expectPhoneServed(const Tally& t) {
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_GE(t.answered * 100, t.asked * 95) << missed(t);
#else
  (void)t;
#endif
}

// Memory is left unchecked under AddressSanitizer, whose quarantine keeps
// what is freed for a while.
void expectMemoryBounded(int64_t before, int64_t most, int64_t growthKiB) {
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(most - before, growthKiB) << "KiB of resident memory grown, from " << before;
#else
  (void)before, (void)most, (void)growthKiB;
#endif
}

// Writes to connections the server closed fail rather than end the test.
class ServeCrowdTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ServeCrowdTest, PhonesAreServedWhileSixtyFourConnectionsLeaveLargeAnswersUnread) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-crowd");
  Served s(dir.path());
  ASSERT_TRUE(s.Up()) << s.srv.Log();
  std::string get = std::string("GET ") + kFont + " HTTP/1.1\r\nHost: " + kName + "\r\n\r\n";
  ASSERT_EQ(askOnce("127.0.0.2", kPublicPort, kName, get, 5s), "HTTP/1.1 200 OK");
  int threads = testutil::ThreadsOf(s.pid());
  int64_t rss = rssKiBOf(s.pid());

  // 8 addresses x 8 connections, 300 requests each, none of them read.
  UnreadFlood flood(kPublicPort, 10, 8, 8, repeated(get, 300), kName, 4s);
  waitTakenIn(s.pid());
  Tally t = askEvery(10s, s.pid(), [&](int i) {
    return askOnce("127.0.0.2", kPublicPort, kName, phoneRequest(s.key, i), 2s);
  });
  EXPECT_GT(flood.Sent(), 64);
  expectPhoneServed(t);
  // A thread for each connection at most, beside serve's own.
  EXPECT_LE(t.maxThreads, threads + 64 + 16);
  expectMemoryBounded(rss, t.maxRSS, 96 << 10);
  ASSERT_TRUE(s.srv.proc().Running()) << s.srv.Log();
}

TEST_F(ServeCrowdTest, PhonesAreServedWhileSixtyThreeAddressesHoldContinueHeads) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-crowd");
  Served s(dir.path());
  ASSERT_TRUE(s.Up()) << s.srv.Log();
  int threads = testutil::ThreadsOf(s.pid());
  int64_t rss = rssKiBOf(s.pid());
  size_t mark = s.srv.Log().size();

  // 63 addresses of one /24 x 12 connections with a valid key, each asking
  // to send a print job and then sending nothing: more connections than
  // the public side keeps open.
  std::string head = "POST /p/" + s.key + "/office HTTP/1.1\r\nHost: " + kName +
                     "\r\nContent-Type: application/ipp\r\nContent-Length: 100000\r\n"
                     "Expect: 100-continue\r\n\r\n";
  // Those turned away come back a few seconds later (a handshake storm
  // is another test's matter).
  SlowBodyFlood flood(kPublicPort, 63, 12, head, {}, kName, 5s);
  // Most of the crowd is in (the thread count never settles while those
  // turned away come back).
  Tally t = phoneAsksOnceIn(s, threads + 300, 10s, s.key);
  expectPhoneServed(t);
  // A thread for each connection the public side keeps open at most,
  // beside serve's own; the crowd's longest waiting connections were
  // closed for the newer ones.
  EXPECT_LE(t.maxThreads, threads + 512 + 16);
  // On a loaded machine the crowd's turned-away connections may not all be
  // back at once; where it did fill the cap, the closings there are told.
  if (t.maxThreads >= threads + 512) {
    EXPECT_FALSE(
        linesWith(s.srv.Log().substr(mark), "connections closed at the connection cap").empty())
        << s.srv.Log().substr(mark);
  }
  expectMemoryBounded(rss, t.maxRSS, 192 << 10);
  ASSERT_TRUE(s.srv.proc().Running()) << s.srv.Log();
}

TEST_F(ServeCrowdTest, OneDevicesKeyFromEightAddressesLeavesAnotherDeviceServed) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-crowd");
  // A rate window of 3 s: a trickle below the pace is cut within a case.
  Served s(dir.path(), {"TARNWICK_TEST_BODY_STALL=3s"});
  ASSERT_TRUE(s.Up()) << s.srv.Log();
  ASSERT_FALSE(s.other.empty());
  int threads = testutil::ThreadsOf(s.pid());
  std::string uri = std::string("ipps://") + kName + ":8443/p/" + s.key + "/office";
  auto head = [&](size_t length) {
    return "POST /p/" + s.key + "/office HTTP/1.1\r\nHost: " + kName +
           "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  std::string job = ippRequest(0x0002, uri, "%PDF-1.4\n" + std::string(99000, '%'));
  std::string attrs = longAttributesRequest(uri, 100000);
  struct Case {
    const char* name;
    std::string head;
    BodyTrickle trickle;
    bool cut;  // its bodies are too slow
  };
  const Case cases[] = {
      {"Print-Job bodies at 600 bytes a second", head(job.size()), {60, 100ms, job}, false},
      {"Print-Job bodies in TLS records of one byte, 25 a second",
       head(job.size()),
       {1, 40ms, job},
       true},
      {"a Get-Printer-Attributes whose attributes come at 600 bytes a second",
       head(attrs.size()),
       {60, 100ms, attrs},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t mark = s.srv.Log().size();
    // 8 addresses x 8 connections of one device; those turned away come
    // back a second later.
    SlowBodyFlood flood(kPublicPort, 8, 8, tc.head, tc.trickle, kName, 1s);
    Tally t = phoneAsksOnceIn(s, threads + 48, 8s, s.other);
    expectPhoneServed(t);
    std::string log = s.srv.Log();
    // Cut by the pace, or closed for a waiting request of the same device.
    bool cut = !linesWith(log.substr(mark), "too slow; closing").empty() ||
               !linesWith(log.substr(mark), "whose body makes no progress").empty();
    EXPECT_EQ(cut, tc.cut);
    auto lines = infoLinesAfter(log, mark);
    EXPECT_LE(lines.size(), 24u) << log.substr(mark);
    for (const std::string& line : lines) EXPECT_EQ(line.find("level=ERROR"), std::string::npos);
  }
  ASSERT_TRUE(s.srv.proc().Running()) << s.srv.Log();
}

TEST_F(ServeCrowdTest, FourDevicesKeysFromEightAddressesEachLeaveAFifthDeviceServed) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-crowd");
  Served s(dir.path(), {}, 3);
  std::vector<std::string> keys{s.key};
  keys.insert(keys.end(), s.moreKeys.begin(), s.moreKeys.end());
  ASSERT_TRUE(s.Up()) << s.srv.Log();
  ASSERT_FALSE(s.other.empty());
  int threads = testutil::ThreadsOf(s.pid());
  // Each key: 8 addresses x 8 connections sending Print-Job bodies at 600
  // bytes a second, within the pace; together more than every place.
  std::vector<std::unique_ptr<SlowBodyFlood>> floods;
  for (size_t k = 0; k < keys.size(); ++k) {
    ASSERT_FALSE(keys[k].empty());
    std::string uri = std::string("ipps://") + kName + ":8443/p/" + keys[k] + "/office";
    std::string job = ippRequest(0x0002, uri, "%PDF-1.4\n" + std::string(99000, '%'));
    std::string head =
        "POST /p/" + keys[k] + "/office HTTP/1.1\r\nHost: " + kName +
        "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(job.size()) +
        "\r\n\r\n";
    floods.push_back(std::make_unique<SlowBodyFlood>(kPublicPort, 8, 8, head,
                                                     BodyTrickle{60, 100ms, job}, kName, 1s,
                                                     static_cast<int>(10 + 8 * k)));
  }
  Tally t = phoneAsksOnceIn(s, threads + 200, 12s, s.other);
  expectPhoneServed(t);
  EXPECT_LE(t.maxThreads, threads + 256 + 16);
  ASSERT_TRUE(s.srv.proc().Running()) << s.srv.Log();
}

TEST_F(ServeCrowdTest, HealthIsAnsweredWhileFourLANAddressesLeaveTheAdminSideAnswersUnread) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-crowd");
  Served s(dir.path());
  ASSERT_TRUE(s.srv.WaitFor("msg=\"tarnwick: serving\"")) << s.srv.Log();
  std::string get = std::string("GET ") + kFont +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.admin) + "\r\n\r\n";
  ASSERT_EQ(askOnce("127.0.0.3", s.admin, "", get, 5s), "HTTP/1.1 200 OK");
  int threads = testutil::ThreadsOf(s.pid());

  // 4 LAN addresses x 8 connections, every place of the admin side.
  UnreadFlood flood(s.admin, 20, 4, 8, repeated(get, 300), "", 4s);
  waitTakenIn(s.pid());
  std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Tally t =
      askEvery(6s, s.pid(), [&](int) { return askOnce("127.0.0.3", s.admin, "", health, 2s); });
  EXPECT_GT(flood.Sent(), 32);
  EXPECT_GE(t.answered * 100, t.asked * 95) << missed(t);
  EXPECT_LE(t.maxThreads, threads + 32 + 16);
  auto hc = testutil::RunProcess({TW_TARNWICK_EXE, "healthcheck", "--addr", adminArg(s.admin)});
  EXPECT_EQ(hc.out, "ok 2.2.0\n");
}

}  // namespace
}  // namespace tarnwick::cmd
