// The server's response writer: header decisions as Go's chunkWriter makes
// them, and a body buffered into as few writes as the handler allows.
#include <charconv>
#include <limits>
#include <mutex>

#include "internal/base/text.h"
#include "internal/http/serve_content.h"
#include "internal/http/server_internal.h"

namespace tarnwick::http::srv {
namespace {

// Output held back before the header goes out, so that a short answer can
// carry its length; Go's bufferBeforeChunkingSize.
constexpr size_t kBeforeChunking = 2048;
// Output flushed to the connection once this much has gathered.
constexpr size_t kWriteBuffer = 4096;
// A body write that fits with what is gathered in this much goes out with
// it: one TLS record (16 KiB of plaintext at most) and one send for a
// head and its body, instead of one for each.
constexpr size_t kOneRecord = 16384;
// How long a body announced with "Expect: 100-continue" is looked for
// before the go-ahead is sent.
constexpr auto kContinueGrace = std::chrono::milliseconds(1);

int64_t Nanos(base::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  if (code == 204 || code == 304) return false;
  return true;
}

std::optional<int64_t> ParseLength(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

void AppendStatusLine(std::string& out, bool is11, int code) {
  out += is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(code);
  std::string_view text = StatusText(code);
  out.push_back(' ');
  if (text.empty())
    out += "status code " + std::to_string(code);
  else
    out += text;
  out += "\r\n";
}

// Appends the Date header's value for now. Every answer carries one and
// they differ only once a second, so the text is formatted once a second
// and shared by every connection.
void AppendDateNow(std::string& out) {
  static std::mutex mu;                                         // guards the two below
  static int64_t second = std::numeric_limits<int64_t>::min();  // when text was made
  static std::string text;
  int64_t now = base::ToUnix(base::Now());
  std::lock_guard lock(mu);
  if (now != second) {
    text = FormatHTTPTime(base::FromUnix(now));
    second = now;
  }
  out += text;
}

void AppendHex(std::string& out, size_t n) {
  char buf[20];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  (void)ec;
  out.append(buf, p);
}

}  // namespace

base::Status AnswerPace::Write(net::Conn& c, std::string_view data) {
  bool paced = stall > base::Duration::zero() || (window > base::Duration::zero() && minRate > 0);
  if (!paced) return c.Write(data);
  while (!data.empty()) {
    std::string_view slice = data.substr(0, kSlice);
    base::MonoTime now = std::chrono::steady_clock::now();
    base::MonoTime deadline = outer;
    bool stallFirst = false;
    if (stall > base::Duration::zero() &&
        (deadline == net::kNoDeadline || now + stall < deadline)) {
      deadline = now + stall;
      stallFirst = true;
    }
    (void)c.SetWriteDeadline(deadline);
    if (progress) progress->Blocked(Nanos(now));
    auto st = c.Write(slice);
    base::MonoTime end = std::chrono::steady_clock::now();
    base::Duration waited = end - now;
    if (progress) progress->Moved(Nanos(end), st ? static_cast<int64_t>(slice.size()) : 0);
    if (!st) {
      (void)c.SetWriteDeadline(outer);
      // The stall bound ended the write, not the answer's own deadline.
      if (stallFirst && net::IsTimeout(st.error())) return base::Fail(ErrAnswerTooSlow);
      return st;
    }
    data.remove_prefix(slice.size());
    if (window > base::Duration::zero() && minRate > 0) {
      windowWaited_ += waited;
      windowBytes_ += static_cast<int64_t>(slice.size());
      if (windowWaited_ >= window) {
        double secs = std::chrono::duration<double>(windowWaited_).count();
        if (static_cast<double>(windowBytes_) < static_cast<double>(minRate) * secs) {
          (void)c.SetWriteDeadline(outer);
          return base::Fail(ErrAnswerTooSlow);
        }
        windowWaited_ = base::Duration::zero();
        windowBytes_ = 0;
      }
    }
  }
  (void)c.SetWriteDeadline(outer);
  return base::Ok();
}

void AnswerPace::End() {
  if (!progress) return;
  progress->End();
  progress = nullptr;
}

Response::Response(Env env, ServerRequest& req, std::shared_ptr<Body> body)
    : env_(std::move(env)), req_(req), body_(std::move(body)), isHead_(req.method == "HEAD") {}

Response::~Response() {
  if (heldCounted_ > 0) env_.heldWhole->fetch_sub(heldCounted_);
}

base::Status Response::writeConn(std::string_view data) {
  return env_.pace ? env_.pace->Write(*env_.conn, data) : env_.conn->Write(data);
}

bool Response::holdWhole(size_t n) {
  // Only the last bytes of a declared length make a whole answer: nothing
  // more can follow them.
  if (!env_.heldWhole || contentLength_ == -1 || written_ != contentLength_ || isHead_)
    return false;
  auto add = static_cast<int64_t>(n);
  if (env_.heldWhole->fetch_add(add) + add > env_.heldWholeLimit) {
    env_.heldWhole->fetch_sub(add);
    return false;
  }
  heldCounted_ += add;
  return true;
}

bool Response::bodyAllowed() const { return BodyAllowedForStatus(status_ ? status_ : 200); }

base::Status Response::fail(base::Error err) {
  if (!writeErr_) writeErr_ = err;
  closeAfterReply_ = true;
  return base::Fail(writeErr_);
}

base::Status Response::flushBuf() {
  if (writeErr_) return base::Fail(writeErr_);
  if (env_.wbuf->empty()) return base::Ok();
  auto st = writeConn(*env_.wbuf);
  env_.wbuf->clear();
  if (!st) return fail(st.error());
  return base::Ok();
}

void Response::WriteHeader(int code) {
  if (wroteHeader_) {
    env_.logf("http: superfluous response.WriteHeader call");
    return;
  }
  if (code < 100 || code > 999) {
    env_.logf("http: invalid WriteHeader code " + std::to_string(code));
    code = 500;
  }
  if (code >= 100 && code <= 199 && code != 101) {
    // An informational answer goes out at once; the real one follows.
    if (committed_ || writeErr_) return;
    std::string& out = *env_.wbuf;
    AppendStatusLine(out, true, code);
    header_.Write(out);
    out += "\r\n";
    if (code == 100) wroteContinue_ = true;
    (void)flushBuf();
    return;
  }
  wroteHeader_ = true;
  status_ = code;
  canContinue_ = false;
  if (header_.Has("Content-Length")) {
    if (auto n = ParseLength(header_.Get("Content-Length")))
      contentLength_ = *n;
    else
      header_.Del("Content-Length");
  }
}

base::Status Response::WriteContinue() {
  if (!canContinue_ || wroteContinue_ || wroteHeader_ || writeErr_) return base::Ok();
  // Called when the handler has read all that arrived and wants more. A
  // client that sends its body without waiting needs no go-ahead (RFC 9110
  // lets a server leave it out once the content has begun to come): a short
  // look for its bytes spares both sides the interim record, and is made
  // again at the next read that finds nothing. What came with the head says
  // nothing of what the client does next: libcups sends the IPP attributes
  // with it, then waits up to a second for the go-ahead before the document.
  if (body_ && body_->Coming(kContinueGrace)) return base::Ok();
  wroteContinue_ = true;
  env_.wbuf->append("HTTP/1.1 100 Continue\r\n\r\n");
  return flushBuf();
}

void Response::SendExpectationFailed() {
  header_.Set("Connection", "close");
  header_.Set("Content-Length", "0");
  closeAfterReply_ = true;
  WriteHeader(417);
  Finish();
}

void Response::RequestTooLarge() {
  closeAfterReply_ = true;
  if (!wroteHeader_) header_.Set("Connection", "close");
}

base::Status Response::commit(bool final) {
  committed_ = true;
  int code = status_;
  bool allowed = BodyAllowedForStatus(code);

  // A body the handler left unread: drop what has arrived of it so the
  // connection can be kept. Waiting for the rest would hold the place for
  // as long as the client likes to send nothing: when more is due, the
  // connection ends after the answer instead (the place is given back
  // before what still comes is read and dropped).
  if (body_ && req_.contentLength != 0 && !closeAfterReply_) {
    if (expectsContinue_ && !wroteContinue_ && !body_->SawEOF()) {
      // The client was never told to send a body it offered with
      // "Expect: 100-continue": it may or may not send it, so what follows
      // on the wire is unknown.
      closeAfterReply_ = true;
    } else if (body_->Closed()) {
      if (!body_->SawEOF()) closeAfterReply_ = true;
    } else if (body_->Failed()) {
      closeAfterReply_ = true;
    } else if (!body_->SawEOF() && !body_->DiscardArrived(Body::kMaxUnread)) {
      int64_t rest = body_->Unread();
      if (rest >= 0 && rest <= Body::kMaxUnread && !body_->Failed())
        drainAfterReply_ = true;
      else
        RequestTooLarge();
    }
  }

  std::string& out = *env_.wbuf;
  bool is11 = req_.ProtoAtLeast(1, 1);
  AppendStatusLine(out, is11, code);

  bool hasCL = contentLength_ != -1;
  std::string te = header_.Get("Transfer-Encoding");
  bool hasTE = !te.empty();

  bool setDate = !header_.Has("Date");
  std::string setLength, setType, setConnection, setTE;
  if (final && !hasTE && allowed && !hasCL && (!isHead_ || !pending_.empty())) {
    contentLength_ = static_cast<int64_t>(pending_.size());
    hasCL = true;
    setLength = std::to_string(contentLength_);
  }

  // Keep-alive: an HTTP/1.0 client that asked for it keeps the connection
  // when the answer's end is known; every other 1.0 client, and a 1.1
  // client that said "close", loses it after this answer.
  bool wants10KeepAlive = !is11 && req_.header.HasToken("Connection", "keep-alive");
  if (wants10KeepAlive && (isHead_ || hasCL || !allowed)) {
    if (!header_.Has("Connection")) setConnection = "keep-alive";
  } else if (!is11 || req_.close) {
    closeAfterReply_ = true;
  }
  if (header_.HasToken("Connection", "close") || env_.shuttingDown()) closeAfterReply_ = true;

  if (isHead_ || !allowed) {
    // No body on the wire.
  } else if (code == 204) {
    header_.Del("Transfer-Encoding");
  } else if (hasCL) {
    header_.Del("Transfer-Encoding");
  } else if (is11) {
    if (hasTE && base::EqualFold(te, "identity")) {
      closeAfterReply_ = true;
      header_.Del("Transfer-Encoding");
    } else {
      chunking_ = true;
      header_.Del("Transfer-Encoding");
      setTE = "chunked";
    }
  } else {
    // HTTP/1.0 cannot chunk: the end of the connection ends the body.
    closeAfterReply_ = true;
    header_.Del("Transfer-Encoding");
  }
  if (!allowed) {
    header_.Del("Transfer-Encoding");
    if (code != 304) header_.Del("Content-Length");
  }
  if (closeAfterReply_ && !header_.HasToken("Connection", "close")) {
    header_.Del("Connection");
    setConnection = is11 ? "close" : "";
  }

  if (!header_.Has("Content-Type") && !hasTE && allowed && !pending_.empty())
    setType = DetectContentType(pending_);

  header_.Write(out);
  if (setDate) {
    out += "Date: ";
    AppendDateNow(out);
    out += "\r\n";
  }
  auto field = [&out](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    out.append(name).append(": ").append(value).append("\r\n");
  };
  field("Content-Length", setLength);
  field("Content-Type", setType);
  field("Connection", setConnection);
  field("Transfer-Encoding", setTE);
  out += "\r\n";

  std::string held;
  held.swap(pending_);
  if (!held.empty()) return writeBody(held);
  if (out.size() >= kWriteBuffer) return flushBuf();
  return base::Ok();
}

base::Status Response::writeBody(std::string_view data) {
  if (data.empty() || isHead_) return base::Ok();
  std::string& out = *env_.wbuf;
  if (chunking_) {
    AppendHex(out, data.size());
    out += "\r\n";
  }
  if (out.size() + data.size() + (chunking_ ? 2 : 0) > kOneRecord) {
    TW_RETURN_IF_ERROR(flushBuf());
    if (data.size() >= kWriteBuffer) {
      auto st = writeConn(data);
      if (!st) return fail(st.error());
    } else {
      out.append(data);
    }
  } else {
    out.append(data);
  }
  if (chunking_) out += "\r\n";
  if (out.size() >= kWriteBuffer) return flushBuf();
  return base::Ok();
}

base::Status Response::Write(std::string_view data) {
  if (writeErr_) return base::Fail(writeErr_);
  if (!wroteHeader_) WriteHeader(200);
  if (data.empty()) return base::Ok();
  if (!bodyAllowed()) return base::Fail(ErrBodyNotAllowed);
  written_ += static_cast<int64_t>(data.size());
  if (contentLength_ != -1 && written_ > contentLength_) return base::Fail(ErrContentLength);
  if (!committed_) {
    if (pending_.size() + data.size() <= kBeforeChunking || holdWhole(data.size())) {
      pending_.append(data);
      return base::Ok();
    }
    TW_RETURN_IF_ERROR(commit(false));
  }
  return writeBody(data);
}

base::Status Response::Flush() {
  if (writeErr_) return base::Fail(writeErr_);
  if (!wroteHeader_) WriteHeader(200);
  if (!committed_) TW_RETURN_IF_ERROR(commit(false));
  return flushBuf();
}

base::Status Response::SetReadDeadline(base::MonoTime t) {
  // The body's pace bounds each of its reads within this deadline.
  if (body_) body_->pace.outer = t;
  return env_.conn->SetReadDeadline(t);
}

base::Status Response::SetWriteDeadline(base::MonoTime t) {
  // The answer's pace bounds each of its writes within this deadline.
  if (env_.pace) env_.pace->outer = t;
  return env_.conn->SetWriteDeadline(t);
}

void Response::Finish() {
  handlerDone_ = true;
  if (writeErr_) return;
  if (!wroteHeader_) WriteHeader(200);
  if (!committed_ && !commit(true)) return;
  if (chunking_) env_.wbuf->append("0\r\n\r\n");
  if (!flushBuf()) return;
  // An answer shorter than its declared length leaves the client waiting
  // for bytes that will not come: end the connection.
  if (!isHead_ && contentLength_ != -1 && bodyAllowed() && written_ != contentLength_)
    closeAfterReply_ = true;
}

}  // namespace tarnwick::http::srv
