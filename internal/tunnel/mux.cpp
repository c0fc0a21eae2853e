/*
 * Carries many independent byte streams over one connection, as frames with a 12-byte header, and
 * gives each stream a credit window for flow control. A session runs three threads: one reads
 * frames and feeds stream buffers, one writes a shared queue, one sends pings and resets late
 * streams. Stream handles sleep on their stream's condition variable until the reader, the timer
 * or the end of the session wakes them. Locks go in the order session mu, then a stream's mu;
 * sendMu is taken alone. Whatever ends the session goes through fail, where the first call wins.
 */
#include "internal/tunnel/mux.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/sync.h"

namespace tarnwick::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kVersion = 0;
enum : uint8_t { kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3 };
// One frame can carry several flags. With only a flag to send, a window update that grants 0 bytes
// carries it: opens, closes and resets go out that way.
enum : uint16_t { kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8 };
enum : uint32_t { kGoAwayNormal = 0, kGoAwayProtoErr = 1, kGoAwayInternalErr = 2 };
constexpr size_t kHeaderLen = 12;

struct header {
  uint8_t version = 0, type = 0;
  uint16_t flags = 0;
  uint32_t stream = 0, length = 0;
};

// Big-endian: 0x01020304 becomes the bytes 01 02 03 04.
void put32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}
// Each byte passes through uint8_t first; where char is signed, 0xff would otherwise widen to
// 0xffffffff and swamp the higher bytes.
uint32_t get32(const char* p) {
  auto b = [&](int i) { return uint32_t(uint8_t(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// length is the caller's, not taken from payload, because its meaning depends on the type: the
// payload size for data, the bytes granted for a window update, the ping's id, or the go-away
// code. Opening stream 1 gives 00 01 00 01, 00 00 00 01, 00 00 00 00.
std::string encode(uint8_t type, uint16_t flags, uint32_t stream, uint32_t length,
                   std::string_view payload = {}) {
  std::string f(kHeaderLen + payload.size(), '\0');
  f[0] = char(kVersion);
  f[1] = char(type);
  f[2] = char(flags >> 8);
  f[3] = char(flags);
  put32(&f[4], stream);
  put32(&f[8], length);
  if (!payload.empty()) std::memcpy(&f[kHeaderLen], payload.data(), payload.size());
  return f;
}

// p must hold kHeaderLen bytes. Nothing is checked here; readLoop and the handlers judge the
// values.
header decode(const char* p) {
  header h;
  h.version = uint8_t(p[0]);
  h.type = uint8_t(p[1]);
  h.flags = uint16_t(uint16_t(uint8_t(p[2])) << 8 | uint8_t(p[3]));
  h.stream = get32(p + 4);
  h.length = get32(p + 8);
  return h;
}

// An opened stream goes from synSent to established on the peer's ACK, an accepted one from
// synReceived when ackFlags hands out ours. The side that closes first moves to localClose or
// remoteClose, and the other side's close makes it closed. A reset can come at any point.
enum class state { synSent, synReceived, established, localClose, remoteClose, closed, reset };

// One frame waiting for the writer thread.
struct frame {
  std::string bytes;
  bool control = false;
  // Set by the writer when it takes the frame off the queue. From then on sendData can no longer
  // withdraw it.
  bool started = false;
  bool finished = false;
  base::Error err;
};

}  // namespace

struct stream;

// The session's state, shared by the Mux and the stream handles. The three threads use it through
// a bare this, so they must be joined before it is destroyed: start does that when it fails,
// Mux::Close otherwise.
struct Mux::core : std::enable_shared_from_this<Mux::core> {
  core(std::unique_ptr<net::Conn> c, MuxConfig cf, bool isClient)
      : conn(std::move(c)), cfg(cf), client(isClient), nextID(isClient ? 1 : 2) {
    // Each stream starts with kInitialStreamWindow of receive room. With a smaller maximum, the
    // unsigned subtraction in Read that computes the room to give back would wrap.
    if (cfg.maxStreamWindowSize < kInitialStreamWindow)
      cfg.maxStreamWindowSize = kInitialStreamWindow;
    auto [d, fire] = base::WithCancel(base::Context::Background());
    done = d;
    fireDone = fire;
    localAddr = conn->LocalAddr();
    remoteAddr = conn->RemoteAddr();
  }

  // Constant after construction.
  const std::unique_ptr<net::Conn> conn;
  MuxConfig cfg;
  const bool client;
  std::string localAddr, remoteAddr;
  base::Context done = base::Context::Background();
  base::CancelFunc fireDone;

  mutable std::mutex mu;  // guards everything down to the writer's fields
  std::condition_variable acceptCv;
  std::condition_variable timerCv;
  std::map<uint32_t, std::shared_ptr<stream>> streams;
  std::deque<std::shared_ptr<stream>> backlog;
  // Steps by 2, so the two sides never pick the same id: a client opens 1, 3, 5, a server 2, 4, 6.
  uint32_t nextID;
  bool shutdown = false;
  // Set once, together with shutdown; later failures do not replace it.
  base::Error err;
  bool localGoAway = false;
  bool remoteGoAway = false;
  uint32_t pingID = 0;
  bool pingOutstanding = false;
  Clock::time_point pingSent{};
  Clock::time_point nextPing{};

  std::mutex sendMu;  // guards sendQ, controlQueued, goAwayCode, writerDone
  std::condition_variable sendCv;
  std::deque<std::shared_ptr<frame>> sendQ;
  // Control frames still in sendQ; the one being written no longer counts.
  size_t controlQueued = 0;
  std::optional<uint32_t> finalGoAway;  // written before the connection is closed
  bool writerStop = false;

  std::thread reader, writer, timer;
  // Close can run more than once, at the latest from the destructor, but a thread may be joined
  // only once.
  std::once_flag joinOnce;

  // ---- lifecycle ----
  // Starts the reader, writer and timer; when the system refuses one, ends
  // the session and joins those that started.
  base::Status start();
  // Ends the session with err; code: a GoAway to write first.
  void fail(base::Error e, std::optional<uint32_t> code = std::nullopt);
  void join();

  // ---- writing ----
  // Queues a control frame without waiting for it.
  void sendControl(std::string bytes);
  // Queues a data frame and waits until it is written, the deadline passes
  // before it was started, or the session ends.
  base::Status sendData(std::string bytes, base::MonoTime deadline);
  void writeLoop();

  // ---- reading ----
  void readLoop();
  base::Status handleStream(const header& h);
  base::Status incoming(uint32_t id);
  void handlePing(const header& h);
  base::Status handleGoAway(const header& h);
  base::Status discard(uint32_t n);

  void timerLoop();
  void remove(uint32_t id);
  std::unique_ptr<net::Conn> handle(std::shared_ptr<stream> s);
};

// One stream's state; shared by the session's map and the stream's handle.
struct stream {
  // The stream holds its session by a bare pointer; a shared one would form a cycle with the
  // session's map.
  stream(Mux::core* c, uint32_t i, state st) : sess(c), id(i), st(st) {}

  // Valid while the stream's handle lives: the handle keeps the session.
  Mux::core* const sess;
  const uint32_t id;

  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  state st;
  std::string buf;  // received bytes from off on
  // Read advances this instead of shifting the buffer each time.
  size_t off = 0;
  // What the peer may still send. Together with buffered() it stays at or below
  // cfg.maxStreamWindowSize, which bounds the memory a stream can take.
  uint32_t recvWindow = kInitialStreamWindow;
  // What may still be sent to the peer. Write reserves from it before queueing a frame; window
  // updates add to it.
  uint32_t sendWindow = kInitialStreamWindow;
  bool ackPending = false;    // the peer's open is not acknowledged yet
  bool localClosed = false;   // Close was called here
  bool remoteClosed = false;  // the peer sent FIN
  bool dead = false;          // the session has ended
  base::MonoTime readDeadline{}, writeDeadline{};
  Clock::time_point closeBy{};  // localClose: reset when the peer has not closed by then
  Clock::time_point openBy{};   // synSent: reset when not acknowledged by then

  size_t buffered() const { return buf.size() - off; }
  // The bytes of its data frames as they arrive (read without mu).
  net::InflowCounter inflow;
  // The flags that acknowledge the peer's open, once.
  uint16_t ackFlags() {
    // Needs mu. The caller must send the returned flag, since a second call returns 0 and the
    // acknowledgement would be lost.
    if (!ackPending) return 0;
    ackPending = false;
    if (st == state::synReceived) st = state::established;
    return kFlagACK;
  }
};

namespace {

// Needs s.mu. A close made here is reported ahead of a reset, and a reset ahead of the session's
// end. The result is empty while the stream is usable; the peer's FIN is not an error here, as
// writing may go on.
base::Error streamErrLocked(const stream& s) {
  if (s.localClosed) return base::Errorf("tunnel: stream {}: {}", s.id, base::ErrClosed);
  if (s.st == state::reset) return base::Errorf("tunnel: stream {}: {}", s.id, ErrStreamReset);
  if (s.dead) return base::Errorf("tunnel: stream {}: {}", s.id, ErrSessionShutdown);
  return {};
}

bool passed(base::MonoTime t) { return t != net::kNoDeadline && Clock::now() >= t; }

// Returns when pred holds or the deadline has passed, so the caller must look at the state again
// to learn which. Whoever changes the deadline must notify cv, or a sleeper keeps waiting for the
// old one.
template <class Pred>
void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               const base::MonoTime& deadline, Pred pred) {
  // The deadline may change while waiting; it is read again on every wake.
  while (!pred()) {
    if (deadline == net::kNoDeadline) {
      cv.wait(lock);
    } else {
      if (Clock::now() >= deadline) return;
      cv.wait_until(lock, deadline);
    }
  }
}

// The handle of one stream: a connection.
class streamConn final : public net::Conn {
 public:
  streamConn(std::shared_ptr<Mux::core> sess, std::shared_ptr<stream> s)
      : sess_(std::move(sess)), s_(std::move(s)) {}
  // Dropping the handle closes the stream, so the peer gets its FIN even when the owner never
  // called Close.
  ~streamConn() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> out) override {
    if (out.empty()) return size_t{0};
    std::unique_lock<std::mutex> lock(s_->mu);
    // The conditions are tested again below in a fixed order: closed here, buffered bytes, end of
    // stream, error, and a timeout as what remains. Bytes that came before a reset or a FIN are
    // thus handed out before either is reported.
    waitUntil(lock, s_->cv, s_->readDeadline, [&] {
      return s_->buffered() > 0 || s_->remoteClosed || streamErrLocked(*s_) ||
             passed(s_->readDeadline);
    });
    if (s_->localClosed) return base::Fail(streamErrLocked(*s_));
    if (s_->buffered() > 0) {
      size_t n = std::min(out.size(), s_->buffered());
      std::memcpy(out.data(), s_->buf.data() + s_->off, n);
      s_->off += n;
      // The read prefix is cut off only once it is more than half the buffer, which keeps small
      // reads cheap. With 100 bytes, reading 40 moves nothing; reading 20 more puts off at 60, and
      // the remaining 40 bytes are moved to the front.
      if (s_->off == s_->buf.size()) {
        s_->buf.clear();
        s_->off = 0;
      } else if (s_->off > s_->buf.size() / 2) {
        s_->buf.erase(0, s_->off);
        s_->off = 0;
      }
      // Give the peer back the room once half the window is free again.
      uint32_t max = s_->sess->cfg.maxStreamWindowSize;
      // The room that is neither buffered nor already granted. With a maximum of 1000, 100 bytes
      // still buffered and 400 granted, delta is 500; that reaches half, so 500 is sent and the
      // grant becomes 900. At 450 granted, delta is 450 and the update waits for a later read.
      uint32_t delta = max - uint32_t(s_->buffered()) - s_->recvWindow;
      uint16_t flags = s_->ackFlags();
      if (delta >= max / 2 || flags != 0) {
        s_->recvWindow += delta;
        // The lock must go first: sendControl may call fail, which locks each stream of the
        // session, this one included.
        lock.unlock();
        s_->sess->sendControl(encode(kTypeWindowUpdate, flags, s_->id, delta));
      }
      return n;
    }
    if (s_->remoteClosed) return base::Fail(base::ErrEOF);
    if (auto e = streamErrLocked(*s_)) return base::Fail(e);
    return base::Fail(base::Errorf("tunnel: stream {} read: {}", s_->id, base::ErrTimeout));
  }

  // Splits data into frames of at most kMaxDataFrame and waits for each to be written before
  // queueing the next. On an error, earlier frames may already be with the peer, and the result
  // does not say how many. Empty data succeeds without looking at the stream.
  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      std::unique_lock<std::mutex> lock(s_->mu);
      waitUntil(lock, s_->cv, s_->writeDeadline, [&] {
        return s_->sendWindow > 0 || streamErrLocked(*s_) || passed(s_->writeDeadline);
      });
      if (auto e = streamErrLocked(*s_)) return base::Fail(e);
      // No room and no stream error leaves only a passed deadline.
      if (s_->sendWindow == 0)
        return base::Fail(base::Errorf("tunnel: stream {} write: {}", s_->id, base::ErrTimeout));
      uint32_t n = std::min<uint32_t>(
          {uint32_t(std::min<size_t>(data.size(), kMaxDataFrame)), s_->sendWindow});
      // Reserved under the lock, so that two writers cannot spend the same room.
      s_->sendWindow -= n;
      uint16_t flags = s_->ackFlags();
      base::MonoTime deadline = s_->writeDeadline;
      lock.unlock();
      auto st =
          s_->sess->sendData(encode(kTypeData, flags, s_->id, n, data.substr(0, n)), deadline);
      if (!st) {
        if (base::Is(st.error(), base::ErrTimeout)) {
          // Never written: the room is still the peer's to give.
          std::lock_guard<std::mutex> relock(s_->mu);
          s_->sendWindow += n;
        }
        return base::Fail(base::Errorf("tunnel: stream {} write: {}", s_->id, st.error()));
      }
      data.remove_prefix(n);
    }
    return base::Ok();
  }

  // Discards unread bytes, wakes blocked calls and queues a FIN without waiting for the peer. A
  // stream the peer has not closed stays in the session's map until its FIN arrives or the timer
  // resets it at closeBy. A second call does nothing.
  base::Status Close() override {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->localClosed) return base::Ok();
    s_->localClosed = true;
    s_->buf.clear();
    s_->off = 0;
    bool drop = false, fin = false;
    switch (s_->st) {
      case state::synSent:
      case state::synReceived:
      case state::established:
        s_->st = state::localClose;
        s_->closeBy = Clock::now() + s_->sess->cfg.streamCloseTimeout;
        fin = true;
        break;
      case state::remoteClose:
        s_->st = state::closed;
        // Both sides are now closed, so no more frames are expected and the id can leave the map.
        fin = drop = true;
        break;
      default:
        break;
    }
    uint16_t flags = fin ? uint16_t(kFlagFIN | s_->ackFlags()) : 0;
    bool dead = s_->dead;
    s_->cv.notify_all();
    lock.unlock();
    if (fin && !dead) s_->sess->sendControl(encode(kTypeWindowUpdate, flags, s_->id, 0));
    if (drop) s_->sess->remove(s_->id);
    return base::Ok();
  }

  net::Inflow Received() const override { return s_->inflow.Get(); }

  base::Status SetDeadline(base::MonoTime t) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    // The notify that follows makes calls already blocked take up the new deadline.
    s_->readDeadline = s_->writeDeadline = t;
    s_->cv.notify_all();
    return base::Ok();
  }
  base::Status SetReadDeadline(base::MonoTime t) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->readDeadline = t;
    s_->cv.notify_all();
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::MonoTime t) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->writeDeadline = t;
    s_->cv.notify_all();
    return base::Ok();
  }
  std::string LocalAddr() const override { return s_->sess->localAddr; }
  std::string RemoteAddr() const override { return s_->sess->remoteAddr; }

 private:
  // Keeps the session's memory (not its run) for as long as the handle lives.
  std::shared_ptr<Mux::core> sess_;
  std::shared_ptr<stream> s_;
};

}  // namespace

