// The multiplexer between two sessions of its own over a socketpair, and a
// server session fed hand-made frames, for the faults a well-behaved peer
// never makes.
#include "internal/tunnel/mux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "internal/base/io.h"
#include "internal/net/tcp.h"

namespace tarnwick::tunnel {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<Mux> client, server;
};

// Both ends get the same cfg, and the sessions run over the two halves of one in-process pipe, so
// each test decides the timing of both sides.
Pair makePair(MuxConfig cfg = {}) {
  auto p = net::Pipe();
  EXPECT_TRUE(p);
  return {Mux::Client(std::move(p->first), cfg).value(),
          Mux::Server(std::move(p->second), cfg).value()};
}

// A pair of sessions with one stream open between them: a on the client's
// side, b on the server's.
struct Opened {
  // Members are destroyed in reverse order, so the stream handles a and b go before the sessions
  // in p.
  Pair p;
  std::unique_ptr<net::Conn> a, b;
};

// Fills its argument instead of returning a value because ASSERT macros need a void function.
// Callers wrap it in ASSERT_NO_FATAL_FAILURE, since a fatal failure in here ends this function and
// not the test.
void openOne(Opened& o) {
  o.p = makePair();
  auto a = o.p.client->OpenStream();
  ASSERT_TRUE(a) << a.error().Text();
  auto b = o.p.server->AcceptStream();
  ASSERT_TRUE(b) << b.error().Text();
  o.a = std::move(*a);
  o.b = std::move(*b);
}

// A server session without keep-alives, fed hand-made frames through peer.
struct Fed {
  std::unique_ptr<net::Conn> peer;
  std::unique_ptr<Mux> server;
};

// Keep-alives are switched off whatever cfg says: a ping from the server would land among the
// bytes that the tests compare exactly with the frames they expect.
void feedServer(Fed& f, MuxConfig cfg = {}) {
  auto pipe = net::Pipe();
  ASSERT_TRUE(pipe);
  cfg.enableKeepAlive = false;
  f.server = Mux::Server(std::move(pipe->first), cfg).value();
  f.peer = std::move(pipe->second);
}

// Types are 0 data, 1 window update, 2 ping, 3 go-away; flags are 1 open, 2 acknowledge, 4 close,
// 8 reset. So frame(1, 1, 1, 0) opens stream 1 and is the bytes 00 01 00 01, 00 00 00 01, 00 00 00
// 00. The length field is not derived from payload, which lets a test announce more bytes than it
// sends.
std::string frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                  std::string payload = "", uint8_t version = 0) {
  std::string f(12, '\0');
  f[0] = char(version);
  f[1] = char(type);
  f[2] = char(flags >> 8);
  f[3] = char(flags);
  for (int i = 0; i < 4; i++) f[4 + i] = char(id >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) f[8 + i] = char(length >> (24 - 8 * i));
  return f + payload;
}

// Blocks until n bytes have come or the read fails. A failure is recorded without stopping the
// test, and the result still has n characters, so the caller's comparison fails as well.
std::string readN(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto st = base::io::ReadFull(c, std::span<char>(s.data(), n));
  EXPECT_TRUE(st) << st.error().Text();
  return s;
}

TEST(MuxTest, StreamsCarryBytesBothWaysAndCloseWithEOF) {
  Pair p = makePair();
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  // Written before the server has accepted the stream: data need not wait for the acknowledgement.
  ASSERT_TRUE((*a)->Write("hello"));
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(readN(**b, 5), "hello");
  ASSERT_TRUE((*b)->Write("world"));
  EXPECT_EQ(readN(**a, 5), "world");
  ASSERT_TRUE((*a)->Close());
  char c;
  auto eof = (*b)->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(base::Is(eof.error(), base::ErrEOF)) << eof.error().Text();
  ASSERT_TRUE((*b)->Close());
  // Both sides forget the stream once both have closed.
  for (int i = 0; i < 100 && (p.client->NumStreams() + p.server->NumStreams()) > 0; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.client->NumStreams(), 0u);
  EXPECT_EQ(p.server->NumStreams(), 0u);
}

