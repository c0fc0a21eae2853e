// The real executable's serve command on a small data disk, inside a
// private network namespace, under floods of one or two keys: Create-Jobs
// that never send their document, and large jobs of two devices at once.
// Another device keeps printing, the disk keeps its last eighth, and the
// log stays short.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cmd/tarnwick/test_flood.h"
#include "cmd/tarnwick/test_ipp.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/devices/service.h"
#include "internal/model/test_printer.h"
#include "internal/queue/rules.h"
#include "internal/store/store.h"
#include "internal/testutil/small_disk.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An IPP client that keeps its HTTPS connection from one address, and
// dials again when the server closes it.
class IPPClient {
 public:
  IPPClient(std::string from, std::string path) : from_(std::move(from)), path_(std::move(path)) {}
  // The IPP status of the answer to the request body, or -1 when none came.
  int Post(const std::string& body) {
    for (int attempt = 0; attempt < 2; attempt++) {
      if (!conn_) conn_ = dialTLS(from_, kPublicPort, kName, 5s);
      if (!conn_) return -1;
      (void)conn_->SetDeadline(std::chrono::steady_clock::now() + 20s);
      const std::string head =
          "POST " + path_ + " HTTP/1.1\r\nHost: " + kName +
          "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n";
      if (conn_->Write(head + body)) {
        int status = answer();
        if (status >= 0) return status;
      }
      conn_.reset();  // closed: once more on a new connection
      buf_.clear();
    }
    return -1;
  }

 private:
  int answer() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return -1;
    const std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 16));
    while (buf_.size() < length)
      if (!fill()) return -1;
    const std::string body = buf_.substr(0, length);
    buf_.erase(0, length);
    if (head.find("Connection: close") != std::string::npos) {
      conn_.reset();
      buf_.clear();
    }
    if (!head.starts_with("HTTP/1.1 200") || body.size() < 4) return -2;
    return (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]);
  }
  bool fill() {
    char b[16384];
    auto n = conn_->Read(b);
    if (!n) return false;
    buf_.append(b, *n);
    return true;
  }

  const std::string from_, path_;
  std::unique_ptr<net::TLSConn> conn_;
  std::string buf_;
};

struct diskUse {
  int64_t size = 0, free = 0;
};
diskUse useOf(const std::string& dir) {
  struct statvfs v {};
  EXPECT_EQ(::statvfs(dir.c_str(), &v), 0);
  return {static_cast<int64_t>(v.f_blocks) * static_cast<int64_t>(v.f_frsize),
          static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize)};
}

// Sends a small Print-Job every 0.3 s until stop; counts the answers.
struct Steady {
  Steady(std::string key, std::string slug, size_t size)
      : client("127.0.0.2", "/p/" + key + "/" + slug),
        body(ippRequest(0x0002, "ipps://127.0.0.1/p/" + key + "/" + slug,
                        "%PDF-1.4\n" + std::string(size, 'x'))) {}
  void Run(const std::atomic<bool>& stop, std::atomic<int>& sent, std::atomic<int>& ok) {
    while (!stop) {
      sent++;
      if (client.Post(body) == 0) ok++;
      std::this_thread::sleep_for(300ms);
    }
  }
  IPPClient client;
  std::string body;
};

TEST(ServePending, ACreateJobFloodOfOneKeyLeavesTheOthersPrintingAndTheLogShort) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kMeasureRSS = false;  // AddressSanitizer's quarantine keeps what is freed
#else
  constexpr bool kMeasureRSS = true;
