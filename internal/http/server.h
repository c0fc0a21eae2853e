// Server: the HTTP/1.1 server, one thread per connection.
//
// Serve accepts connections from a listener and runs each on its own
// thread: the request is read through a buffered reader and framed by
// Boost.Beast's parser (at most maxHeaderBytes of request line and headers,
// plus Go's 4096 bytes of slack; beyond that the answer is "431 Request
// Header Fields Too Large"). Forms that two readers could frame differently
// are refused with 400 and the connection closed: bare LF line ends (in the
// head and in chunked framing), Transfer-Encoding beside Content-Length,
// differing lengths, folded lines, and more than 4 KiB of chunk extensions
// in one body ("chunked encoding contains too much non-data"). The
// handler runs with the body streaming from the connection (Content-Length
// or chunked; "100 Continue" is sent when the handler first reads a body the
// client announced with "Expect: 100-continue"), and the answer streams back
// (with a Content-Length when the handler's output is short or declared,
// chunked otherwise). Keep-alive and pipelined requests are served in order;
// a body read to its last byte is finished (ReadCloser::Finished) even when
// the handler never makes the read that reports its end, so the connection
// is kept.
// Connections that are TLS connections (net::TLSListener) complete their
// handshake on their own thread first.
//
// Admission: a connection holds one of the server's places only while a
// request is being read after its head arrived and handled. A connection in
// its TLS handshake, waiting for its first request head or idle between
// kept-alive requests holds none, so that clients which open connections and
// stay silent cost a thread and a descriptor each, never a place another
// client needs. Once the handler is done, what is left of its answer is in
// memory and is written without a place; an answer whose declared length
// is written at once is kept in memory for that (within a budget for the
// whole server), so that a client that does not read it holds no place. A
// request named by needsNoPlace is served at once, without a place. A
// request whose head arrived when every place is taken, or when its client
// (or its group, such as the device it is of, across all its addresses)
// already holds its share, waits for a place for a short time (placeWait),
// reading on meanwhile so that a client that hangs up is let go at once; a
// client has at most maxWaitingPerClient requests waiting, and one that
// waits too long or is one too many is answered "503 Service Unavailable"
// with Retry-After and its connection closed. A place that comes free goes
// to the waiting client that holds and waits for the fewest (the rules are
// in places.h), so that a new client goes before any client's next
// request. When every place is taken and a request waits that could take a
// place, the place holders that make no progress (blocked for a second on
// a body that brings nothing or an answer the client does not take, or at
// below minBodyRate) are closed to make room, the one whose transfer began
// first first.
//
// Bodies and answers: a body must keep a pace (bodyStallTimeout, minBodyRate
// over bodyRateWindow of waiting) or its read fails with ErrBodyTooSlow and
// the connection is closed; an answer must keep the same pace while it is
// written (within writeTimeout) or its write fails with ErrAnswerTooSlow. A
// body the handler left unread is dropped only as far as it has arrived
// already; when more is due, the answer carries "Connection: close", the
// place is given back, and what the client still sends is read for a moment
// before the connection is closed.
//
// Time-outs, as Go's http.Server: readHeaderTimeout bounds the request line
// and headers (from the first byte of the request), readTimeout the whole
// request with its body, writeTimeout the answer (from the end of the
// request headers), idleTimeout the wait for the next request on a kept
// connection (readTimeout when zero). Zero means no limit. A handler may move
// the deadlines of its own request with ResponseWriter::SetReadDeadline and
// SetWriteDeadline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log_limit.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/http/places.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/net/conn.h"
#include "internal/net/tls.h"

