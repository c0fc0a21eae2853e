/*
 * Exercises the raw socket backend over real TCP connections, then checks the naming rule for
 * printer addresses against a table. Each socket test sets up a peer, or an address that gives
 * none, calls Print or Ready, and judges the bytes that arrived or the error's text and the
 * identities in its chain. Scripted handlers run beside the test, so what they record is held
 * under a mutex or in an atomic. Where a handler waits on a gate, the gate is opened before the
 * first assertion after the print, so a failure cannot leave the handler waiting.
 */
#include "internal/printers/raw.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/random.h"
#include "internal/net/tcp.h"
#include "internal/printers/test_support.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::printers {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::ScriptedServer;
using testsupport::WriteDoc;

// A document larger than the connection can buffer.
std::string bigFile(const testutil::TempDir& dir) {
  std::string path = dir.Join("big.bin");
  auto f = base::io::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(f.has_value());
  // Extending the empty file to 256 MiB (268,435,456 bytes) writes no data: the added range reads
  // as zeros, and a file system with sparse files gives it no blocks.
  EXPECT_EQ(ftruncate(f->fd(), 256 << 20), 0);
  return path;
}

TEST(Raw, SocatReceivesTheFileOnceWhateverTheCopies) {
  TW_REQUIRE_PROGRAM("socat");
  testutil::TempDir dir("tw-raw");
  std::string doc = WriteDoc(dir, "label.zpl", "", 3 << 20);
  std::string got = dir.Join("got");
  int port = testutil::FreePort();
  // socat -u takes one connection, writes what it reads and ends.
  testutil::Process socat2(
      {"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
       "OPEN:" + got + ",creat"},
      dir.Join("socat.log"));
  ASSERT_GT(socat2.pid(), 0);
  // socat binds almost at once; retry the print until it listens.
  auto b = ForRaw("127.0.0.1", port);
  ASSERT_NE(b, nullptr);
  Doc d;
  d.Path = doc;
  // Print does not look at Copies, so one copy must arrive; three would make the comparison at the
  // end fail.
  d.Copies = 3;
  d.Format = "zpl";
  d.Title = "Labels";
  base::Status st;
  // Only a refusal is tried again: no connection was made, so no byte can have reached socat and a
  // repeat cannot double the data. Success or another error ends the loop at once. The pauses add
  // up to 5 s at most (100 times 50 ms).
  for (int i = 0; i < 100; i++) {
    st = b->Print(base::Context::Background(), d);
    if (st || !base::Is(st.error(), base::ErrConnRefused)) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // socat writes what it read and ends at the end of the data.
  for (int i = 0; i < 600 && socat2.Running(); i++) std::this_thread::sleep_for(50ms);
  // The exit is awaited before the file is read, as socat may still be writing when Print returns.
  // It ends by itself only once Print's half-close has told it that the data is over.
  EXPECT_FALSE(socat2.Running());
  EXPECT_EQ(base::io::ReadFile(got).value(), base::io::ReadFile(doc).value());
}

TEST(Raw, SucceedsAtTheHalfCloseWithoutWaitingForThePrinter) {
  testutil::TempDir dir("tw-raw");
  std::string doc = WriteDoc(dir, "doc.bin", "", 200 << 10);
  // Declared before the server, these locals are destroyed after it, so the references its handler
  // holds stay valid while the server exists.
  Gate gate;
  std::mutex mu;
  std::string received;
  bool sawEOF = false;
  ScriptedServer server([&](net::Conn& c, bool) {
    char buf[8192];
    for (;;) {
      auto n = c.Read(buf);
      // The loop counts on Read giving an error at the end of the stream. A reset would leave it
      // the same way, so the test compares the bytes as well as the flag.
      if (!n) break;
      std::lock_guard lock(mu);
      received.append(buf, *n);
    }
    {
      std::lock_guard lock(mu);
      sawEOF = true;
    }
    gate.Wait();  // keeps its side open until the test ends
  });
  auto b = ForRaw("127.0.0.1", server.port());
  Doc d;
  d.Path = doc;
  auto st = b->Print(base::Context::Background(), d);
  // Print has returned while the handler still held its side open, so its success did not depend
  // on the printer closing.
  gate.Open();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // Print can return once the kernel has taken the data, before the handler has read it all; hence
  // up to 200 rounds of 10 ms.
  for (int i = 0; i < 200; i++) {
    std::lock_guard lock(mu);
    if (sawEOF) break;
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(sawEOF);
  EXPECT_EQ(received, base::io::ReadFile(doc).value());
}

// One way of ending a stalled transfer. A case shortens one limit and leaves the others long or
// absent, so an early end can be put down to that limit.
struct StallCase {
  std::string name;
  base::Duration writeLimit;
  base::Duration ctxTimeout;   // 0: none
  base::Duration cancelAfter;  // 0: none
};

TEST(Raw, PrinterThatStopsReading) {
  testutil::TempDir dir("tw-raw");
  std::string doc = bigFile(dir);
  // Print takes the earlier of its write limit and the context's deadline. In the first case there
  // is no context deadline, so the 1 s write limit holds; in the second, 1 s beats 30 s; in the
  // third, the deadline stays at 30 s until the cancel at 500 ms moves it into the past.
  const StallCase cases[] = {
      {"the write limit", 1s, 0s, 0s},
      {"an earlier context deadline", rawBackend::kWriteLimit, 1s, 0s},
      {"a cancelled context", rawBackend::kWriteLimit, 0s, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    // The handler never reads, so the buffers at both ends fill and the write has to wait.
    ScriptedServer server([&](net::Conn&, bool) { gate.Wait(); });
    // Built directly rather than through ForRaw so that the case can set the write limit.
    rawBackend b("127.0.0.1", server.port(), c.writeLimit);
    auto [ctx, cancel] = c.ctxTimeout.count() > 0
                             ? base::WithTimeout(base::Context::Background(), c.ctxTimeout)
                             : base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (c.cancelAfter.count() > 0) {
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(c.cancelAfter);
        cancel();
      });
    }
    Doc d;
    d.Path = doc;
    auto start = std::chrono::steady_clock::now();
    auto st = b.Print(ctx, d);
    auto took = std::chrono::steady_clock::now() - start;
    // The join must come before an assertion can return: destroying a thread that is still
    // joinable ends the process.
    if (canceller.joinable()) canceller.join();
    cancel();
    gate.Open();
    ASSERT_FALSE(st.has_value());
    const std::string prefix = "raw 127.0.0.1:" + std::to_string(server.port()) + ": ";
    EXPECT_EQ(st.error().Text().substr(0, prefix.size()), prefix) << st.error().Text();
    // The connection's time-out, not the context's own error.
    EXPECT_TRUE(base::Is(st.error(), base::ErrTimeout)) << st.error().Text();
    // Even a cancel shows as a time-out, because Print's watch acts through the write deadline and
    // does not pass on the context's error.
    EXPECT_FALSE(base::Is(st.error(), base::ErrCanceled));
    EXPECT_FALSE(base::Is(st.error(), base::ErrDeadlineExceeded));
    EXPECT_FALSE(Permanent(st.error()));
    // Well before the 30 s limit that the shorter limits stand in for.
    EXPECT_LT(took, 20s);
  }
}

TEST(Raw, RefusedConnection) {
  int port = testutil::FreePort();
  auto b = ForRaw("127.0.0.1", port);
  testutil::TempDir dir("tw-raw");
  Doc d;
  // The file must exist, since Print opens it before it dials and would otherwise report the
  // file's error.
  d.Path = WriteDoc(dir, "doc.bin", "", 10);
  auto st = b->Print(base::Context::Background(), d);
  ASSERT_FALSE(st.has_value());
  std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(st.error().Text(),
            "raw " + addr + ": dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(base::Is(st.error(), base::ErrConnRefused));
  EXPECT_FALSE(Permanent(st.error()));
}

// Asked whether it is there, a raw printer takes a connection that carries
// no byte (so nothing prints); one that refuses it says why, as a print
// would.
TEST(Raw, ReadyIsATakenConnectionWithoutAByte) {
  // -1 means the handler has not finished its read, 0 that the connection ended without a byte,
  // and more is the count of bytes that came.
  std::atomic<int> got{-1};
  ScriptedServer server([&](net::Conn& c, bool) {
    char buf[16];
    auto n = c.Read(buf);
    got = n ? static_cast<int>(*n) : 0;
  });
  auto b = ForRaw("127.0.0.1", server.port());
  auto* reporter = dynamic_cast<StateReporter*>(b.get());
  ASSERT_NE(reporter, nullptr);
  auto ready = reporter->Ready(base::Context::Background());
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_TRUE(*ready);
  // Ready closes its end and returns without waiting for the peer, so the handler may still be
  // about to read.
  for (int i = 0; i < 200 && got < 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(got.load(), 0) << "the connection carried no byte";

  int port = testutil::FreePort();
  auto gone = ForRaw("127.0.0.1", port);
  auto refused = dynamic_cast<StateReporter*>(gone.get())->Ready(base::Context::Background());
  ASSERT_FALSE(refused);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(refused.error().Text(),
            "raw " + addr + ": dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(base::Is(refused.error(), base::ErrConnRefused));
}

TEST(Raw, PrinterThatHangsUpPartWay) {
  testutil::TempDir dir("tw-raw");
  std::string doc = bigFile(dir);
  ScriptedServer server([&](net::Conn& c, bool) {
    char buf[65536];
    (void)c.Read(buf);
    // Closing with unread data resets the connection.
  });
  auto b = ForRaw("127.0.0.1", server.port());
  Doc d;
  d.Path = doc;
  auto st = b->Print(base::Context::Background(), d);
  ASSERT_FALSE(st.has_value());
  const std::string prefix = "raw 127.0.0.1:" + std::to_string(server.port()) + ": ";
  EXPECT_EQ(st.error().Text().substr(0, prefix.size()), prefix) << st.error().Text();
  // Which of the two appears depends on timing: a write can meet the reset itself, or come after
  // the connection is already known to be gone.
  EXPECT_TRUE(base::Is(st.error(), base::ErrConnReset) || base::Is(st.error(), base::ErrBrokenPipe))
      << st.error().Text();
  // Part of the document may have been printed; the queue may still retry.
  EXPECT_FALSE(Permanent(st.error()));
}

TEST(Raw, MissingFileSendsNothing) {
  std::atomic<int> handled{0};
  ScriptedServer server([&](net::Conn&, bool) { handled++; });
  auto b = ForRaw("127.0.0.1", server.port());
  Doc d;
  d.Path = "/nonexistent/tw-raw/doc.in";
  auto st = b->Print(base::Context::Background(), d);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrNotExist)) << st.error().Text();
  // rfind from position 0 can match only at the start, so npos means the text has no "raw "
  // prefix: the file's error is passed on unwrapped.
  EXPECT_EQ(st.error().Text().rfind("raw ", 0), std::string::npos) << st.error().Text();
  EXPECT_EQ(server.accepted(), 0);
}

TEST(Raw, IPv6HostInBrackets) {
  // Dialling a LAN address is safe only where this process has no network.
  if (!testutil::InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace";
  testutil::TempDir dir("tw-raw");
  Doc d;
  d.Path = WriteDoc(dir, "doc.bin", "", 10);
  rawBackend b("fd00::5", 9100);
  EXPECT_EQ(b.address(), "[fd00::5]:9100");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto st = b.Print(ctx, d);
  cancel();
  ASSERT_FALSE(st.has_value());
  // Only the start is compared, as the cause that follows depends on how the network fails.
  EXPECT_EQ(st.error().Text().rfind("raw [fd00::5]:9100: dial tcp [fd00::5]:9100", 0), 0u)
      << st.error().Text();
}

// A name server on 127.0.0.1:53 of this test's network namespace that takes
// every question and never answers, made the system's only one by a bind
// mount over /etc/resolv.conf (in the test's own mount namespace) that also
// tells the resolver to wait 30 s for it.
class SilentResolver {
 public:
  SilentResolver() {
    // Non-blocking, so that Asked returns at once when no question is waiting.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      why_ = std::string("bind 127.0.0.1:53: ") + std::strerror(errno);
      return;
    }
    conf_ = dir_.Join("resolv.conf");
    if (!base::io::WriteFile(conf_, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")) {
      why_ = "write resolv.conf";
      return;
    }
    if (::mount(conf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::string("bind mount /etc/resolv.conf: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SilentResolver() {
    // The mount goes before the file under it: dir_ is destroyed only after this body has run.
    // MNT_DETACH works even while the file is in use.
    if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] const std::string& why() const { return why_; }
  // Whether a question arrived (and so the lookup really waited on it).
  [[nodiscard]] bool Asked() const {
    char buf[512];
    // Takes one waiting question off the socket, so a later call tells of another one.
    return ::recv(fd_, buf, sizeof buf, 0) > 0;
  }

 private:
  testutil::TempDir dir_{"tw-dns"};
  std::string conf_;
  std::string why_;
  int fd_ = -1;
  bool mounted_ = false;
};

// A host name whose lookup hangs: the 5 s limit on the connection covers the
// lookup, and so does the caller's cancellation. The resolver would wait
// 30 s; a bound well below that (and far above the limits) tells them apart
// without a tight timing.
TEST(Raw, HangingNameLookupEndsWithinTheDialLimitAndOnCancel) {
  if (!testutil::InPrivateNetwork()) {
    if (testutil::InCI()) FAIL() << "cannot make a network namespace";
    GTEST_SKIP() << "cannot make a network namespace (needs root)";
  }
  SilentResolver dns;
  ASSERT_EQ(dns.why(), "");
  testutil::TempDir dir("tw-raw");
  Doc d;
  d.Path = WriteDoc(dir, "label.zpl", "^XA^XZ", 0);
  const std::string host = "printer.tarnwick.test";
  const std::string addr = host + ":9100";
  constexpr auto kWellBefore = 20s;

  {
    SCOPED_TRACE("dial limit");
    auto b = ForRaw(host, 9100);
    ASSERT_NE(b, nullptr);
    auto start = std::chrono::steady_clock::now();
    auto st = b->Print(base::Context::Background(), d);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(),
              "raw " + addr + ": dial tcp " + addr + ": lookup " + host + ": i/o timeout");
    EXPECT_TRUE(base::Is(st.error(), base::ErrTimeout));
    EXPECT_LT(took, kWellBefore);
    EXPECT_TRUE(dns.Asked());
  }
  {
    SCOPED_TRACE("cancelled");
    auto b = ForRaw(host, 9100);
    ASSERT_NE(b, nullptr);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto st = b->Print(ctx, d);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(st.has_value());
    // Here the cancel keeps its own identity, unlike one during the transfer: the dial sees the
    // context itself, and the watch on the write deadline is not yet set.
    EXPECT_EQ(st.error().Text(), "raw " + addr + ": dial tcp " + addr + ": lookup " + host +
                                     ": operation was canceled");
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
    EXPECT_LT(took, kWellBefore);
  }
}

TEST(Slug, Table) {
  struct Case {
    std::string name;
    int64_t id;
    std::string want;
  };
  // With 39 letters and " x" the slug reaches 41 characters; the cut to 40 leaves a "-" at the
  // end, which is dropped, giving 39. A leading "É" writes no dash because nothing precedes it. A
  // name with no usable character falls back to the id, sign included, hence the double dash for
  // -5.
  const Case cases[] = {
      {"Acme Laser 400 (Office)", 1, "acme-laser-400-office"},
      {"Étiquettes Nord", 1, "tiquettes-nord"},
      {"***", 7, "printer-7"},
      {"", 0, "printer-0"},
      {"  --Front   Desk--  ", 3, "front-desk"},
      {std::string(39, 'b') + " x", 1, std::string(39, 'b')},
      {std::string(45, 'a'), 1, std::string(40, 'a')},
      {"Zebra\tZD420_2", 1, "zebra-zd420-2"},
      {"日本語", -5, "printer--5"},
      {"İzmir KELVIN \u212A", 1, "izmir-kelvin-k"},
      {"bad \xff utf8", 1, "bad-utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Slug(c.name, c.id), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::printers
