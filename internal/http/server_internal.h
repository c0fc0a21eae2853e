// The server's inner parts: the buffered connection reader, request bodies
// and the response writer. Internal to the server's .cpp files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/header.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/http/server.h"
#include "internal/http/server_parse.h"
#include "internal/net/conn.h"

namespace tarnwick::http {

// What the server knows of one connection; state, since and cancelRequest
// are guarded by the server's mu_, and so is its standing with the places
// (the Seat), but for the progress of its transfers, which its own thread
// writes and others read to find the holders that make no progress.
struct Server::ConnTrack : Places::Seat {
  // kNew: in its handshake or before its first request head; kWaiting: a
  // request head arrived and waits for a place; kActive: the request holds a
  // place, or needs none; kIdle: between requests.
  enum State { kNew, kWaiting, kActive, kIdle };
  std::shared_ptr<net::Conn> conn;
  State state = kNew;
  base::MonoTime since = std::chrono::steady_clock::now();
  base::CancelFunc cancelRequest;
  bool counted = false;  // counted in the server's connections
  // Wakes its thread while its request waits for a place.
  std::condition_variable placeCv;
};

namespace srv {

// The pace a request body must keep: while the body is read, no byte may
// take longer than the stall time to arrive (within the request's own read
// deadline), and the bytes must come at minRate at least, measured over the
// time the reads waited, a window at a time. Bytes count when they arrive
// on the connection (net::Conn::Received), not when a read hands them over,
// so TLS and a relay's streams keep the same pace as plain TCP. The
// progress is published for the shedding of slow requests.
struct BodyPace {
  base::Duration stall{0};
  base::Duration window{0};
  int64_t minRate = 0;
  // The request's read deadline, as the handler last set it.
  base::MonoTime outer{};
  Places::Progress* progress = nullptr;
  // Called before a read when nothing has arrived on the connection, so
  // that the read would wait for the client ("100 Continue"): what came
  // with the head, framing included, is read first. Its result says
  // whether it is to be called again.
  std::function<base::Result<bool>()> beforeWait;

  // One read from c under these rules; ErrBodyTooSlow when they cut it.
  base::Result<size_t> Read(net::Conn& c, std::span<char> dst);
  // The body is over (its end, a failure or the request's end).
  void End();

 private:
  bool started_ = false;
  bool waited_ = false;  // beforeWait asked not to be called again
  base::Duration windowWaited_{0};
  int64_t windowRead_ = 0;   // bytes the reads returned in this window
  int64_t windowWire_ = -1;  // the connection's arrived bytes when the window began
};

// The pace an answer must keep, as a body does: each write to the
// connection is bounded by the stall time (and the answer's own write
// deadline), and the client must take the bytes at minRate at least,
// measured over the time the writes waited, a window at a time. Large
// writes go out in slices, so that a client that stops taking bytes is
// seen within a slice. The progress is published for the shedding of
// answers that are not taken.
struct AnswerPace {
  base::Duration stall{0};
  base::Duration window{0};
  int64_t minRate = 0;
  // The answer's write deadline, as the handler last set it.
  base::MonoTime outer = net::kNoDeadline;
  Places::Progress* progress = nullptr;

  // Writes all of data under these rules; ErrAnswerTooSlow when they cut
  // it.
  base::Status Write(net::Conn& c, std::string_view data);
  // The answer is over.
  void End();

 private:
  static constexpr size_t kSlice = 8192;
  base::Duration windowWaited_{0};
  int64_t windowBytes_ = 0;
};

// Reads a connection through one buffer, so that headers are parsed in place
// and pipelined requests wait in the buffer for their turn.
class ConnReader {
 public:
  explicit ConnReader(net::Conn& c) : c_(c), buf_(kInitial) {}

