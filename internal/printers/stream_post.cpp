#include "internal/printers/stream_post.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/printers/backend.h"
#include "internal/url/uri.h"

namespace tarnwick::printers {

namespace {

// How much of the body is read at once, and so the largest chunk.
constexpr size_t kChunk = 64 << 10;
// The longest answer head read.
constexpr size_t kMaxHead = 64 << 10;
// How long an answer that may have come before the whole body is waited
// for once the printer stopped reading.
constexpr base::Duration kEarlyAnswer = std::chrono::seconds(2);
// The longest answer read while the request is still going out.
constexpr int64_t kMaxEarlyBody = 1 << 20;
// The most the system keeps queued unsent on the connection.
constexpr int kUnsentLimit = 128 << 10;

base::MonoTime after(base::Duration d) {
  if (d <= base::Duration(0)) return base::MonoTime::max();
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<base::MonoTime::duration>(d);
}

// Closes c; abortive, so that the printer learns that the request was cut:
// no TLS close_notify, which would end the stream cleanly, before the
// reset that the TCP connection's close sends.
void closeConn(net::Conn& c, bool abortive) {
  if (abortive) {
    if (auto* tls = dynamic_cast<net::TLSConn*>(&c)) (void)tls->NetConn().Close();
  }
  (void)c.Close();
}

// The connection of one POST, shared with the hook that closes it when the
// caller's context ends.
struct Line {
  std::shared_ptr<net::Conn> conn;
  // Until the whole request is out.
  std::shared_ptr<std::atomic<bool>> cut = std::make_shared<std::atomic<bool>>(true);
  std::function<bool()> unhook = [] { return true; };
  std::string in;  // read and not used yet
  size_t pos = 0;

  ~Line() {
    unhook();
    if (conn) closeConn(*conn, cut->load());
  }

  // Reads more into in; ErrEOF when the printer closed.
  base::Status fill(base::MonoTime deadline) {
    if (pos > 0 && pos == in.size()) {
      in.clear();
      pos = 0;
    }
    (void)conn->SetReadDeadline(deadline);
    char buf[16 << 10];
    TW_ASSIGN_OR_RETURN(size_t n, conn->Read(std::span<char>(buf, sizeof buf)));
    in.append(buf, n);
    return base::Ok();
  }
  [[nodiscard]] std::string_view rest() const { return std::string_view(in).substr(pos); }
  // One line without its CRLF.
  base::Result<std::string> line(base::MonoTime deadline) {
    for (;;) {
      if (auto eol = rest().find("\r\n"); eol != std::string_view::npos) {
        std::string out(rest().substr(0, eol));
        pos += eol + 2;
        return out;
      }
      if (rest().size() > kMaxHead) return base::Failf("line too long");
      TW_RETURN_IF_ERROR(fill(deadline));
    }
  }
};

// The body of an answer: by its length, chunked, or up to the end of the
// connection (length -1, not chunked).
class AnswerBody final : public base::io::Reader {
 public:
  AnswerBody(std::unique_ptr<Line> line, int64_t length, bool chunked, base::Duration stall)
      : AnswerBody(*line, length, chunked, stall) {
    owned_ = std::move(line);
  }
  // Reads from a line that stays the caller's.
  AnswerBody(Line& line, int64_t length, bool chunked, base::Duration stall)
      : line_(&line), left_(chunked ? 0 : length), chunked_(chunked), stall_(stall) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (done_) return base::Fail(base::ErrEOF);
    if (chunked_ && left_ == 0) {
      // The end of the chunk before, then the next one's size.
      if (!first_) TW_RETURN_IF_ERROR(line_->line(after(stall_)));
      first_ = false;
      TW_ASSIGN_OR_RETURN(std::string size, line_->line(after(stall_)));
      std::string_view hex = base::TrimSpace(std::string_view(size).substr(0, size.find(';')));
      int64_t n = 0;
      auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
      if (ec != std::errc() || p != hex.data() + hex.size() || n < 0)
        return base::Failf("bad chunk size {}", base::Quote(size));
      left_ = n;
    }
    if (left_ == 0) {
      done_ = true;
      return base::Fail(base::ErrEOF);
    }
    if (line_->rest().empty()) {
      auto filled = line_->fill(after(stall_));
      if (!filled && base::Is(filled.error(), base::ErrEOF)) {
        if (left_ > 0) return base::Fail(base::ErrUnexpectedEOF);
        done_ = true;  // without a length the end of the connection ends it
      }
      if (!filled) return base::Fail(filled.error());
    }
    size_t n = std::min(buf.size(), line_->rest().size());
    if (left_ > 0) n = std::min<size_t>(n, static_cast<size_t>(left_));
    std::copy_n(line_->rest().data(), n, buf.data());
    line_->pos += n;
    if (left_ > 0) left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  Line* line_;
  std::unique_ptr<Line> owned_;
  int64_t left_;  // of the body, or of the chunk; -1: to the end
  bool chunked_;
  bool first_ = true;  // no chunk read yet
  base::Duration stall_;
  bool done_ = false;
};

// An answer body read whole, kept in memory.
class KeptBody final : public base::io::Reader {
 public:
  explicit KeptBody(std::string body) : body_(std::move(body)), reader_(body_) {}
  KeptBody(const KeptBody&) = delete;
  KeptBody& operator=(const KeptBody&) = delete;
  base::Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }

