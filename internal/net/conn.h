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

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace tarnwick::net {

inline constexpr base::MonoTime kNoDeadline{};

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