// ---- lifecycle ----

base::Status Mux::core::start() {
  // Set before the threads start, because the timer reads it.
  nextPing = Clock::now() + cfg.keepAliveInterval;
  std::pair<std::thread*, std::function<void()>> loops[] = {
      {&reader, [this] { readLoop(); }},
      {&writer, [this] { writeLoop(); }},
      {&timer, [this] { timerLoop(); }},
  };
  for (auto& [t, loop] : loops) {
    auto started = base::StartThread(std::move(loop));
    if (!started) {
      base::Error e = base::Errorf("tunnel: start session: {}", started.error());
      // Ending the session first makes the loops already running return; join would otherwise wait
      // for them forever.
      fail(e);
      join();
      return base::Fail(e);
    }
    *t = std::move(*started);
  }
  return base::Ok();
}

// Runs on any thread, the session's own included, so it must not join. Later calls return at once
// and keep the first error. No lock may be held by the caller, as mu, every stream's mu and sendMu
// are taken in turn.
void Mux::core::fail(base::Error e, std::optional<uint32_t> code) {
  std::map<uint32_t, std::shared_ptr<stream>> gone;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (shutdown) return;
    shutdown = true;
    err = std::move(e);
    // Swapped out, so that the streams can be marked dead after mu is released.
    gone.swap(streams);
    backlog.clear();
  }
  acceptCv.notify_all();
  timerCv.notify_all();
  for (auto& [id, s] : gone) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->dead = true;
    s->buf.clear();
    s->off = 0;
    s->cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(sendMu);
    finalGoAway = code;
    writerStop = true;
    // Releases every sender whose frame is still queued. The frame being written has left the
    // queue and is finished by writeLoop.
    for (auto& f : sendQ) {
      f->finished = true;
      f->err = ErrSessionShutdown;
    }
    sendQ.clear();
    controlQueued = 0;
  }
  sendCv.notify_all();
  // Without a GoAway to write the connection is closed now, which also
  // unblocks a write in progress; else the writer closes it after the
  // GoAway.
  if (!code) {
    (void)conn->Close();
    fireDone();
  }
}