 private:
  std::string body_;
  base::io::StringReader reader_;
};

// One head of an answer: its status line's code and text and its body's
// framing.
struct Head {
  int code = 0;
  std::string status;
  int64_t length = -1;
  bool chunked = false;
};

base::Result<Head> readHead(Line& line, base::MonoTime deadline) {
  TW_ASSIGN_OR_RETURN(std::string first, line.line(deadline));
  // "HTTP/1.1 200 OK"
  if (!first.starts_with("HTTP/1.") || first.size() < 12 || first[8] != ' ')
    return base::Failf("malformed HTTP status line {}", base::Quote(first));
  Head h;
  auto [p, ec] = std::from_chars(first.data() + 9, first.data() + 12, h.code);
  if (ec != std::errc() || p != first.data() + 12)
    return base::Failf("malformed HTTP status code {}", base::Quote(first));
  h.status = first.substr(9);
  size_t bytes = first.size();
  for (;;) {
    TW_ASSIGN_OR_RETURN(std::string field, line.line(deadline));
    if (field.empty()) return h;
    bytes += field.size();
    if (bytes > kMaxHead) return base::Failf("answer head too long");
    auto colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string name = base::ToLower(base::TrimSpace(std::string_view(field).substr(0, colon)));
    std::string_view value = base::TrimSpace(std::string_view(field).substr(colon + 1));
    if (name == "content-length") {
      int64_t n = 0;
      auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (e != std::errc() || q != value.data() + value.size() || n < 0)
        return base::Failf("bad Content-Length {}", base::Quote(value));
      h.length = n;
    } else if (name == "transfer-encoding") {
      h.chunked = base::ToLower(value).find("chunked") != std::string::npos;
    }
  }
}

StreamAnswer answerOf(Head h, std::unique_ptr<Line> line, base::Duration stall) {
  StreamAnswer out;
  out.statusCode = h.code;
  out.status = std::move(h.status);
  out.body = std::make_unique<AnswerBody>(std::move(line), h.length, h.chunked, stall);
  return out;
}

// Reads the final answer, passing over any 1xx, and hands over the line.
base::Result<StreamAnswer> readAnswer(std::unique_ptr<Line> line, base::MonoTime deadline,
                                      base::Duration stall) {
  for (;;) {
    TW_ASSIGN_OR_RETURN(Head h, readHead(*line, deadline));
    if (h.code >= 200) return answerOf(std::move(h), std::move(line), stall);
  }
}

// Whether an IPP answer says the job was taken: the statuses below the
// client errors, as the caller reads them.
bool tookTheJob(std::string_view ipp) {
  if (ipp.size() < 4) return false;
  const int status = (static_cast<unsigned char>(ipp[2]) << 8) | static_cast<unsigned char>(ipp[3]);
  return status < 0x0400;
}

// Whether the head of an answer has come whole while the request is still
// going out, taking what has arrived without waiting for more. Bytes that
// carry no answer (a TLS session ticket) only make the connection
// readable.
base::Result<bool> headReady(Line& line) {
  auto whole = [&] { return line.rest().find("\r\n\r\n") != std::string_view::npos; };
  if (whole()) return true;
  if (!line.conn->WaitReadable(base::Duration(0))) return false;
  if (auto f = line.fill(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)); !f) {
    if (net::IsTimeout(f.error())) return false;
    return base::Fail(f.error());
  }
  return whole();
}

}  // namespace

