// Conn and Listener: the stream connections every network package speaks.
//
// I/O is blocking, one thread per connection. Deadlines are absolute
// monotonic instants; kNoDeadline (the zero instant) means none. A deadline
// that passes makes the pending and every later Read or Write fail with an
// error that wraps base::ErrTimeout until a new deadline is set. Changing a
// deadline or calling Close from another thread takes effect on an operation
// that is already blocked. Read and Write may run at the same time on two
// threads; two concurrent Reads (or Writes) are not allowed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace tarnwick::net {

inline constexpr base::MonoTime kNoDeadline{};

// What has come in from the network on a connection so far: the bytes of
// the connection's own stream (a TLS connection's plaintext, a multiplexed
// stream's payload), never its framing, counted as they arrive. A TLS
// record or a multiplexer's frame is handed to Read whole, but its bytes
// arrive a segment at a time, and a pace measured by whole records calls an
// honest slow sender stalled; a pace measured by the framing lets a sender
// of tiny records carry a trickle.
struct Inflow {
  int64_t bytes = -1;  // -1: this connection does not count them
  int64_t lastNs = 0;  // steady-clock nanoseconds of the latest arrival; 0: none yet
  [[nodiscard]] bool Counted() const { return bytes >= 0; }
};

// The counter behind Inflow: bumped by the one thread that takes bytes from
// the network, read by any thread.
class InflowCounter {
 public:
  void Add(size_t n) {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    last_.store(now, std::memory_order_relaxed);
    bytes_.fetch_add(static_cast<int64_t>(n), std::memory_order_release);
  }
  [[nodiscard]] Inflow Get() const {
    Inflow in;
    in.bytes = bytes_.load(std::memory_order_acquire);
    in.lastNs = last_.load(std::memory_order_relaxed);
    return in;
  }

 private:
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> last_{0};
};

class Conn : public base::io::Reader, public base::io::Writer, public base::io::Closer {
 public:
  ~Conn() override = default;

  // Reads at least one byte; ErrEOF when the peer closed its side.
  [[nodiscard]] base::Result<size_t> Read(std::span<char> buf) override = 0;
  // Writes all of data or fails.
  [[nodiscard]] base::Status Write(std::string_view data) override = 0;
  // Closes the connection and unblocks any Read or Write in progress; those
  // and later calls fail with an error that wraps base::ErrClosed. Safe to
  // call more than once and from any thread.
  base::Status Close() override = 0;

  // Both deadlines at once.
  virtual base::Status SetDeadline(base::MonoTime t) = 0;
  virtual base::Status SetReadDeadline(base::MonoTime t) = 0;
  virtual base::Status SetWriteDeadline(base::MonoTime t) = 0;

  // How many bytes the next Read can return without waiting for the
  // network: data the connection holds already (decrypted, for TLS). 0 when
  // none or unknown. Called by the reading thread, between Reads.
  [[nodiscard]] virtual size_t Buffered() { return 0; }
  // Waits at most limit (short: it is not woken by Close or a deadline) for
  // bytes to read; whether some are here, buffered or arrived. A connection
  // that cannot wait answers at once. Called by the reading thread, between
  // Reads.
  [[nodiscard]] virtual bool WaitReadable(base::Duration limit) {
    (void)limit;
    return Buffered() > 0;
  }

  // The bytes that have arrived so far (see Inflow); not counted unless the
  // connection says otherwise. Safe to call from any thread, also while a
  // Read blocks.
  [[nodiscard]] virtual Inflow Received() const { return {}; }

  // "host:port" texts ("127.0.0.1:8631", "[::1]:443").
  [[nodiscard]] virtual std::string LocalAddr() const = 0;
  [[nodiscard]] virtual std::string RemoteAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. After Close, fails with an error that
  // wraps base::ErrClosed.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;
  // Stops listening and unblocks a pending Accept. Safe to call more than
  // once and from any thread.
  virtual base::Status Close() = 0;
  // The local address, "host:port" (the real port when 0 was asked for).
  [[nodiscard]] virtual std::string Addr() const = 0;
};

// Whether err is (or wraps) an I/O deadline expiry.
[[nodiscard]] inline bool IsTimeout(const base::Error& err) {
  return base::Is(err, base::ErrTimeout);
}

}  // namespace tarnwick::net