TEST(MuxTest, FlowControlMovesMoreThanTheWindowWithoutLoss) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(openOne(o));
  auto& [p, a, b] = o;
  // Twelve full windows of 256 KiB and 17 bytes more, so the transfer can finish only if the
  // reader keeps granting new window.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The added i / 251 shifts the pattern as it goes on, so lost, repeated or swapped blocks show
  // up in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 + i / 251);
  // Write blocks once the window is used up, so it needs a thread of its own while this one does
  // the reading.
  std::thread writer([&] { EXPECT_TRUE(a->Write(big)); });
  // The reader is slow at first: the writer must stop at the window, not
  // overrun it (which would end the session).
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(p.server->Done().Done());
  std::string got = readN(*b, big.size());
  writer.join();
  EXPECT_TRUE(got == big);
  EXPECT_FALSE(p.server->Done().Done());
  EXPECT_FALSE(p.client->Done().Done());
}

TEST(MuxTest, DeadlinesAndCloseUnblockAStream) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(openOne(o));
  auto& [p, a, b] = o;
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
  char c;
  auto r = b->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout)) << r.error().Text();
  // A write that waits for room ends at its deadline.
  ASSERT_TRUE(a->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms));
  // The first 262,144 bytes fit the window and the last 10 wait for room. Nobody reads b
  // meanwhile, so the deadline is what ends the call.
  auto w = a->Write(std::string(kInitialStreamWindow + 10, 'x'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrTimeout)) << w.error().Text();
  // Close from another thread ends a blocked read.
  ASSERT_TRUE(b->SetReadDeadline(net::kNoDeadline));
  (void)readN(*b, kInitialStreamWindow);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)b->Close();
  });
  // The window's worth of data was drained above, so this read has nothing to return and blocks
  // until closer runs. A close on this side gives ErrClosed, whereas the peer's close gives
  // ErrEOF.
  r = b->Read(std::span<char>(&c, 1));
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed)) << r.error().Text();
}

TEST(MuxTest, KeepAlivePingsAreAnsweredAndASilentPeerEndsTheSession) {
  MuxConfig cfg;
  cfg.keepAliveInterval = 100ms;
  cfg.connectionWriteTimeout = 2s;
  {
    Pair p = makePair(cfg);
    // About fifteen ping intervals of 100 ms: both sessions have to answer each other repeatedly
    // to be still running afterwards.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(p.server->Done().Done()) << p.server->Err().Text();
    EXPECT_FALSE(p.client->Done().Done()) << p.client->Err().Text();
  }
  auto pipe = net::Pipe();
  ASSERT_TRUE(pipe);
  // pipe->second stays open until the test ends, so the session cannot end because of a closed
  // connection. The first ping is due after 100 ms and its answer within 2 s, far below the 20 s
  // allowed for the wait.
  auto server = Mux::Server(std::move(pipe->first), cfg).value();
  // The peer reads nothing and answers nothing.
  ASSERT_TRUE(server->Done().WaitFor(20s));
  EXPECT_TRUE(base::Is(server->Err(), ErrKeepAliveTimeout)) << server->Err().Text();
}

TEST(MuxTest, APeerPingIsAnsweredWithItsValue) {
  Fed f;
  ASSERT_NO_FATAL_FAILURE(feedServer(f));
  net::Conn& peer = *f.peer;
  ASSERT_TRUE(peer.Write(frame(2, 1, 0, 0xdeadbeef)));
  // The length field of a ping carries an opaque value, which the answer returns unchanged with
  // flag 2 in place of flag 1.
  EXPECT_EQ(readN(peer, 12), frame(2, 2, 0, 0xdeadbeef));
}