void Mux::core::join() {
  std::call_once(joinOnce, [this] {
    for (std::thread* t : {&reader, &writer, &timer})
      if (t->joinable()) t->join();
  });
}

// ---- writing ----

void Mux::core::sendControl(std::string bytes) {
  bool overflow = false;
  {
    std::lock_guard<std::mutex> lock(sendMu);
    if (writerStop) return;
    // Control frames are queued without waiting, many of them in answer to the peer, so only this
    // limit bounds the queue when the peer stops reading. With a limit of 2, a third frame while
    // two are waiting ends the session.
    if (controlQueued >= cfg.maxQueuedControlFrames) {
      overflow = true;
    } else {
      auto f = std::make_shared<frame>();
      f->bytes = std::move(bytes);
      f->control = true;
      sendQ.push_back(std::move(f));
      controlQueued++;
    }
  }
  // Called after sendMu is released, because fail takes it too.
  if (overflow) {
    fail(base::Errorf("tunnel: the peer does not read its control frames: {}", ErrProtocol));
    return;
  }
  sendCv.notify_all();
}

base::Status Mux::core::sendData(std::string bytes, base::MonoTime deadline) {
  auto f = std::make_shared<frame>();
  f->bytes = std::move(bytes);
  std::unique_lock<std::mutex> lock(sendMu);
  if (writerStop) return base::Fail(ErrSessionShutdown);
  sendQ.push_back(f);
  // The writer and all senders share sendCv; notify_one could wake another sender instead of the
  // writer.
  sendCv.notify_all();
  while (!f->finished) {
    // The deadline counts only until the writer takes the frame. Withdrawing a half-written frame
    // would break the framing for every stream, so after that the wait ends with the write itself,
    // which has its own timeout.
    if (deadline != net::kNoDeadline && !f->started) {
      if (Clock::now() >= deadline) {
        // A frame neither started nor finished is still in the queue. Removing it means the peer
        // never sees it, which lets Write take its window back.
        for (auto it = sendQ.begin(); it != sendQ.end(); ++it)
          if (*it == f) {
            sendQ.erase(it);
            break;
          }
        return base::Fail(base::ErrTimeout);
      }
      sendCv.wait_until(lock, deadline);
    } else {
      sendCv.wait(lock);
    }
  }
  if (f->err) return base::Fail(f->err);
  return base::Ok();
}

