// TCP connections and listeners.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace tarnwick::net {

// Listens on a TCP address: "host:port", ":port" (every interface, IPv4 and
// IPv6), "0.0.0.0:port" (every IPv4 interface), "[::]:port" (every IPv6
// interface and, where the system allows it, IPv4 too), "127.0.0.1:0" (a free
// port). A host name is resolved and its first address used. The socket has
// SO_REUSEADDR, so a restarted server can listen again at once while old
// connections linger. Errors read "listen tcp :8631: address already in use".
[[nodiscard]] base::Result<std::unique_ptr<Listener>> Listen(std::string_view addr);

// Opens a TCP connection to "host:port". A host name is resolved and each
// address tried in turn. The context bounds the whole attempt: its end, or
// its deadline, unblocks the connect. Errors read "dial tcp 127.0.0.1:9:
// connection refused" and keep the identity of the cause (ErrConnRefused,
// ErrTimeout, ErrCanceled, ErrDeadlineExceeded).
[[nodiscard]] base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx,
                                                       std::string_view addr);

// Takes over fd, a connected TCP socket (made non-blocking here), for
// connections set up by other means: a socket bound to a chosen local
// address, or one handed over by a service manager.
[[nodiscard]] std::unique_ptr<Conn> NewTCPConn(int fd);

// A connected pair of in-process TCP-like connections over a socketpair,
// for tests of code that speaks over a Conn.
[[nodiscard]] base::Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> Pipe();

// Half-closes the sending side of a TCP connection made by this file (the
// peer reads EOF; this side can still read). Other connections: an error.
base::Status CloseWrite(Conn& c);

// With on, closing the TCP connection under c (made by this file, or a TLS
// connection over one) resets it instead of ending the stream, and so does
// the system when the process dies: the peer learns that what it got was
// cut, not whole. Off gives back the usual end. Other connections: an error.
base::Status SetResetOnClose(Conn& c, bool on);

// Holds what the TCP connection under c keeps unsent to at most bytes
// (TCP_NOTSENT_LOWAT): a writer waits rather than queue more, so that little
// is on its way that cannot be taken back. Other connections: an error.
base::Status SetUnsentLimit(Conn& c, int bytes);

}  // namespace tarnwick::net
