// Request framing for the server: the request line, the header fields and a
// chunked body, parsed by Boost.Beast's request parser fed from the
// connection's own read buffer. Internal to the server's .cpp files; the
// Beast types stay inside server_parse.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/http/header.h"
#include "internal/http/request.h"

namespace tarnwick::http::srv {

class ConnReader;

// Why a request head could not be read, and so what the client is told.
struct ReadFailure {
  enum Kind { kNone, kNet, kTooLarge, kBad, kUnsupportedTE, kVersion } kind = kNone;
  std::string reason;  // kBad: added after "400 Bad Request: " when not empty
  base::Error err;     // kNet: what the connection said
};

// Chunk extensions a body may carry in all, so that a client cannot make the
// server read a mass of framing to deliver a few bytes of data.
inline constexpr size_t kMaxChunkExtensions = 4096;
// The longest chunk-size line and the largest trailer block are bounded by
// the header limit the parser was made with.

// One request's parser: ReadHead once, then ReadChunked for a chunked body.
// Not shared between threads.
class RequestParser {
 public:
  // headerLimit bounds the request line and header fields together (the
  // answer beyond it is 431), and a chunked body's trailer.
  explicit RequestParser(size_t headerLimit);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Reads the request line and header fields from in into req: method,
  // target and URL, protocol, header (Host moved to host), close and the
  // body's framing (contentLength, -1 for chunked).
  ReadFailure ReadHead(ConnReader& in, ServerRequest& req);

  // The next bytes of a chunked body into buf (at least one), or ErrEOF
  // after the last chunk and the trailer (added to trailer). Other errors:
  // ErrUnexpectedEOF when the connection ended early, the connection's own
  // errors, or the framing's fault ("malformed chunked encoding", ...).
  base::Result<size_t> ReadChunked(ConnReader& in, std::span<char> buf, Header* trailer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::http::srv