// The only place that writes to the connection, so frames never interleave. They go out in queue
// order, and sendMu is free during the write so that others can queue meanwhile.
void Mux::core::writeLoop() {
  for (;;) {
    std::shared_ptr<frame> f;
    {
      std::unique_lock<std::mutex> lock(sendMu);
      sendCv.wait(lock, [&] { return writerStop || !sendQ.empty(); });
      if (writerStop) break;
      f = sendQ.front();
      sendQ.pop_front();
      if (f->control) controlQueued--;
      f->started = true;
    }
    (void)conn->SetWriteDeadline(Clock::now() + cfg.connectionWriteTimeout);
    base::Status st = conn->Write(f->bytes);
    {
      std::lock_guard<std::mutex> lock(sendMu);
      f->finished = true;
      if (!st) f->err = st.error();
    }
    sendCv.notify_all();
    // fail sets writerStop, so the next turn leaves the loop.
    if (!st) fail(base::Errorf("tunnel: write: {}", st.error()));
  }
  std::optional<uint32_t> code;
  {
    std::lock_guard<std::mutex> lock(sendMu);
    code = finalGoAway;
  }
  if (code) {
    (void)conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
    (void)conn->Write(encode(kTypeGoAway, 0, 0, *code));
    (void)conn->Close();
    // Fired after the close, so that Done means the connection is closed on this path too.
    fireDone();
  }
}