#endif
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  testutil::TempDir dir{"tw-pending"};
  testutil::SmallDisk disk(dir.Join("data"), "64m");
  ASSERT_TRUE(disk.ok());
  const auto keys = storeOfficeAndDown(
      dir.Join("data"), "ipp://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/ipp/print",
      {"Phone 0", "Phone 1"});
  ASSERT_EQ(keys.size(), 2u);
  ServeProcess srv(dir.path(),
                   {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(servedUp(srv, kPublicPort, kName, kAsset)) << srv.Log();
  const int pid = srv.proc().pid();
  const int64_t rssBefore = rssKiBOf(pid);
  const size_t logBefore = srv.Log().size();

  // 8 addresses x 4 kept-alive connections of one key, Create-Jobs only.
  std::atomic<bool> stopFlood{false};
  std::atomic<int> floodOK{0}, floodBusy{0};
  std::atomic<int64_t> rssPeak{rssBefore};
  std::vector<std::thread> flood;
  const std::string create = ippRequest(0x0005, "ipps://127.0.0.1/p/" + keys[0] + "/down");
  for (int a = 0; a < 8; a++)
    for (int c = 0; c < 4; c++)
      flood.emplace_back([&, from = "127.0.0." + std::to_string(10 + a)] {
        IPPClient client(from, "/p/" + keys[0] + "/down");
        while (!stopFlood) {
          int status = client.Post(create);
          if (status == 0) floodOK++;
          if (status == 0x0507) floodBusy++;
          if (status < 0) std::this_thread::sleep_for(50ms);
          int64_t rss = rssKiBOf(pid);
          for (int64_t seen = rssPeak; rss > seen && !rssPeak.compare_exchange_weak(seen, rss);) {
          }
        }
      });

  // Another device's 20 KiB jobs every 0.3 s, during the flood and after.
  Steady other(keys[1], "down", 20 << 10);
  std::atomic<bool> stopOther{false};
  std::atomic<int> sentDuring{0}, okDuring{0};
  std::thread during([&] { other.Run(stopOther, sentDuring, okDuring); });
  // 12 s show the bound (the share binds within the first second); a
  // manual run may set TW_PENDING_FLOOD_SECONDS=60 for the long form.
  int seconds = 12;
  if (const char* e = std::getenv("TW_PENDING_FLOOD_SECONDS"); e != nullptr && std::atoi(e) > 0)
    seconds = std::atoi(e);
  // The other device's jobs go on for the whole time, and until more than
  // 20 have gone: under the sanitizers each takes longer.
  const auto floodEnd = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::this_thread::sleep_until(floodEnd);
  while (sentDuring <= 20 && std::chrono::steady_clock::now() < floodEnd + 60s)
    std::this_thread::sleep_for(100ms);
  const auto floodSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodEnd)
          .count() +
      seconds + 1;
  stopOther = true;
  during.join();
  stopFlood = true;
  for (auto& t : flood) t.join();
  std::atomic<int> sentAfter{0}, okAfter{0};
  std::atomic<bool> stopAfter{false};
  std::thread after([&] { other.Run(stopAfter, sentAfter, okAfter); });
  std::this_thread::sleep_for(4s);
  stopAfter = true;
  after.join();

  EXPECT_GE(okDuring * 10, sentDuring * 9)
      << okDuring.load() << " of " << sentDuring.load() << srv.Log();
  EXPECT_GE(okAfter * 10, sentAfter * 9) << okAfter.load() << " of " << sentAfter.load();
  EXPECT_GT(sentDuring.load(), 20);
  // The flood's jobs waiting for their document are no more than the
  // bound; the rest were told to come back. None is ended before it has
  // waited a minute, so each minute of the flood may add the bound once.
  const int64_t bound = queue::kCreatedPerSender * (1 + floodSeconds / 60);
  EXPECT_LE(floodOK.load(), bound) << floodBusy.load();
  EXPECT_GT(floodBusy.load(), 100) << floodOK.load();
  const diskUse use = useOf(dir.Join("data"));
  EXPECT_GE(use.free * 8, use.size) << use.free << " of " << use.size << " free";
  const std::string log = srv.Log().substr(logBefore);
  // What the flood left on the disk: no more rows than the bound, each
  // counted at its share's size, and none for a refusal. (A row takes a
  // few hundred bytes of the disk: its free space alone would not show
  // thousands of them.)
  srv.proc().Stop();
  {
    auto st = store::Open(dir.Join("data") + "/tarnwick.db");
    ASSERT_TRUE(st) << st.error().Text();
    auto devices = (*st)->ListDevices();
    auto spool = (*st)->SpoolUse();
    auto jobs = (*st)->ListJobs(1 << 20);
    ASSERT_TRUE(devices && spool && jobs);
    int64_t flooder = 0;
    for (const auto& d : *devices)
      if (d.Name == "Phone 0") flooder = d.ID;
    ASSERT_NE(flooder, 0);
    int64_t rows = 0, held = 0;
    for (const auto& j : *jobs) rows += j.DeviceID == flooder;
    for (const auto& u : *spool)
      if (u.DeviceID == flooder) held = u.Bytes + u.Created * queue::kCreatedRowBytes;
    EXPECT_LE(rows, bound) << "rows of the flood's device";
    EXPECT_LE(held, bound * queue::kCreatedRowBytes) << "bytes the flood's device holds";
  }
  EXPECT_LE(linesWith(log, "level=").size(), 200u) << log.substr(0, 20000);
  EXPECT_TRUE(linesWith(log, "level=ERROR").empty()) << log.substr(0, 20000);
  if (kMeasureRSS) {
    EXPECT_LE(rssPeak.load() - rssBefore, 60 * 1024)
        << "KiB before " << rssBefore << ", at the peak " << rssPeak.load();
  }
}

