// The hello exchange, the stream header and the listener, against a relay
// side played by the test over a socketpair (its multiplexer is this
// package's client side), and Dial over real TLS on loopback.
#include "internal/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/io.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/net/tcp.h"
#include "internal/net/test_certs.h"

namespace tarnwick::tunnel {
namespace {

using namespace std::chrono_literals;

// Feeds a fixed string to the line and header readers. Reads hand out as much as the buffer takes
// and then fail with ErrEOF, so a test can end its input at an exact byte.
class stringReader final : public base::io::Reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (off_ >= s_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), s_.size() - off_);
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }
  // Public so that a test can see how far a reader went into the input, not just what it returned.
  size_t off_ = 0;

 private:
  std::string s_;
};

TEST(TunnelTest, SanitizeKeepsPrintableASCIIAndCutsAt200) {
  EXPECT_EQ(sanitize("plain text ~"), "plain text ~");
  // Tab, carriage return and line feed each turn into one '?', so the length in characters stays
  // the same.
  EXPECT_EQ(sanitize("tab\there\r\n"), "tab?here??");
  // The two bytes of the accented letter are one valid character and give one '?'; the lone \xff
  // is invalid and gives its own.
  EXPECT_EQ(sanitize("caf\xc3\xa9 \xff!"), "caf? ?!");
  EXPECT_EQ(sanitize(std::string(300, 'a')), std::string(200, 'a'));
  // The cut counts characters after replacement too: 150 letters leave room for 50 of the 100
  // question marks.
  EXPECT_EQ(sanitize(std::string(150, 'a') + std::string(100, '\x01')),
            std::string(150, 'a') + std::string(50, '?'));
}

TEST(TunnelTest, ReadLineStopsAtTheLineFeedAndAtTheLimit) {
  // 512 bytes are exactly the limit, and the line feed does not count towards it. The reader has
  // then taken 512 + 1 = 513 bytes, with "NEXT" still unread.
  stringReader r(std::string(512, 'x') + "\nNEXT");
  auto line = readLine(r, 512);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 512u);
  EXPECT_EQ(r.off_, 513u) << "no byte after the line feed is taken";
  // Byte 513 breaks the limit before the input runs out, so the error is ErrLineTooLong and not
  // ErrEOF.
  stringReader r2(std::string(513, 'x'));
  auto long_ = readLine(r2, 512);
  ASSERT_FALSE(long_);
  EXPECT_TRUE(base::Is(long_.error(), ErrLineTooLong));
  // Input that ends without a line feed is an error; the partial "cut" is not passed off as a
  // line.
  stringReader r3("cut");
  auto cut = readLine(r3, 512);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::ErrEOF));
}

std::string hdr(std::string_view addr, int n = -1) {
  std::string h = "TW1\n";
  h.push_back(char(n < 0 ? int(addr.size()) : n));
  return h + std::string(addr);
}

TEST(TunnelTest, ReadHeaderTable) {
  struct Case {
    std::string bytes;
    std::string want;  // empty: fails with ErrBadHeader
  };
  // The refused addresses each break one rule: no bytes, 65 bytes where 64 are allowed, a host
  // name, no port, a port out of range, IPv6 without brackets, IPv4 inside them. The last two
  // cases fail on the magic. Their literal is split after \x09 because a hex escape would
  // otherwise swallow the digit that follows.
  std::vector<Case> cases = {
      {hdr("1.2.3.4:5"), "1.2.3.4:5"},
      {hdr("[2001:db8::1]:443"), "[2001:db8::1]:443"},
      {hdr("203.0.113.9:65535"), "203.0.113.9:65535"},
      {hdr("", 0), ""},
      {hdr(std::string(65, '1'), 65), ""},
      {hdr("phone.example:5"), ""},
      {hdr("1.2.3.4"), ""},
      {hdr("1.2.3.4:99999"), ""},
      {hdr("1.2.3.4:-1"), ""},
      {hdr("2001:db8::1:443"), ""},
      {hdr("[1.2.3.4]:5"), ""},
      {"TW2\n\x09"
       "1.2.3.4:5",
       ""},
      {"GET / HTTP/1.1\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.bytes));
    // The extra bytes keep the input from running out at the end of a header, so a refusal comes
    // from what the header says and not from a short read.
    stringReader r(c.bytes + "rest");
    auto got = ReadHeader(r);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrBadHeader)) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The length byte promises 9 address bytes and only 3 follow, so the read itself fails.
  stringReader shortR(
      "TW1\n\x09"
      "1.2");
  auto cut = ReadHeader(shortR);
  ASSERT_FALSE(cut);
  EXPECT_FALSE(base::Is(cut.error(), ErrBadHeader)) << "a read failure is returned as it comes";
}

