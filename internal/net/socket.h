// Socket: a non-blocking descriptor with deadlines and a cross-thread wake-up,
// the common core of TCP connections and listeners. Internal to net.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarnwick::net {

class Socket {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Counts an operation in flight, so that Close from another thread does
  // not release the descriptor under it. False when already closed.
  class Op {
   public:
    explicit Op(Socket& s);
    ~Op();
    explicit operator bool() const { return ok_; }

   private:
    Socket& s_;
    bool ok_;
  };

  // Valid only inside an Op.
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Deadlines in steady-clock nanoseconds; 0 means none.
  void SetReadDeadline(int64_t ns) { setDeadline(kRead, ns); }
  void SetWriteDeadline(int64_t ns) { setDeadline(kWrite, ns); }
  [[nodiscard]] bool ReadExpired() const { return expired(kRead); }
  [[nodiscard]] bool WriteExpired() const { return expired(kWrite); }

  // Blocks until the descriptor is ready in that direction, its deadline
  // passes or changes, or the socket is closed. Callers retry their call and
  // check Closed and the deadline again. One waiter per direction.
  void Wait(Dir d);

  // Shuts the socket down (waking every waiter); the descriptor is released
  // when the last operation in flight ends.
  void Close();
  // Close then leaves the stream's end to the close of the descriptor (no
  // shutdown first), so that a zero linger set on it resets the connection.
  void SetAbortiveClose(bool on) { abortive_.store(on, std::memory_order_release); }
  // Gives up the descriptor (no operation may be in flight).
  int Release();

 private:
  void setDeadline(Dir d, int64_t ns);
  [[nodiscard]] bool expired(Dir d) const;
  void wakeLocked(Dir d);
  void releaseLocked();

  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> abortive_{false};
  std::atomic<int64_t> deadline_[2] = {0, 0};

  std::mutex mu_;  // guards inflight_, wake_, waiting_ and the release of fd_
  int inflight_ = 0;
  int wake_[2] = {-1, -1};  // eventfds, made on the first wait in each direction
  bool waiting_[2] = {false, false};
};

// With on, a zero linger on the socket fd: closing it then resets the
// connection instead of ending the stream, and so does the system when the
// process dies. Off gives back the usual end. False, with errno, when the
// socket refuses it.
bool SetZeroLinger(int fd, bool on);

// A steady-clock time as the nanoseconds Socket's deadlines take.
inline int64_t ToNanos(base::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Close and the deadlines of a connection interface (Conn, PacketConn) kept
// by the Socket under it.
template <class Interface>
class SocketConnBase : public Interface {
 public:
  base::Status Close() override {
    sock_.Close();
    return base::Ok();
  }
  base::Status SetDeadline(base::MonoTime t) override {
    sock_.SetReadDeadline(ToNanos(t));
    sock_.SetWriteDeadline(ToNanos(t));
    return base::Ok();
  }
  base::Status SetReadDeadline(base::MonoTime t) override {
    sock_.SetReadDeadline(ToNanos(t));
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::MonoTime t) override {
    sock_.SetWriteDeadline(ToNanos(t));
    return base::Ok();
  }

 protected:
  explicit SocketConnBase(int fd) : sock_(fd) {}
  Socket sock_;
};

}  // namespace tarnwick::net