namespace tarnwick::http {

// What Serve returns once Shutdown or Close was called.
inline const base::Error ErrServerClosed = base::NewError("http: Server closed");
// A request body that made no progress, or too little, within its bounds.
inline const base::Error ErrBodyTooSlow = base::NewError("http: request body too slow");
// An answer whose client did not take it, or too slowly, within its bounds.
inline const base::Error ErrAnswerTooSlow = base::NewError("http: answer taken too slowly");

struct ServerOptions {
  base::Duration readHeaderTimeout{0};
  base::Duration readTimeout{0};
  base::Duration writeTimeout{0};
  base::Duration idleTimeout{0};
  // 0 means 1 MiB (Go's default).
  int64_t maxHeaderBytes = 0;
  // The server's own complaints, one line each without a line feed, worded
  // as Go's ("http: TLS handshake error from 1.2.3.4:5: EOF"). Unset: the
  // process logger at warn level.
  std::function<void(std::string_view line)> errorLog;
  // Used by ServeTLS.
  std::shared_ptr<const net::TLSConfig> tlsConfig;
  // The parent of every request's context; Background when unset.
  std::function<base::Context()> baseContext;

  // Admission (see above); 0 means no limit.
  // Requests served at once; one more waits for a place.
  int maxPlaces = 0;
  // Places one client holds at once; a request over its share waits.
  int maxPlacesPerClient = 0;
  // Names the group a request is of, for a share of the places that holds
  // across every client address (the device whose key its path carries);
  // "" for none. Called on the connection's thread once the head is read,
  // before the request asks for a place; unset: no groups.
  std::function<std::string(const ServerRequest&)> placeGroup;
  // Places the requests of one group hold at once; one more waits.
  int maxPlacesPerGroup = 0;
  // Connections one client keeps open in any state; one more is closed as
  // soon as it is accepted.
  int maxConnsPerClient = 0;
  // Connections open at once. A connection accepted at the cap closes the
  // one that has waited longest without a request (in its handshake, before
  // its first request or between requests), of the client that holds the
  // most such; when none is waiting that way, or when its own client holds
  // more than its part of the cap (the cap shared by the clients that hold
  // some), the new connection is closed instead. It bounds the connections'
  // threads as well: a new one waits a moment for the thread of the one
  // closed for it to end, and is closed when that does not come.
  int maxConns = 0;
  // Names the client a connection comes from, for the per-client limits
  // (an IPv4 address or IPv6 /64, or the address a relay reports); the host
  // of its remote address when unset. Called on the accepting thread.
  std::function<std::string(const net::Conn&)> clientKey;
  // Refuses a connection at accept, before it is counted or given a thread
  // (false: closed at once). Called on the accepting thread.
  std::function<bool(const net::Conn&)> acceptFilter;

  // Reading and writing at a pace (see above); 0 turns a bound off.
  // A body read that brings no byte, or an answer's write that the client
  // takes no byte of, for this long fails.
  base::Duration bodyStallTimeout{0};
  // A body whose reads bring fewer than minBodyRate bytes a second over
  // bodyRateWindow of waiting fails; so does an answer whose client takes
  // fewer.
  base::Duration bodyRateWindow{0};
  int64_t minBodyRate = 0;
  // How long a request waits for a place at most (the request's read
  // time-out bounds it as well).
  base::Duration placeWait{0};
  // Requests of one client that wait for a place at once.
  int maxWaitingPerClient = 0;
  // Names the requests that are served without a place, at once on their
  // connection's own thread (a health check that must not wait behind
  // other requests). Called on the connection's thread once the head is
  // read; unset: every request takes a place.
  std::function<bool(const ServerRequest&)> needsNoPlace;
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the server and waits for every connection thread and Serve call.
  // Handlers still running must return (their context has ended and their
  // connection is closed).
  ~Server();

  // Serves ln until Shutdown or Close (then ErrServerClosed) or until Accept
  // fails with the listener closed by someone else (that error). Other
  // Accept failures are logged ("http: Accept error; retrying", warn level,
  // on the process logger whatever errorLog is) and retried after a pause
  // (5 ms doubling to 1 s). A connection whose thread cannot be started is
  // closed and logged the same way ("http: no thread for a connection;
  // closed it"); serving goes on. A connection over the connection limits
  // (maxConnsPerClient, maxConns) is closed at once. May be called for
  // several listeners at once, from several threads; the limits and places
  // are the server's, shared by all of them.
  base::Status Serve(std::shared_ptr<net::Listener> ln);
  // Serve over a TLS layer with options().tlsConfig.
  base::Status ServeTLS(std::shared_ptr<net::Listener> ln);