// Runs clientHandshake against a peer that answers reply (raw bytes).
struct HandshakeResult {
  base::Result<std::string> slug;
  // The line the peer received, without its line feed; empty if that read failed.
  std::string hello;
};

// The peer reads the hello, sends reply in one write and closes its end. The close is what ends
// the wait for a reply without a line feed, such as "OK cut". An empty reply closes without an
// answer.
HandshakeResult handshake(const std::string& reply, base::Duration limit = 5s) {
  auto p = net::Pipe();
  EXPECT_TRUE(p);
  std::string hello;
  std::thread peer([&] {
    auto line = readLine(*p->second, 8192);
    if (line) hello = *line;
    if (!reply.empty()) (void)p->second->Write(reply);
    (void)p->second->Close();
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto slug = clientHandshake(ctx, *p->first, "tok-123");
  cancel();
  // The peer thread fills hello, so it may be read only after this join; no lock guards it.
  peer.join();
  return {std::move(slug), hello};
}

TEST(TunnelTest, HelloRepliesTable) {
  struct Case {
    std::string reply;
    std::string slug;     // on success
    std::string errText;  // else the whole error text
    bool slugInUse = false;
  };
  // The reply line keeps its carriage return: in a slug it is out of range and shows up quoted as
  // \r, in a refusal sanitize makes it '?'. "OK " with nothing after the blank is a bad slug,
  // while "OK" without the blank is no known reply at all. The long cases sit at the limits: 63
  // and 64 slug bytes, 300 refusal characters cut to 200, and 513 bytes against kMaxReplyLen of
  // 512.
  std::vector<Case> cases = {
      {"OK a\n", "a", ""},
      {"OK " + std::string(63, 's') + "\n", std::string(63, 's'), ""},
      {"OK \n", "", "tunnel: relay sent bad slug \"\""},
      {"OK " + std::string(64, 's') + "\n", "",
       "tunnel: relay sent bad slug \"" + std::string(64, 's') + "\""},
      {"OK a b\n", "", "tunnel: relay sent bad slug \"a b\""},
      {"OK a\r\n", "", "tunnel: relay sent bad slug \"a\\r\""},
      {"ERR slug_in_use\n", "",
       "tunnel: relay refused: tunnel: the slug is in use by another server", true},
      {"ERR bad token\r\n", "", "tunnel: relay refused: bad token?"},
      {"ERR " + std::string(300, 'z') + "\n", "",
       "tunnel: relay refused: " + std::string(200, 'z')},
      {"ERR caf\xc3\xa9\n", "", "tunnel: relay refused: caf?"},
      {"HELLO\n", "", "tunnel: unexpected hello reply \"HELLO\""},
      {"OK"
       "\n",
       "", "tunnel: unexpected hello reply \"OK\""},
      {std::string(513, 'x'), "", "tunnel: read hello reply: tunnel: line too long"},
      {"OK cut", "", "tunnel: read hello reply: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.reply.substr(0, 80)));
    auto r = handshake(c.reply);
    EXPECT_EQ(r.hello, "TW1 HELLO tok-123");
    if (!c.slug.empty()) {
      ASSERT_TRUE(r.slug) << r.slug.error().Text();
      EXPECT_EQ(*r.slug, c.slug);
      continue;
    }
    ASSERT_FALSE(r.slug);
    EXPECT_EQ(r.slug.error().Text(), c.errText);
    // Checked in both directions: refusals must wrap ErrRefused, and bad slugs, unknown replies
    // and read failures must not.
    bool refused = c.errText.starts_with("tunnel: relay refused");
    EXPECT_EQ(base::Is(r.slug.error(), ErrRefused), refused);
    EXPECT_EQ(base::Is(r.slug.error(), ErrSlugInUse), c.slugInUse);
  }
}

// The other end stays open and says nothing, so there is neither data nor an end of input; only
// the 200 ms context can stop the read.
TEST(TunnelTest, ASilentRelayEndsTheHandshakeWithTheContextError) {
  auto p = net::Pipe();
  ASSERT_TRUE(p);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto slug = clientHandshake(ctx, *p->first, "tok");
  cancel();
  ASSERT_FALSE(slug);
  EXPECT_TRUE(base::Is(slug.error(), base::ErrDeadlineExceeded)) << slug.error().Text();
  // The whole text is compared, so a prefix such as "tunnel: read hello reply: " would fail here.
  EXPECT_EQ(slug.error().Text(), base::ErrDeadlineExceeded.Text()) << "unwrapped";
}

// The relay side of one session: answers the hello with OK and a slug in
// the same write as its first frame, then opens streams.
struct FakeRelay {
  // The side under test. Members are destroyed in reverse order, so relay goes before it.
  std::unique_ptr<Session> session;
  std::unique_ptr<Mux> relay;
};

// Plays the relay up to a running session. The peer needs its own thread because newSession blocks
// until the hello is answered. On failure the result is empty, so callers check r.session before
// they use anything else.
FakeRelay connect(base::Duration headerLimit = 10s, MuxConfig cfg = yamuxConfig()) {
  auto p = net::Pipe();
  EXPECT_TRUE(p);
  std::thread peer([c = p->second.get()] {
    auto line = readLine(*c, 8192);
    // The multiplexer's first frame (a ping) follows in the same write.
    std::string ping(12, '\0');
    // A yamux header is 12 bytes: version, type, two bytes of flags, four of stream id, four of
    // length. This makes type 2 (ping) with flag 1 (SYN) on stream 0, and 42 as the value to be
    // echoed.
    ping[1] = 2;
    ping[3] = 1;
    ping[11] = 42;
    (void)c->Write("OK shop\n" + ping);
  });
  auto s =
      newSession(base::Context::Background(), std::move(p->first), "tok", 5s, headerLimit, cfg);
  peer.join();
  EXPECT_TRUE(s) << s.error().Text();
  FakeRelay r;
  if (!s) return r;
  r.session = std::move(*s);
  // The pong to the ping that came with the reply.
  char pong[12];
  // If the handshake read past the line feed of the reply, the ping would be lost and no pong
  // would come. It has to be taken off the connection here, before the relay's multiplexer starts
  // to read from it.
  EXPECT_TRUE(base::io::ReadFull(*p->second, std::span<char>(pong, 12)));
  EXPECT_EQ(pong[1], 2);
  // Flag 2 (ACK) marks the answer to a ping, which carries the same value back.
  EXPECT_EQ(pong[3], 2);
  EXPECT_EQ(pong[11], 42);
  MuxConfig rc;
  // The relay side sends no timed pings of its own, so the streams opened by the test are what
  // drives it.
  rc.enableKeepAlive = false;
  r.relay = Mux::Client(std::move(p->second), rc).value();
  return r;
}

TEST(TunnelTest, StreamsArriveWithTheClientAddressAndTheFirstFrameIsKept) {
  FakeRelay r = connect();
  ASSERT_TRUE(r.session);
  EXPECT_EQ(r.session->Slug(), "shop");
  auto ln = r.session->Listener();
  auto s = r.relay->OpenStream();
  ASSERT_TRUE(s);
  // Header and client bytes travel in one write, so a header reader that took one byte too many
  // would damage "client bytes".
  ASSERT_TRUE((*s)->Write(hdr("1.2.3.4:5") + "client bytes"));
  auto c = ln->Accept();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr(), "1.2.3.4:5");
  std::string got(12, '\0');
  ASSERT_TRUE(base::io::ReadFull(**c, std::span<char>(got.data(), got.size())));
  EXPECT_EQ(got, "client bytes");
  ASSERT_TRUE((*c)->Write("answer"));
  std::string back(6, '\0');
  ASSERT_TRUE(base::io::ReadFull(**s, std::span<char>(back.data(), back.size())));
  EXPECT_EQ(back, "answer");
}

TEST(TunnelTest, BadOrMissingHeadersCloseTheirStreamOnly) {
  // The 300 ms limit is what closes the silent stream below; the default of 10 s would be as long
  // as the read deadline.
  FakeRelay r = connect(300ms);
  ASSERT_TRUE(r.session);
  auto ln = r.session->Listener();
  std::vector<std::string> bad = {hdr("", 0), hdr(std::string(65, '1'), 65), hdr("phone.example:5"),
                                  "XW1\n\x09"
                                  "1.2.3.4:5"};
  std::vector<std::unique_ptr<net::Conn>> streams;
  for (const auto& b : bad) {
    auto s = r.relay->OpenStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Write(b));
    streams.push_back(std::move(*s));
  }
  auto silent = r.relay->OpenStream();  // never sends its header
  ASSERT_TRUE(silent);
  streams.push_back(std::move(*silent));
  // ErrEOF shows that the listener closed the stream. The deadline keeps a stream that was wrongly
  // left open from blocking the test.
  for (auto& s : streams) {
    char c;
    (void)s->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto got = s->Read(std::span<char>(&c, 1));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::ErrEOF)) << got.error().Text();
  }
  // The session goes on: a good stream still arrives.
  auto good = r.relay->OpenStream();
  ASSERT_TRUE(good);
  ASSERT_TRUE((*good)->Write(hdr("[::1]:9")));
  // The first connection handed out is the good one, so none of the five earlier streams was
  // queued for Accept.
  auto c = ln->Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->RemoteAddr(), "[::1]:9");
}