// ---- reading ----

void Mux::core::readLoop() {
  // Reads one header at a time; the handler must consume the frame's whole payload, or the next
  // header would be read from the middle of it.
  char hb[kHeaderLen];
  for (;;) {
    auto n = base::io::ReadFull(*conn, std::span<char>(hb, kHeaderLen));
    if (!n) {
      fail(base::Errorf("tunnel: read: {}", n.error()));
      return;
    }
    header h = decode(hb);
    base::Status st = base::Ok();
    if (h.version != kVersion) {
      st = base::Failf("tunnel: invalid protocol version {}: {}", h.version, ErrProtocol);
    } else {
      switch (h.type) {
        case kTypeData:
        case kTypeWindowUpdate:
          st = handleStream(h);
          break;
        case kTypePing:
          handlePing(h);
          break;
        case kTypeGoAway:
          st = handleGoAway(h);
          break;
        default:
          st = base::Failf("tunnel: invalid message type {}: {}", h.type, ErrProtocol);
      }
    }
    if (!st) {
      // Only the peer's breach of the protocol is answered with a GoAway. A broken connection, or
      // an error the peer itself reported, closes at once.
      if (base::Is(st.error(), ErrProtocol))
        fail(st.error(), kGoAwayProtoErr);
      else
        fail(st.error());
      return;
    }
  }
}