  // Graceful stop: closes the listeners, then closes connections as they
  // become idle (and those that never sent a request within 5 s) until none
  // is left (returns Ok) or ctx ends (returns ctx.Err(); the remaining
  // connections stay open: call Close). Requests in flight finish; their
  // answers carry "Connection: close".
  base::Status Shutdown(const base::Context& ctx);
  // Immediate stop: closes the listeners and every connection and ends every
  // request's context. Does not wait for handlers.
  base::Status Close();

  [[nodiscard]] const ServerOptions& options() const { return opts_; }

  // Connections open now (any state), for tests and diagnostics.
  [[nodiscard]] size_t OpenConns();
  // Places held now, for tests and diagnostics.
  [[nodiscard]] int PlacesInUse();

  struct ConnTrack;

 private:
  friend class ServerConnRunner;
  void logf(std::string_view line) const;
  void untrack(const std::shared_ptr<ConnTrack>& t);
  // Counts a freshly accepted connection in, making room or refusing it by
  // the connection limits; false when it must be closed. REQUIRES: mu_ held.
  bool admitLocked(const std::shared_ptr<ConnTrack>& t);
  // Forgets a connection (once, however often called). REQUIRES: mu_ held.
  void forgetLocked(const std::shared_ptr<ConnTrack>& t);
  // Logs a holder closed to make room for a waiting request.
  // REQUIRES: mu_ held.
  void logShed(const ConnTrack& victim, bool writing);
  static Places::Limits placeLimits(const ServerOptions& o);
  // Gives back what a flood of connections left (their threads' stacks,
  // the allocator's free pages) once the connections have gone. Called
  // without mu_.
  void trimAfterFlood();
  // Asks for a trim a moment from now, when memory was given back while
  // connections stay open (a large head's buffer); a thread started for
  // that does the trims until the server stops. Called without mu_.
  void trimSoon();
  void trimLoop();
  // A connection's thread has ended (or was never started). Called without
  // mu_.
  void threadEnded();
  // Gives t's place back (if it holds one) and wakes the requests granted
  // a place by it. Called without mu_.
  void givePlace(const std::shared_ptr<ConnTrack>& t);
  [[nodiscard]] std::string clientKey(const net::Conn& c) const;
  [[nodiscard]] bool shuttingDown() const { return inShutdown_.load(std::memory_order_acquire); }
  bool closeIdleConns();

  const Handler handler_;
  const ServerOptions opts_;

  std::atomic<bool> inShutdown_{false};
  // guards listeners_, conns_, serving_, closed_, clientConns_, places_,
  // connThreads_, peakConns_, trimDue_ and trimmerRunning_
  std::mutex mu_;
  std::condition_variable cv_;  // signalled when a connection or a Serve call ends
  std::set<std::shared_ptr<net::Listener>> listeners_;
  std::set<std::shared_ptr<ConnTrack>> conns_;
  int serving_ = 0;
  bool closed_ = false;                               // Close ran
  std::unordered_map<std::string, int> clientConns_;  // open connections by client
  Places places_;
  // Connection threads started and not yet ended: a connection closed at
  // the cap is forgotten at once, its thread a moment later.
  size_t connThreads_ = 0;
  // Bytes of whole answers waiting in memory for their clients.
  std::atomic<int64_t> heldWhole_{0};
  size_t peakConns_ = 0;         // most connections open since memory was last trimmed
  base::MonoTime trimDue_{};     // when trimSoon's trim is due; zero: none is
  bool trimmerRunning_ = false;  // trimLoop runs
  base::ThreadGroup threads_;
  // Warnings that come in bursts, each at most once a minute.
  base::log::LogLimiter noThreadLog_, acceptLog_, capLog_, slowLog_, slowAnswerLog_, busyLog_;
};

}  // namespace tarnwick::http