// A stream whose header task gets no thread (a task limit) is closed; the
// session and the streams before and after it go on.
TEST(TunnelTest, AStreamWithoutAThreadIsClosedAlone) {
  FakeRelay r = connect();
  ASSERT_TRUE(r.session);
  auto ln = r.session->Listener();
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  auto open = [&](const std::string& addr) {
    auto s = r.relay->OpenStream();
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->Write(hdr(addr)));
    return std::move(*s);
  };
  auto before = open("10.0.0.1:1");
  // Once this stream is accepted its header task has had its thread, so the failure armed next
  // cannot hit it.
  auto c1 = ln->Accept();
  ASSERT_TRUE(c1);
  base::testing::FailThreadStarts(1);
  auto refused = open("10.0.0.2:2");
  char c;
  (void)refused->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  // Waiting for the end of this stream also makes sure that the one armed failure is used up
  // before the third stream opens.
  auto got = refused->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrEOF)) << got.error().Text();
  auto after = open("10.0.0.3:3");
  auto c3 = ln->Accept();
  ASSERT_TRUE(c3) << c3.error().Text();
  EXPECT_EQ((*c3)->RemoteAddr(), "10.0.0.3:3");
  // The first connection must still carry data, not merely stay open.
  ASSERT_TRUE((*c1)->Write("still here"));
  std::string back(10, '\0');
  ASSERT_TRUE(base::io::ReadFull(*before, std::span<char>(back.data(), back.size())));
  EXPECT_EQ(back, "still here");
  EXPECT_FALSE(r.session->Done().Done());
}