// Two keys flood a small disk with jobs for a printer that is down, each
// from four addresses at once, until every connection was refused a few
// times: together they leave its last eighth free, also once the store has
// written what the flood left it to write, and another device, which holds
// nothing, has each of its jobs taken and printed, during the flood and
// after it.
TEST(ServePending, TwoFloodingKeysLeaveAnEighthOfTheDiskForTheOthers) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  for (const char* prog : {"ippeveprinter", "avahi-daemon", "dbus-daemon"})
    TW_REQUIRE_PROGRAM(prog);
  testutil::TempDir dir{"tw-pending"};
  testutil::DNSSD dnssd(dir.Join("dnssd"));  // what ippeveprinter announces itself with
  ASSERT_TRUE(dnssd.ok()) << dnssd.error();
  testutil::SmallDisk disk(dir.Join("data"), "64m");
  ASSERT_TRUE(disk.ok());
  testutil::EvePrinter eve(dir.Join("eve"), testutil::FreePort(), "application/pdf", "Eve",
                           {"-c", "/bin/true"});
  ASSERT_TRUE(eve.ok());
  const auto keys =
      storeOfficeAndDown(dir.Join("data"), eve.uri(), {"Phone 0", "Phone 1", "Phone 2"});
  ASSERT_EQ(keys.size(), 3u);
  ServeProcess srv(dir.path(),
                   {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(servedUp(srv, kPublicPort, kName, kAsset)) << srv.Log();

  // 1 MiB jobs, four addresses a key with a connection each, each until it
  // was refused eight times: the disk fills to within a job of where the
  // flood must stop.
  std::vector<std::thread> flood;
  std::atomic<int> taken{0}, floods{8};
  for (int k = 0; k < 2; k++)
    for (int a = 0; a < 4; a++)
      flood.emplace_back([&, k, a] {
        const std::string key = keys[k];
        IPPClient client("127.0.0." + std::to_string(10 + 4 * k + a), "/p/" + key + "/down");
        const std::string body = ippRequest(0x0002, "ipps://127.0.0.1/p/" + key + "/down",
                                            "%PDF-1.4\n" + std::string(1 << 20, 'x'));
        for (int refused = 0, sent = 0; refused < 8 && sent < 100; sent++) {
          if (client.Post(body) == 0) {
            taken++;
          } else {
            refused++;
            std::this_thread::sleep_for(20ms);
          }
        }
        floods--;
      });
  // The other device meanwhile and after: one 100 KiB job at a time, the
  // next once it has printed, so that it holds nothing at each.
  const std::string office = "/p/" + keys[2] + "/office";
  IPPClient phone("127.0.0.2", office);
  const std::string job =
      ippRequest(0x0002, "ipps://127.0.0.1" + office, "%PDF-1.4\n" + std::string(100 << 10, 'x'));
  int sent = 0;
  auto print = [&] {
    SCOPED_TRACE(sent);
    EXPECT_EQ(phone.Post(job), 0) << srv.Log();
    ++sent;
    EXPECT_TRUE(eve.WaitForDocuments(sent, 30s)) << srv.Log();
  };
  while (floods > 0) print();
  for (auto& t : flood) t.join();
  EXPECT_GE(taken.load(), 20);
  // The other device's jobs after the flood print too, and once they have
  // the disk keeps its eighth, though the store wrote their rows meanwhile.
  for (int i = 0; i < 15; i++) print();
  const diskUse after = useOf(dir.Join("data"));
  EXPECT_GE(after.free * 8, after.size) << after.free << " of " << after.size << " free";
  EXPECT_TRUE(linesWith(srv.Log(), "level=ERROR").empty()) << srv.Log();
}

}  // namespace
}  // namespace tarnwick::cmd