  [[nodiscard]] std::string_view Buffered() const {
    return std::string_view(buf_.data() + r_, w_ - r_);
  }
  void Consume(size_t n) {
    r_ += n;
    if (r_ == w_) r_ = w_ = 0;
  }
  // How many bytes can be read without waiting: those in the buffer and
  // those the connection holds (decrypted TLS records).
  [[nodiscard]] size_t Available() const { return (w_ - r_) + c_.Buffered(); }
  // Reads once more from the connection, letting the buffered bytes grow to
  // at most max; returns how many arrived (0 when max bytes are buffered).
  base::Result<size_t> Fill(size_t max);
  // Buffered bytes first; a large read on an empty buffer goes straight to
  // the connection.
  base::Result<size_t> Read(std::span<char> dst);
  [[nodiscard]] net::Conn& conn() { return c_; }
  // Gives back a buffer that a large head or body grew, once it is empty;
  // whether it did.
  bool Shrink() {
    if (r_ != w_ || buf_.size() <= kKeep) return false;
    std::vector<char>(kInitial).swap(buf_);
    return true;
  }
  // While set, every read from the connection keeps the pace's rules.
  void SetPace(BodyPace* p) { pace_ = p; }

 private:
  static constexpr size_t kInitial = 4096;
  static constexpr size_t kKeep = 64 << 10;
  base::Result<size_t> readConn(std::span<char> dst) {
    return pace_ ? pace_->Read(c_, dst) : c_.Read(dst);
  }
  net::Conn& c_;
  BodyPace* pace_ = nullptr;
  std::vector<char> buf_;
  size_t r_ = 0, w_ = 0;
};

// A request body read from the connection: a fixed length, or chunked
// framing read through the request's parser.
class Body final : public ReadCloser {
 public:
  enum class Kind { kLength, kChunked };
  // A body of length bytes.
  Body(ConnReader& in, int64_t length) : in_(&in), kind_(Kind::kLength), left_(length) {}
  // A chunked body; its trailer goes to trailer.
  Body(ConnReader& in, std::unique_ptr<RequestParser> chunked, Header* trailer)
      : in_(&in),
        kind_(Kind::kChunked),
        left_(-1),
        chunked_(std::move(chunked)),
        trailer_(trailer) {}

  base::Result<size_t> Read(std::span<char> buf) override;
  // Further reads fail; what is left stays on the connection.
  base::Status Close() override;
  // The last byte has been read: a fixed-length body with nothing left, or a
  // chunked one whose last chunk and trailer have been read.
  [[nodiscard]] bool Finished() const override { return eof_; }

  // Called once when a read fails for any reason but the end of the body.
  std::function<void(const base::Error&)> onFailure;

  [[nodiscard]] bool SawEOF() const { return eof_; }
  [[nodiscard]] bool Failed() const { return static_cast<bool>(err_) && !eof_; }
  [[nodiscard]] bool Closed() const { return closed_; }
  [[nodiscard]] bool Started() const { return started_; }
  // Every byte of a fixed-length body has arrived already, so reading it
  // waits for nothing (false for chunked).
  [[nodiscard]] bool Arrived() const {
    return in_ && kind_ == Kind::kLength && left_ >= 0 &&
           (static_cast<int64_t>(in_->Buffered().size()) >= left_ ||
            static_cast<int64_t>(in_->Available()) >= left_);
  }
  // Whether more of the body arrives on the connection within limit.
  [[nodiscard]] bool Coming(base::Duration limit) {
    return in_ && !closed_ && !err_ && in_->conn().WaitReadable(limit);
  }
  // Bytes of a fixed-length body still unread; -1 for chunked.
  [[nodiscard]] int64_t Unread() const { return kind_ == Kind::kLength ? left_ : -1; }
  // Reads and drops up to n bytes: true when the end was reached.
  base::Result<bool> Discard(int64_t n);
  // Reads and drops what has arrived already, up to n bytes, waiting at most
  // wait for the network (none by default): true when that was the end of
  // the body. A body left unfinished fails further reads.
  bool DiscardArrived(int64_t n, base::Duration wait = base::Duration::zero());
  // How long the rest of a small unread body is waited for once the answer
  // is out and the place given back.
  static constexpr base::Duration kPromptBody = std::chrono::seconds(1);
  // A body left unread by the handler is dropped up to this much, so that
  // the connection can be kept; Go's maxPostHandlerReadBytes.
  static constexpr int64_t kMaxUnread = 256 << 10;
  // The pace rules of this body's reads.
  BodyPace pace;
  // Ends the body's use of the connection (the request is over).
  void Detach() {
    in_ = nullptr;
    closed_ = true;
    pace.End();
  }