// A session whose own threads (the multiplexer's three, then the accept
// loop) cannot all start fails to start: an error, the connection closed,
// nothing left running.
TEST(TunnelTest, ASessionWithoutItsThreadsFailsToStart) {
  // The process's timer thread runs before any start is refused.
  (void)base::AfterFunc(1h, [] {}).Stop();
  // started is how many thread starts succeed before one fails: 0 to 2 stop one of the
  // multiplexer's three, 3 stops the accept loop.
  for (int started = 0; started < 4; started++) {
    SCOPED_TRACE(started);
    auto p = net::Pipe();
    ASSERT_TRUE(p);
    // The hello is answered normally in each round, so what fails is the start of the session and
    // not the handshake.
    std::thread peer([c = p->second.get()] {
      (void)readLine(*c, 8192);
      (void)c->Write("OK shop\n");
    });
    base::testing::FailThreadStarts(1, started);
    auto s =
        newSession(base::Context::Background(), std::move(p->first), "tok", 5s, 10s, yamuxConfig());
    // Disarms the failure, so that one left unused cannot reach a later test.
    base::testing::FailThreadStarts(0);
    peer.join();
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), base::ErrThreadStart)) << s.error().Text();
    // The relay sees the tunnel closed.
    char c;
    (void)p->second->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    base::Result<size_t> got;
    // The session may have sent bytes before it gave up; they are dropped until the read fails.
    // The deadline is one fixed point in time, so it bounds the whole loop.
    do got = p->second->Read(std::span<char>(&c, 1));
    while (got);
    EXPECT_TRUE(base::Is(got.error(), base::ErrEOF)) << got.error().Text();
  }
}