// Reads and drops n bytes to keep the framing. 40000 bytes go in pieces of 16384, 16384 and 7232.
base::Status Mux::core::discard(uint32_t n) {
  std::vector<char> sink(std::min<uint32_t>(n, 16384));
  while (n > 0) {
    size_t k = std::min<size_t>(n, sink.size());
    auto got = base::io::ReadFull(*conn, std::span<char>(sink.data(), k));
    if (!got) return base::Failf("tunnel: read: {}", got.error());
    n -= uint32_t(k);
  }
  return base::Ok();
}

base::Status Mux::core::incoming(uint32_t id) {
  // The peer's streams have the other parity than the ones opened here.
  bool peerOdd = !client;
  // A server accepts 3 and rejects 4, a client the reverse. Id 0 needs its own test, since it
  // would pass as even on a client.
  if (id == 0 || (id % 2 == 1) != peerOdd)
    return base::Failf("tunnel: stream id {} of the wrong side: {}", id, ErrProtocol);
  bool refuse = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (shutdown) return base::Fail(ErrSessionShutdown);
    if (streams.contains(id))
      return base::Failf("tunnel: duplicate stream {}: {}", id, ErrProtocol);
    // A refusal resets just this stream and the session goes on. The stream is never put in the
    // map, so handleStream discards any payload that came with the SYN.
    if (localGoAway || backlog.size() >= size_t(cfg.acceptBacklog)) {
      refuse = true;
    } else {
      auto s = std::make_shared<stream>(this, id, state::synReceived);
      s->ackPending = true;
      streams.emplace(id, s);
      backlog.push_back(std::move(s));
    }
  }
  if (refuse) {
    sendControl(encode(kTypeWindowUpdate, kFlagRST, id, 0));
    return base::Ok();
  }
  acceptCv.notify_one();
  return base::Ok();
}

base::Status Mux::core::handleStream(const header& h) {
  // Tested before anything else, so the length is bounded before memory is allocated for it or
  // bytes are skipped.
  if (h.type == kTypeData && h.length > cfg.maxStreamWindowSize)
    return base::Failf("tunnel: data frame of {} bytes exceeds the window: {}", h.length,
                       ErrProtocol);
  // First, so that the lookup below finds the new stream and the frame's other flags and payload
  // apply to it.
  if (h.flags & kFlagSYN) TW_RETURN_IF_ERROR(incoming(h.stream));
  std::shared_ptr<stream> s;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = streams.find(h.stream);
    if (it != streams.end()) s = it->second;
  }
  // A stream reset or closed here may still get frames that crossed.
  if (!s) return h.type == kTypeData ? discard(h.length) : base::Ok();

  // Removal waits until the payload has been read and s->mu released, because remove takes mu,
  // which comes before it in the lock order.
  bool drop = false;
  base::Status bad = base::Ok();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (h.flags & kFlagACK) {
      if (s->st == state::synSent) s->st = state::established;
    }
    if (h.flags & kFlagFIN) {
      switch (s->st) {
        case state::synSent:
        case state::synReceived:
        case state::established:
          s->st = state::remoteClose;
          s->remoteClosed = true;
          break;
        case state::localClose:
          s->st = state::closed;
          s->remoteClosed = true;
          drop = true;
          break;
        default:
          // A second close changes nothing; some peers repeat theirs.
          break;
      }
    }
    // Handled last, so a reset overrides whatever the other flags did to the state.
    if (h.flags & kFlagRST) {
      s->st = state::reset;
      drop = true;
    }
    if (!bad) {
      // already failed
    } else if (h.type == kTypeWindowUpdate) {
      // Summed in 64 bits: 0xffffff00 plus 0x200 is 0x100000100, which 32 bits would wrap to
      // 0x100.
      if (uint64_t(s->sendWindow) + h.length > 0xffffffffULL)
        bad = base::Failf("tunnel: window of stream {} overflows: {}", s->id, ErrProtocol);
      else
        s->sendWindow += h.length;
    } else if (h.length > s->recvWindow) {
      bad = base::Failf("tunnel: stream {} sent {} bytes into a window of {}: {}", s->id, h.length,
                        s->recvWindow, ErrProtocol);
    }
    s->cv.notify_all();
  }
  if (!bad) return bad;
  if (h.type == kTypeData && h.length > 0) {
    std::string data(h.length, '\0');
    // Read piece by piece, so that the stream's count shows a large frame
    // coming slowly as progress before the frame is whole.
    for (size_t at = 0; at < data.size();) {
      auto got = conn->Read(std::span<char>(data.data() + at, data.size() - at));
      if (!got) {
        base::Error err = got.error();
        // An end inside a payload is a truncated frame, not an orderly end of the stream.
        if (at > 0 && base::Is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
        return base::Failf("tunnel: read: {}", err);
      }
      at += *got;
      s->inflow.Add(*got);
    }
    std::lock_guard<std::mutex> lock(s->mu);
    // Charged under the same lock as the append, so Read never sees these bytes missing from both
    // the window and the buffer, and cannot grant their room twice.
    s->recvWindow -= h.length;
    // Bytes for a stream closed here are dropped; its window stays used.
    if (!s->localClosed && !s->dead && s->st != state::reset) {
      s->buf.append(data);
      s->cv.notify_all();
    }
  }
  if (drop) remove(h.stream);
  return base::Ok();
}