 private:
  base::Error fail(base::Error err);

  ConnReader* in_;
  const Kind kind_;
  int64_t left_;  // bytes of a fixed-length body still to come
  std::unique_ptr<RequestParser> chunked_;
  Header* trailer_ = nullptr;
  bool started_ = false;
  bool eof_ = false;
  bool closed_ = false;
  base::Error err_;
};

// The writer handed to a handler; also the per-request bookkeeping the
// connection loop reads afterwards.
class Response final : public ResponseWriter {
 public:
  struct Env {
    net::Conn* conn;
    std::string* wbuf;  // the connection's output buffer
    const ServerOptions* opts;
    std::function<bool()> shuttingDown;
    std::function<void(std::string_view)> logf;
    AnswerPace* pace = nullptr;  // the rules of this answer's writes; none when null
    // Bytes of whole answers held in memory by every connection of the
    // server, and how many may be: a whole answer within that is kept until
    // the handler is done, to be written without a place.
    std::atomic<int64_t>* heldWhole = nullptr;
    int64_t heldWholeLimit = 0;
  };
  Response(Env env, ServerRequest& req, std::shared_ptr<Body> body);
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Header& Headers() override { return header_; }
  void WriteHeader(int code) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  base::Status SetReadDeadline(base::MonoTime t) override;
  base::Status SetWriteDeadline(base::MonoTime t) override;
  void RequestTooLarge() override;

  // "100 Continue", once, if nothing else was written yet and the client is
  // not sending already; called when the handler reads past what arrived.
  base::Status WriteContinue();
  // Whether "100 Continue" may still be sent.
  [[nodiscard]] bool MayContinue() const {
    return canContinue_ && !wroteContinue_ && !wroteHeader_ && !writeErr_;
  }
  // Sends what is left once the handler has returned.
  void Finish();
  // 417 for an expectation other than 100-continue.
  void SendExpectationFailed();

  [[nodiscard]] bool CloseAfterReply() const { return closeAfterReply_; }
  // The rest of a small body the handler left unread is still on its way:
  // it is read once the answer is out, without a place.
  [[nodiscard]] bool DrainAfterReply() const { return drainAfterReply_; }
  [[nodiscard]] bool Broken() const { return static_cast<bool>(writeErr_); }
  [[nodiscard]] const base::Error& WriteError() const { return writeErr_; }
  [[nodiscard]] bool Committed() const { return committed_; }
  // The client announced its body with "Expect: 100-continue".
  void MarkCanContinue() { canContinue_ = expectsContinue_ = true; }

 private:
  base::Status commit(bool final);
  base::Status writeBody(std::string_view data);
  base::Status flushBuf();
  base::Status writeConn(std::string_view data);
  // Whether data, the last of a declared length, may wait in memory.
  bool holdWhole(size_t n);
  base::Status fail(base::Error err);
  [[nodiscard]] bool bodyAllowed() const;

  Env env_;
  ServerRequest& req_;
  std::shared_ptr<Body> body_;  // null when the request has none
  Header header_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool handlerDone_ = false;
  bool chunking_ = false;
  bool closeAfterReply_ = false;
  bool drainAfterReply_ = false;
  bool canContinue_ = false;  // "100 Continue" may still be sent
  bool expectsContinue_ = false;
  bool wroteContinue_ = false;
  bool isHead_ = false;
  int64_t contentLength_ = -1;  // declared by the handler
  int64_t written_ = 0;
  std::string pending_;      // body bytes held back before the header is sent
  int64_t heldCounted_ = 0;  // of those, counted in env_.heldWhole
  base::Error writeErr_;
};

}  // namespace srv
}  // namespace tarnwick::http