// Ends the session once limit has passed (unless the test ended first), so
// that an Accept that would wait for ever fails instead.
class Watchdog {
 public:
  // Keeps a reference to s, so the session must outlive the watchdog; declared after the session
  // in a test, it is destroyed first.
  Watchdog(Session& s, base::Duration limit)
      : t_([this, &s, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          // Returns true if done_ is set, even when that happened before the wait began, so an
          // early destructor is not missed.
          if (cv_.wait_for(lock, limit, [&] { return done_; })) return;
          fired_ = true;
          // fired_ is set before Close, and the lock is released first, so a test thread woken by
          // the close can call Fired at once and gets true.
          lock.unlock();
          (void)s.Close();
        }) {}
  // Sets done_ under the lock, so the change cannot slip in between the thread's check and its
  // wait. After the join the thread no longer touches the session.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  bool Fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;  // guards done_, fired_
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  // Declared last: members are initialised in this order, and the thread uses the mutex, the
  // condition and the flags as soon as it starts.
  std::thread t_;
};

TEST(TunnelTest, StreamsBeyondThePendingLimitAreClosedAtOnce) {
  FakeRelay r = connect();
  ASSERT_TRUE(r.session);
  auto ln = r.session->Listener();
  Watchdog watchdog(*r.session, 60s);
  // 256 streams with headers that nobody accepts hold every slot.
  std::vector<std::unique_ptr<net::Conn>> held;
  for (int i = 0; i < kMaxPendingStreams; i++) {
    auto s = r.relay->OpenStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Write(hdr("10.0.0.1:" + std::to_string(1000 + i))));
    held.push_back(std::move(*s));
  }
  // Wait until the listener has taken all of them (each holds a slot).
  std::this_thread::sleep_for(2s);
  // Sends no header, so its end cannot be put down to a bad one.
  auto extra = r.relay->OpenStream();
  ASSERT_TRUE(extra);
  char c;
  (void)(*extra)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto got = (*extra)->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(got);
  // Closed by the listener, or reset by the multiplexer while the listener
  // had yet to take the first ones from its backlog: either at once.
  EXPECT_TRUE(base::Is(got.error(), base::ErrEOF) || base::Is(got.error(), ErrStreamReset))
      << got.error().Text();
  // Taking one frees a slot for the next, at once.
  auto first = ln->Accept();
  ASSERT_TRUE(first) << first.error().Text();
  auto next = r.relay->OpenStream();
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->Write(hdr("10.0.0.2:1")));
  bool found = false;
  // 255 held streams and the new one are left, 256 in all, so this many calls find it in whatever
  // order they are handed out.
  for (int i = 0; i < kMaxPendingStreams && !found; i++) {
    auto c2 = ln->Accept();
    ASSERT_TRUE(c2) << "stream " << i << " of the held ones and the next: " << c2.error().Text()
                    << (watchdog.Fired() ? " (no stream came within a minute)" : "");
    found = (*c2)->RemoteAddr() == "10.0.0.2:1";
  }
  EXPECT_TRUE(found);
}

TEST(TunnelTest, ClosingTheListenerEndsTheSessionAndAccept) {
  FakeRelay r = connect();
  ASSERT_TRUE(r.session);
  auto ln = r.session->Listener();
  // The delay lets Accept be waiting already when the listener closes, which is the harder case.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)ln->Close();
  });
  auto c = ln->Accept();
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrClosed)) << c.error().Text();
  EXPECT_TRUE(r.session->Done().Done());
  // The relay learns of the close over the connection, so it gets some time, while this side must
  // be done already.
  ASSERT_TRUE(r.relay->Done().WaitFor(5s));
  EXPECT_FALSE(ln->Accept());
}