// A request is echoed with its own value. A reply counts only if it carries the latest id, so a
// late answer to an older ping does not pass for the current one.
void Mux::core::handlePing(const header& h) {
  if (h.flags & kFlagSYN) {
    sendControl(encode(kTypePing, kFlagACK, 0, h.length));
    return;
  }
  if (h.flags & kFlagACK) {
    std::lock_guard<std::mutex> lock(mu);
    if (pingOutstanding && h.length == pingID) pingOutstanding = false;
  }
}

base::Status Mux::core::handleGoAway(const header& h) {
  switch (h.length) {
    case kGoAwayNormal: {
      std::lock_guard<std::mutex> lock(mu);
      // Only OpenStream is affected; streams already open carry on.
      remoteGoAway = true;
      return base::Ok();
    }
    case kGoAwayProtoErr:
      return base::Fail(base::NewError("tunnel: the peer reported a protocol error"));
    case kGoAwayInternalErr:
      return base::Fail(base::NewError("tunnel: the peer reported an internal error"));
    default:
      return base::Failf("tunnel: unexpected go-away code {}: {}", h.length, ErrProtocol);
  }
}

// Drops the map's reference; a handle or the backlog may still keep the stream alive. An id
// already gone is fine, as the reader, the timer, Close and fail can all get there first.
void Mux::core::remove(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = streams.find(id);
  if (it == streams.end()) return;
  streams.erase(it);
}

// Wakes every 250 ms, so timeouts are noticed up to about that much late. mu is held except while
// sleeping or calling out to fail, sendControl or remove, which take it themselves.
void Mux::core::timerLoop() {
  std::unique_lock<std::mutex> lock(mu);
  while (!shutdown) {
    timerCv.wait_for(lock, std::chrono::milliseconds(250));
    if (shutdown) break;
    auto now = Clock::now();
    if (cfg.enableKeepAlive) {
      // One ping is in flight at a time, and its reply has connectionWriteTimeout to arrive.
      if (pingOutstanding && now - pingSent >= cfg.connectionWriteTimeout) {
        lock.unlock();
        fail(ErrKeepAliveTimeout);
        return;
      }
      if (!pingOutstanding && now >= nextPing) {
        pingOutstanding = true;
        pingID++;
        pingSent = now;
        nextPing = now + cfg.keepAliveInterval;
        uint32_t id = pingID;
        lock.unlock();
        sendControl(encode(kTypePing, kFlagSYN, 0, id));
        lock.lock();
        continue;
      }
    }
    // Ids are collected first, because remove erases from the map this loop walks.
    std::vector<uint32_t> late;
    for (auto& [id, s] : streams) {
      std::lock_guard<std::mutex> slock(s->mu);
      bool closeLate = s->st == state::localClose && now >= s->closeBy;
      bool openLate = s->st == state::synSent && now >= s->openBy;
      if (closeLate || openLate) {
        s->st = state::reset;
        s->cv.notify_all();
        late.push_back(id);
      }
    }
    if (late.empty()) continue;
    lock.unlock();
    for (uint32_t id : late) {
      sendControl(encode(kTypeWindowUpdate, kFlagRST, id, 0));
      remove(id);
    }
    lock.lock();
  }
}