// Frames that break the protocol end the session with a GoAway that says so.
TEST(MuxTest, ProtocolViolationsEndTheSessionWithAGoAway) {
  struct Case {
    const char* name;
    std::string frames;
    const char* errPart;
  };
  std::string open1 = frame(1, 1, 1, 0);
  // In "data past the window" the first frame uses up all 262,144 bytes and nobody reads the
  // stream, so one byte more meets a window of 0. The 0x7fffffff case sends a header without any
  // payload: it has to be refused on the announced length, before the bytes come. In "window
  // overflow" the increment 0xffffffff on top of the initial window no longer fits 32 bits.
  std::vector<Case> cases = {
      {"bad version", frame(1, 1, 1, 0, "", 1), "invalid protocol version 1"},
      {"bad type", frame(9, 0, 0, 0), "invalid message type 9"},
      {"even stream from the client", frame(1, 1, 2, 0), "stream id 2 of the wrong side"},
      {"stream id zero", frame(1, 1, 0, 0), "stream id 0 of the wrong side"},
      {"duplicate open", open1 + open1, "duplicate stream 1"},
      {"data past the window",
       open1 + frame(0, 0, 1, kInitialStreamWindow, std::string(kInitialStreamWindow, 'a')) +
           frame(0, 0, 1, 1, "b"),
       "sent 1 bytes into a window of 0"},
      {"data frame larger than any window", frame(0, 0, 1, 0x7fffffff), "exceeds the window"},
      {"window overflow", open1 + frame(1, 0, 1, 0xffffffff), "window of stream 1 overflows"},
      {"unknown go-away code", frame(3, 0, 0, 7), "unexpected go-away code 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed f;
    ASSERT_NO_FATAL_FAILURE(feedServer(f));
    auto& server = f.server;
    net::Conn& peer = *f.peer;
    ASSERT_TRUE(peer.Write(c.frames));
    ASSERT_TRUE(server->Done().WaitFor(5s));
    EXPECT_TRUE(base::Is(server->Err(), ErrProtocol)) << server->Err().Text();
    EXPECT_NE(server->Err().Text().find(c.errPart), std::string::npos) << server->Err().Text();
    std::string rest;
    char buf[4096];
    // Reads until the server closes the connection. Other frames may come before the GoAway, so
    // just the last 12 bytes are compared.
    for (;;) {
      auto n = peer.Read(std::span<char>(buf, sizeof buf));
      if (!n) break;
      rest.append(buf, *n);
    }
    ASSERT_GE(rest.size(), 12u);
    EXPECT_EQ(rest.substr(rest.size() - 12), frame(3, 0, 0, 1)) << "no protocol-error GoAway";
    // In the cases that begin with open1, stream 1 may still wait in the backlog; an ended session
    // does not hand it out.
    auto acc = server->AcceptStream();
    EXPECT_FALSE(acc);
  }
}

TEST(MuxTest, ARepeatedCloseIsHarmless) {
  Fed f;
  ASSERT_NO_FATAL_FAILURE(feedServer(f));
  auto& server = f.server;
  net::Conn& peer = *f.peer;
  // Both closes arrive behind the data, which must still be readable before the end of the stream
  // is reported.
  ASSERT_TRUE(peer.Write(frame(1, 1, 1, 0) + frame(0, 0, 1, 2, "hi") + frame(1, 4, 1, 0) +
                         frame(1, 4, 1, 0)));
  auto s = server->AcceptStream();
  ASSERT_TRUE(s);
  EXPECT_EQ(readN(**s, 2), "hi");
  char c;
  auto r = (*s)->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF));
  ASSERT_TRUE((*s)->Close());
  // By now both sides have closed stream 1, so this third close names a stream the session has
  // finished with. It must not count as a protocol error.
  ASSERT_TRUE(peer.Write(frame(1, 4, 1, 0)));
  EXPECT_FALSE(server->Done().WaitFor(200ms)) << server->Err().Text();
}

TEST(MuxTest, TheBacklogResetsStreamsBeyondItAndTheSessionGoesOn) {
  MuxConfig cfg;
  cfg.acceptBacklog = 3;
  Fed f;
  ASSERT_NO_FATAL_FAILURE(feedServer(f, cfg));
  auto& server = f.server;
  net::Conn& peer = *f.peer;
  std::string opens;
  // Opens streams 1, 3, 5, 7 and 9. The first three fill the backlog of 3.
  for (uint32_t id = 1; id <= 9; id += 2) opens += frame(1, 1, id, 0);
  ASSERT_TRUE(peer.Write(opens));
  // Streams 7 and 9 are reset at once.
  EXPECT_EQ(readN(peer, 24), frame(1, 8, 7, 0) + frame(1, 8, 9, 0));
  EXPECT_EQ(server->NumStreams(), 3u);
  auto s = server->AcceptStream();
  ASSERT_TRUE(s);
  EXPECT_EQ(readN(peer, 12), frame(1, 2, 1, 0)) << "accepting acknowledges the stream";
  EXPECT_FALSE(server->Done().Done());
}

TEST(MuxTest, DataForAForgottenStreamIsDroppedAndAResetEndsAStream) {
  Fed f;
  ASSERT_NO_FATAL_FAILURE(feedServer(f));
  auto& server = f.server;
  net::Conn& peer = *f.peer;
  // Stream 5 was never opened. Its three payload bytes must still be consumed, or the reader would
  // take "abc" for the start of the next header and never see stream 1 open.
  ASSERT_TRUE(peer.Write(frame(0, 0, 5, 3, "abc") + frame(1, 1, 1, 0) + frame(0, 0, 1, 2, "hi")));
  auto s = server->AcceptStream();
  ASSERT_TRUE(s);
  EXPECT_EQ(readN(**s, 2), "hi");
  ASSERT_TRUE(peer.Write(frame(1, 8, 1, 0)));
  char c;
  auto r = (*s)->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStreamReset)) << r.error().Text();
  EXPECT_FALSE(server->Done().Done());
}