base::Result<StreamAnswer> PostStreamed(const base::Context& ctx, const std::string& url,
                                        std::string_view contentType, base::io::Reader& body,
                                        const StreamLimits& limits,
                                        const std::function<void()>& whole) {
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Errorf("Post {}: {}", base::Quote(url), e));
  };
  auto u = url::ParseURI(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return fail(base::NewError("unsupported address"));
  std::string target = u->path.empty() ? "/" : u->path;
  if (!u->rawQuery.empty()) target += "?" + u->rawQuery;

  auto line = std::make_unique<Line>();
  {
    auto [dctx, cancel] = base::WithTimeout(ctx, limits.connect + limits.tlsHandshake);
    if (u->scheme == "https") {
      auto cfg = std::make_shared<net::TLSConfig>();
      // Printers present self-signed certificates for whatever name they
      // like; the print path accepts them as they are.
      cfg->insecureSkipVerify = true;
      cfg->handshakeTimeout = limits.tlsHandshake;
      auto c = net::DialTLS(dctx, u->host, cfg);
      cancel();
      if (!c) return fail(c.error());
      line->conn = std::move(*c);
    } else {
      auto c = net::Dial(dctx, u->host);
      cancel();
      if (!c) return fail(c.error());
      line->conn = std::move(*c);
    }
  }
  // An end of the caller's context cuts the request where it is, also when
  // the printer has taken the cancel of the job: a printer that sees the
  // body end at a chunk's end takes the part it got for the whole document
  // and prints it, cancelled or not (ippeveprinter runs its print command on
  // it). Cut, it drops the job.
  line->unhook =
      base::AfterFunc(ctx, [c = line->conn, cut = line->cut] { closeConn(*c, cut->load()); });
  if (auto r = net::SetResetOnClose(*line->conn, true); !r) return fail(r.error());
  // What a cut cannot hold back any more is what the system has queued
  // unsent: kept small, the printer gets little after a cancel.
  (void)net::SetUnsentLimit(*line->conn, kUnsentLimit);

  auto send = [&](std::string_view data) {
    (void)line->conn->SetWriteDeadline(after(limits.stall));
    return line->conn->Write(data);
  };
  // Once the printer stopped reading, the answer it may have given.
  auto early = [&](const base::Error& why) -> base::Result<StreamAnswer> {
    if (ctx.Done()) return fail(ctx.Err());
    auto answer = readAnswer(std::move(line), after(kEarlyAnswer), limits.stall);
    if (!answer) return fail(why);
    answer->cut = base::Errorf("Post {}: {}", base::Quote(url), why);
    return answer;
  };
  // The answer that took the job before the rest could be sent: the job it
  // names holds a cut document.
  std::optional<StreamAnswer> accepted;
  auto cutShort = [&](const base::Error& why) -> base::Result<StreamAnswer> {
    accepted->cut = base::Errorf("Post {}: {}", base::Quote(url), ctx.Done() ? ctx.Err() : why);
    return std::move(*accepted);
  };

  std::string out = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n\r\n",
      target, u->host, contentType);
  std::vector<char> buf(kChunk);
  bool open = false;  // a chunk is out but for its last byte, held
  char held = 0;
  for (;;) {
    // Ended: nothing more of the body goes, whatever it holds ready (pages
    // drawn ahead, spilled to disk); the connection is cut.
    if (ctx.Done()) return accepted ? cutShort(ctx.Err()) : fail(ctx.Err());
    auto n = body.Read(std::span<char>(buf.data(), buf.size()));
    if (ctx.Done()) return accepted ? cutShort(ctx.Err()) : fail(ctx.Err());
    if (!n && base::Is(n.error(), base::ErrEOF)) break;
    // The body could not be read to its end: the reset that the line's
    // close sends says so to the printer. One that took the job early is
    // named with it, so that its job is not left unknown.
    if (!n && accepted && (ctx.Done() || base::Is(n.error(), base::ErrCanceled)))
      return cutShort(n.error());
    if (!n) return base::Fail(n.error());
    if (*n == 0) continue;
    if (open) {
      out.push_back(held);
      out += "\r\n";
    }
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", *n);
    out.append(buf.data(), *n - 1);
    held = buf[*n - 1];
    open = true;
    if (auto w = send(out); !w) {
      // It took the job and then stopped reading its document.
      if (accepted) return cutShort(w.error());
      return early(w.error());
    }
    out.clear();
    // A printer that answers before it has the whole document (busy, or
    // refusing the job) is not sent the rest. One that took the job at
    // once (it may answer as soon as it has read the attributes) still
    // waits for all of the document: it gets it, and its answer stands.
    while (!accepted) {
      auto ready = headReady(*line);
      if (!ready) return fail(ready.error());
      if (!*ready) break;
      auto h = readHead(*line, after(limits.stall));
      if (!h) return fail(h.error());
      if (h->code < 200) continue;
      if (h->code / 100 != 2) return answerOf(std::move(*h), std::move(line), limits.stall);
      AnswerBody b(*line, h->length, h->chunked, limits.stall);
      auto got = base::io::ReadAll(b, kMaxEarlyBody);
      if (!got) return fail(got.error());
      const bool tookIt = tookTheJob(*got);
      StreamAnswer a;
      a.statusCode = h->code;
      a.status = std::move(h->status);
      a.body = std::make_unique<KeptBody>(std::move(*got));
      if (!tookIt) return a;
      accepted = std::move(a);
    }
  }
  if (open) {
    out.push_back(held);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  if (auto w = send(out); !w) return accepted ? cutShort(w.error()) : early(w.error());
  // Whole: an end of the connection from here on is an ordinary one.
  line->cut->store(false);
  if (auto r = net::SetResetOnClose(*line->conn, false); !r) return fail(r.error());
  if (whole) whole();
  if (accepted) {
    accepted->whole = true;
    return std::move(*accepted);
  }
  auto answer = readAnswer(std::move(line), after(limits.responseHeader), limits.stall);
  if (!answer) return fail(ctx.Done() ? ctx.Err() : answer.error());
  answer->whole = true;
  return answer;
}

}  // namespace tarnwick::printers