// shared_from_this needs a core owned by a shared_ptr, as Server and Client make it.
std::unique_ptr<net::Conn> Mux::core::handle(std::shared_ptr<stream> s) {
  return std::make_unique<streamConn>(shared_from_this(), std::move(s));
}

// ---- Mux ----

Mux::Mux(std::shared_ptr<core> c) : core_(std::move(c)) {}

base::Result<std::unique_ptr<Mux>> Mux::Server(std::unique_ptr<net::Conn> conn, MuxConfig cfg) {
  auto c = std::make_shared<core>(std::move(conn), cfg, false);
  TW_RETURN_IF_ERROR(c->start());
  return std::unique_ptr<Mux>(new Mux(std::move(c)));
}

base::Result<std::unique_ptr<Mux>> Mux::Client(std::unique_ptr<net::Conn> conn, MuxConfig cfg) {
  auto c = std::make_shared<core>(std::move(conn), cfg, true);
  TW_RETURN_IF_ERROR(c->start());
  return std::unique_ptr<Mux>(new Mux(std::move(c)));
}

// Joins the threads. Handles may outlive the Mux; they keep the core's memory, and their calls
// then report the session's shutdown.
Mux::~Mux() { (void)Close(); }

// Waits for a stream opened by the peer. The acknowledgement goes out here and not on arrival, so
// the peer learns that its stream was taken up. Once the session has ended, streams still in the
// backlog are not handed out.
base::Result<std::unique_ptr<net::Conn>> Mux::AcceptStream() {
  std::shared_ptr<stream> s;
  {
    std::unique_lock<std::mutex> lock(core_->mu);
    core_->acceptCv.wait(lock, [&] { return core_->shutdown || !core_->backlog.empty(); });
    if (core_->shutdown) return base::Fail(base::Errorf("tunnel: accept: {}", ErrSessionShutdown));
    s = core_->backlog.front();
    core_->backlog.pop_front();
  }
  uint16_t flags;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    flags = s->ackFlags();
  }
  if (flags != 0) core_->sendControl(encode(kTypeWindowUpdate, flags, s->id, 0));
  return core_->handle(std::move(s));
}

// Returns without waiting for the peer's acknowledgement, and the handle can write at once within
// the initial window. If no acknowledgement comes by openBy, the timer resets the stream.
base::Result<std::unique_ptr<net::Conn>> Mux::OpenStream() {
  std::shared_ptr<stream> s;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->shutdown) return base::Fail(base::Errorf("tunnel: open: {}", ErrSessionShutdown));
    if (core_->remoteGoAway) return base::Fail(ErrRemoteGoAway);
    // Keeps nextID from wrapping to ids already used: a client's last id is 0xfffffffd, a server's
    // 0xfffffffc.
    if (core_->nextID > 0xfffffffdu) return base::Fail(base::NewError("tunnel: streams exhausted"));
    uint32_t id = core_->nextID;
    core_->nextID += 2;
    s = std::make_shared<stream>(core_.get(), id, state::synSent);
    s->openBy = Clock::now() + core_->cfg.streamOpenTimeout;
    // In the map before the SYN is queued, so the reader finds the stream when the reply comes.
    core_->streams.emplace(id, s);
  }
  core_->sendControl(encode(kTypeWindowUpdate, kFlagSYN, s->id, 0));
  return core_->handle(std::move(s));
}

// Refuses the peer's new streams from now on, while open ones and those in the backlog continue.
// The session itself does not end.
base::Status Mux::GoAway() {
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->shutdown) return base::Fail(ErrSessionShutdown);
    core_->localGoAway = true;
  }
  core_->sendControl(encode(kTypeGoAway, 0, 0, kGoAwayNormal));
  return base::Ok();
}

// If the session has already failed, fail changes nothing and join still waits for the threads,
// including a writer that is sending a final GoAway. It must not be called from a session thread,
// which would wait for itself.
base::Status Mux::Close() {
  core_->fail(ErrSessionShutdown);
  core_->join();
  return base::Ok();
}

const base::Context& Mux::Done() const { return core_->done; }

// Can be set shortly before Done fires, since fail records the error before the connection is
// closed.
base::Error Mux::Err() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->err;
}

// Includes streams waiting to be accepted and those closed on one side only.
size_t Mux::NumStreams() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->streams.size();
}

std::string Mux::LocalAddr() const { return core_->localAddr; }
std::string Mux::RemoteAddr() const { return core_->remoteAddr; }

}  // namespace tarnwick::tunnel
