// Mux: a yamux session (version 0) over one connection: many ordered byte
// streams, each with its own flow-control window, keep-alive pings and
// GoAway.
//
// Frames are a 12-byte header (version, type, flags, stream id, length, all
// big-endian) and, for data, the payload. The client side opens streams with
// odd ids, the server side with even ones; the tunnel's server side never
// opens any. A frame that breaks the protocol (unknown version or type, a
// stream id of the wrong side, a duplicate open, data beyond the window, a
// window that would overflow) ends the whole session after a GoAway with the
// protocol-error code. A repeated close of a stream is ignored.
//
// The session runs three threads of its own (reader, writer, timer); all of
// them end when the session ends and are joined by Close or the destructor.
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/net/conn.h"

namespace tarnwick::tunnel {

struct MuxConfig {
  // Opened streams that wait for AcceptStream; further ones are reset.
  int acceptBacklog = 256;
  bool enableKeepAlive = true;
  base::Duration keepAliveInterval = std::chrono::seconds(30);
  // Bound of every write on the connection, and of the wait for a ping's
  // answer.
  base::Duration connectionWriteTimeout = std::chrono::seconds(10);
  // The receive window of every stream; never below 256 KiB.
  uint32_t maxStreamWindowSize = 256 * 1024;
  // A stream closed here whose peer does not close within this is reset.
  base::Duration streamCloseTimeout = std::chrono::minutes(5);
  // A stream opened here that the peer does not acknowledge within this is
  // reset.
  base::Duration streamOpenTimeout = std::chrono::seconds(75);
  // Control frames (window updates, ping answers, resets) waiting to be
  // written; a peer that makes more while it does not read ends the session.
  size_t maxQueuedControlFrames = 4096;
};

// The window every stream starts with, fixed by the protocol.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;
// The largest data frame written here: one TLS record with its header.
inline constexpr uint32_t kMaxDataFrame = 16384 - 12;

inline const base::Error ErrSessionShutdown = base::NewError("tunnel: session shutdown");
inline const base::Error ErrStreamReset = base::NewError("tunnel: stream reset");
inline const base::Error ErrProtocol = base::NewError("tunnel: protocol error");
inline const base::Error ErrKeepAliveTimeout = base::NewError("tunnel: keep-alive timeout");
inline const base::Error ErrRemoteGoAway =
    base::NewError("tunnel: the peer is not accepting streams");

class Mux {
 public:
  // Takes conn and starts the session's threads; server: the side that
  // accepts the peer's odd-numbered streams. Fails (wrapping
  // base::ErrThreadStart, conn closed) when the system refuses a thread.
  [[nodiscard]] static base::Result<std::unique_ptr<Mux>> Server(std::unique_ptr<net::Conn> conn,
                                                                 MuxConfig cfg);
  [[nodiscard]] static base::Result<std::unique_ptr<Mux>> Client(std::unique_ptr<net::Conn> conn,
                                                                 MuxConfig cfg);
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // The next stream the peer opened, acknowledged on the way out. Fails
  // with an error that wraps ErrSessionShutdown once the session has ended.
  [[nodiscard]] base::Result<std::unique_ptr<net::Conn>> AcceptStream();
  // Opens a stream (the peer sees it at once; data may follow before its
  // acknowledgement).
  [[nodiscard]] base::Result<std::unique_ptr<net::Conn>> OpenStream();
  // Tells the peer that no further streams are accepted here.
  base::Status GoAway();
  // Ends the session: every stream fails, the connection is closed and the
  // session's threads are joined. Not from a thread of the session.
  base::Status Close();

  // Ends when the session has ended (Close, the peer, a failed write or
  // keep-alive, a protocol error).
  [[nodiscard]] const base::Context& Done() const;
  // Why the session ended; nil while it runs.
  [[nodiscard]] base::Error Err() const;
  // Streams currently known to the session (open or closing).
  [[nodiscard]] size_t NumStreams() const;
  [[nodiscard]] std::string LocalAddr() const;
  [[nodiscard]] std::string RemoteAddr() const;

  struct core;

 private:
  explicit Mux(std::shared_ptr<core> c);
  std::shared_ptr<core> core_;
};

}  // namespace tarnwick::tunnel
