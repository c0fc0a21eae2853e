// The server's side of the relay tunnel: one TLS connection to the relay
// service, introduced with the access token ("TW1 HELLO <token>\n"), answered
// with the relay name assigned to this server ("OK <slug>\n") or a refusal,
// and then a yamux session (this side the server) in which the relay opens
// one stream per client connection it accepted. Every stream starts with a
// header that carries the client's address ("TW1\n", a length byte, the
// address text) and then carries the client's bytes unchanged (a TLS session
// that runs end to end to this server).
//
// Session::Listener hands the streams out as ordinary connections whose
// RemoteAddr is the client's address from the header, so the lockout and
// the logs see the phone, not the relay. Nothing here redials; the relay
// runner does.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/net/conn.h"
#include "internal/net/tls.h"
#include "internal/tunnel/mux.h"

namespace tarnwick::tunnel {

inline const base::Error ErrBadHeader = base::NewError("tunnel: bad stream header");
inline const base::Error ErrLineTooLong = base::NewError("tunnel: line too long");
inline const base::Error ErrRefused = base::NewError("tunnel: relay refused");
inline const base::Error ErrSlugInUse =
    base::NewError("tunnel: the slug is in use by another server");

// Limits of the exchange.
inline constexpr size_t kMaxTokenLen = 4096;
inline constexpr size_t kMaxReplyLen = 512;
inline constexpr size_t kMaxSlugLen = 63;
inline constexpr size_t kMaxAddrLen = 64;
// Streams between acceptance and hand-over to Accept.
inline constexpr int kMaxPendingStreams = 256;
inline constexpr base::Duration kSetupTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kHeaderTimeout = std::chrono::seconds(10);

// The multiplexer's settings on this side: backlog 256, a ping every 15 s,
// writes bounded by 10 s, a 256 KiB window, 5 minutes for a close, 75 s for
// an open.
[[nodiscard]] MuxConfig yamuxConfig();

// The relay's texts made safe for an error: invalid UTF-8 bytes and every
// character outside blank to '~' become '?', at most 200 characters.
[[nodiscard]] std::string sanitize(std::string_view s);
// Reads one line a byte at a time (never past its line feed), without the
// line feed; ErrLineTooLong when more than limit bytes come before it.
[[nodiscard]] base::Result<std::string> readLine(base::io::Reader& r, size_t limit);
// A relay name: 1 to 63 bytes, each from '!' to '~'.
[[nodiscard]] bool validSlugish(std::string_view s);
// A numeric IPv4 "a.b.c.d:port" or IPv6 "[v6]:port" of 1 to 64 bytes;
// failures wrap ErrBadHeader.
[[nodiscard]] base::Status validAddr(std::string_view s);
// Reads a stream header and returns the client's address.
[[nodiscard]] base::Result<std::string> ReadHeader(base::io::Reader& r);
// Writes the hello, reads and judges the reply; the slug on success. ctx
// bounds the whole exchange (its end makes a pending read fail at once).
[[nodiscard]] base::Result<std::string> clientHandshake(const base::Context& ctx, net::Conn& conn,
                                                        std::string_view token);

class listener;

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The relay name the relay assigned.
  [[nodiscard]] const std::string& Slug() const { return slug_; }
  // The streams as connections; closing it closes the whole session.
  [[nodiscard]] std::shared_ptr<net::Listener> Listener() const;
  // Ends when the multiplexer session has ended (either side, or failed).
  [[nodiscard]] const base::Context& Done() const;
  // Closes the session with every stream and the TLS connection.
  base::Status Close();
  // Why the session ended; nil while it runs.
  [[nodiscard]] base::Error Err() const;
  // For tests: streams the multiplexer knows.
  [[nodiscard]] size_t NumStreams() const;

  // Made by Dial (and newSession, over any established connection).
  Session(std::string slug, std::shared_ptr<Mux> mux, std::shared_ptr<listener> ln);

 private:
  const std::string slug_;
  const std::shared_ptr<Mux> mux_;
  const std::shared_ptr<listener> ln_;
};

// Dials the relay over TLS (a copy of tlsConfig), says hello with token and
// starts the session. Errors: "tunnel: nil TLS config", "tunnel: invalid
// token" (nothing sent), "tunnel: dial %s: %w", "tunnel: send hello: %w",
// "tunnel: read hello reply: %w", "tunnel: relay sent bad slug %q",
// ErrRefused (wrapping ErrSlugInUse for "ERR slug_in_use"), "tunnel:
// unexpected hello reply %q", or the set-up context's own error when the
// 10 seconds end or ctx ends first.
[[nodiscard]] base::Result<std::unique_ptr<Session>> Dial(
    const base::Context& ctx, std::string_view endpoint, std::string_view token,
    std::shared_ptr<const net::TLSConfig> tlsConfig);

// Dial with its two time limits.
[[nodiscard]] base::Result<std::unique_ptr<Session>> dial(
    const base::Context& ctx, std::string_view endpoint, std::string_view token,
    std::shared_ptr<const net::TLSConfig> tlsConfig, base::Duration setup, base::Duration header);

// The hello exchange and the session over an established connection (the
// part of dial after the TLS handshake); for dial and tests.
[[nodiscard]] base::Result<std::unique_ptr<Session>> newSession(
    const base::Context& ctx, std::unique_ptr<net::Conn> conn, std::string_view token,
    base::Duration setup, base::Duration header, MuxConfig cfg);

}  // namespace tarnwick::tunnel