TEST(MuxTest, AStreamCountsTheBytesOfAFrameAsTheyArrive) {
  Fed f;
  ASSERT_NO_FATAL_FAILURE(feedServer(f));
  net::Conn& peer = *f.peer;
  ASSERT_TRUE(peer.Write(frame(1, 1, 1, 0)));
  auto s = f.server->AcceptStream();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Received().bytes, 0);
  // A frame of 4,000 bytes, sent 500 at a time: the stream's reader gets
  // it whole, but its count shows every piece as it comes.
  ASSERT_TRUE(peer.Write(frame(0, 0, 1, 4000)));
  std::string payload(4000, 'p');
  // Seven pieces, from 0 to 3,000, bring the count to 3,500 and leave the frame 500 bytes short.
  // The inner loop gives the server's reader thread up to a second to count each piece.
  for (size_t at = 0; at < 3500; at += 500) {
    ASSERT_TRUE(peer.Write(payload.substr(at, 500)));
    int64_t want = static_cast<int64_t>(at + 500);
    for (int i = 0; i < 200 && (*s)->Received().bytes < want; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ((*s)->Received().bytes, want);
  }
  (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  char c;
  EXPECT_FALSE((*s)->Read(std::span<char>(&c, 1))) << "a part of a frame was handed over";
  ASSERT_TRUE(peer.Write(payload.substr(3500)));
  (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(readN(**s, 4000), payload);
  EXPECT_EQ((*s)->Received().bytes, 4000);
  EXPECT_GT((*s)->Received().lastNs, 0);
}

TEST(MuxTest, AStreamWhosePeerNeverClosesIsResetAfterTheCloseTimeout) {
  MuxConfig cfg;
  cfg.streamCloseTimeout = 300ms;
  Fed f;
  ASSERT_NO_FATAL_FAILURE(feedServer(f, cfg));
  auto& server = f.server;
  net::Conn& peer = *f.peer;
  ASSERT_TRUE(peer.Write(frame(1, 1, 1, 0)));
  auto s = server->AcceptStream();
  ASSERT_TRUE(s);
  EXPECT_EQ(readN(peer, 12), frame(1, 2, 1, 0));
  ASSERT_TRUE((*s)->Close());
  // The close goes out at once. The reset comes after 300 ms without a close from the peer, and
  // the session then forgets the stream.
  EXPECT_EQ(readN(peer, 12), frame(1, 4, 1, 0));
  EXPECT_EQ(readN(peer, 12), frame(1, 8, 1, 0));
  EXPECT_EQ(server->NumStreams(), 0u);
}

TEST(MuxTest, ClosingTheSessionFailsEveryStreamAndFiresDone) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(openOne(o));
  auto& [p, a, b] = o;
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)p.server->Close();
  });
  char c;
  // Blocks, as the client sends nothing, until closer ends the session under it.
  auto r = b->Read(std::span<char>(&c, 1));
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSessionShutdown)) << r.error().Text();
  EXPECT_TRUE(p.server->Done().Done());
  ASSERT_TRUE(p.client->Done().WaitFor(5s));
  auto w = a->Write("x");
  EXPECT_FALSE(w);
  // The handles outlive the sessions safely.
  p.server.reset();
  p.client.reset();
  EXPECT_FALSE(b->Write("x"));
}

TEST(MuxTest, APeerThatNeverReadsCannotGrowTheControlQueueWithoutBound) {
  MuxConfig cfg;
  cfg.maxQueuedControlFrames = 64;
  Fed f;
  ASSERT_NO_FATAL_FAILURE(feedServer(f, cfg));
  auto& server = f.server;
  net::Conn& peer = *f.peer;
  // Pings whose answers the peer never reads: the socket buffer fills, the
  // queue reaches its cap and the session ends instead of growing.
  std::string pings;
  for (int i = 0; i < 1000; i++) pings += frame(2, 1, 0, uint32_t(i));
  (void)peer.SetWriteDeadline(std::chrono::steady_clock::now() + 20s);
  // Each round writes 1,000 pings of 12 bytes, so at most 2.4 MB go out. Write errors are ignored
  // because the session may end in the middle of a round.
  for (int i = 0; i < 200 && !server->Done().Done(); i++) (void)peer.Write(pings);
  ASSERT_TRUE(server->Done().WaitFor(20s));
}

}  // namespace
}  // namespace tarnwick::tunnel