TEST(TunnelTest, ARelayThatDropsTheTunnelFiresDone) {
  FakeRelay r = connect();
  ASSERT_TRUE(r.session);
  // An Accept that already waits ends too.
  std::thread dropper([&] {
    std::this_thread::sleep_for(100ms);
    (void)r.relay->Close();
  });
  auto waiting = r.session->Listener()->Accept();
  dropper.join();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(base::Is(waiting.error(), base::ErrClosed)) << waiting.error().Text();
  // Waits instead of checking at once, since the test does not rely on Done having fired by the
  // time Accept returns.
  ASSERT_TRUE(r.session->Done().WaitFor(5s));
  EXPECT_FALSE(r.session->Listener()->Accept());
}

TEST(TunnelTest, DialRefusesBadArgumentsBeforeConnecting) {
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr();
  auto cfg = std::make_shared<net::TLSConfig>();
  auto ctx = base::Context::Background();
  struct Case {
    std::string token;
    bool nilConfig;
    std::string err;
  };
  // A blank, tab or line feed would break up the one-line hello. 4097 bytes is one more than
  // kMaxTokenLen.
  std::vector<Case> cases = {
      {"tok", true, "tunnel: nil TLS config"},
      {"", false, "tunnel: invalid token"},
      {"a b", false, "tunnel: invalid token"},
      {"a\tb", false, "tunnel: invalid token"},
      {"a\nb", false, "tunnel: invalid token"},
      {std::string(4097, 't'), false, "tunnel: invalid token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err + " " + c.token.substr(0, 10));
    auto s = Dial(ctx, addr, c.token, c.nilConfig ? nullptr : cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.err);
  }
  // Nothing connected meanwhile.
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    (void)(*ln)->Close();
  });
  // A connection made by a refused dial would be waiting in the listener's queue and come out
  // here; without one, the close after 200 ms ends the call.
  auto got = (*ln)->Accept();
  closer.join();
  EXPECT_FALSE(got) << "a refused dial opened a connection";
}

TEST(TunnelTest, DialOverTLSReachesTheRelayAndReportsFailures) {
  net::testing::PemPair ca = net::testing::MakeCert("Relay Test CA", "", true);
  net::testing::PemPair leaf = net::testing::MakeCert("relay.test", "DNS:relay.test", false, &ca);
  auto cert = net::Certificate::FromPEM(leaf.cert, leaf.key);
  ASSERT_TRUE(cert) << cert.error().Text();
  auto scfg = std::make_shared<net::TLSConfig>();
  scfg->certificates.push_back(*cert);
  auto raw = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(raw);
  // Read before the listener is moved into the TLS one below; the second dial needs the address as
  // well.
  std::string addr = (*raw)->Addr();
  auto tlsLn = net::TLSListener(std::shared_ptr<net::Listener>(std::move(*raw)), scfg);
  std::thread relay([&] {
    auto c = tlsLn->Accept();
    if (!c) return;
    auto line = readLine(**c, 8192);
    if (line && *line == "TW1 HELLO secret") (void)(*c)->Write("OK shop\n");
    // The connection ends with this thread's c, so the read keeps it open after the reply.
    char b;
    (void)(*c)->Read(std::span<char>(&b, 1));  // until the session closes
  });
  auto pool = std::make_shared<net::CertPool>();
  ASSERT_TRUE(pool->AppendPEM(ca.cert));
  auto ccfg = std::make_shared<net::TLSConfig>();
  // The dialled address is an IP, so the name to check against the certificate has to be set; it
  // matches the leaf's DNS entry.
  ccfg->serverName = "relay.test";
  ccfg->rootCAs = pool;
  auto s = Dial(base::Context::Background(), addr, "secret", ccfg);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Slug(), "shop");
  EXPECT_TRUE((*s)->Listener()->Addr().starts_with("127.0.0.1:"));
  // Must come before the join, because the relay thread waits in its read for the session to end.
  ASSERT_TRUE((*s)->Close());
  relay.join();
  (void)tlsLn->Close();

  // Nothing listens on the address any more. The error must name the address and still wrap the
  // cause.
  auto refused = Dial(base::Context::Background(), addr, "secret", ccfg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("tunnel: dial " + addr + ": "))
      << refused.error().Text();
  EXPECT_TRUE(base::Is(refused.error(), base::ErrConnRefused)) << refused.error().Text();
}

}  // namespace
}  // namespace tarnwick::tunnel
