#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "internal/base/io.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/http/client.h"
#include "internal/printers/busy.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/send_body.h"
#include "internal/printers/stream_post.h"
#include "internal/url/uri.h"

namespace tarnwick::printers {

using ippwire::Attribute;
using ippwire::Message;
using ippwire::Value;

namespace {

constexpr std::string_view kUser = "tarnwick";
constexpr std::string_view kDefaultJobName = "Tarnwick job";
constexpr size_t kMaxJobName = 255;
// What is read of an answer that is not used, so that its connection can be
// used again; a longer one is cut off with its connection.
constexpr int64_t kDrainLimit = 1 << 20;
// What a document made as it is sent may run ahead of the printer: enough to
// keep a 100 Mbit/s link busy for a third of a second while the next page
// is drawn (a photo page takes about a fifth of that), small enough that
// every printer at once costs little memory. Beyond it the drawing waits.
constexpr size_t kProducedAhead = 4 << 20;
// Beyond that, what a slow printer has not read yet goes to a file beside
// the spooled original, compressed, up to this much on disk, so that the
// job's drawing runs on to its end rather than wait on the printer, and its
// document leaves the renderer's engine (the slot and the memory it holds
// there) long before the printer has read it all. It keeps a job's spool
// under 32 MB beside its document, counted in either kind of MB.
constexpr int64_t kSpillLimit = 30 << 20;
// A file shorter than this goes as it is: the saving would not pay for the
// question whether the printer takes compressed documents.
constexpr int64_t kCompressFrom = 64 << 10;
// How long what a printer said of compression holds, and how long a printer
// that did not answer the question is sent documents as they are before
// it is asked again.
constexpr base::Duration kCompressionKnown = std::chrono::hours(1);
constexpr base::Duration kCompressionUnknown = std::chrono::minutes(1);
// The longest wait for that answer.
constexpr base::Duration kCompressionAskLimit = std::chrono::seconds(10);
// The statuses of a printer that could not take the compressed document.
constexpr uint16_t kStatusCompressionNotSupported = 0x040f;
constexpr uint16_t kStatusCompressionError = 0x0410;

struct StatusName {
  uint16_t code;
  std::string_view name;
};
constexpr std::array<StatusName, 29> kStatusNames{{
    {0x0400, "client-error-bad-request"},
    {0x0401, "client-error-forbidden"},
    {0x0402, "client-error-not-authenticated"},
    {0x0403, "client-error-not-authorized"},
    {0x0404, "client-error-not-possible"},
    {0x0405, "client-error-timeout"},
    {0x0406, "client-error-not-found"},
    {0x0407, "client-error-gone"},
    {0x0408, "client-error-request-entity-too-large"},
    {0x0409, "client-error-request-value-too-long"},
    {0x040a, "client-error-document-format-not-supported"},
    {0x040b, "client-error-attributes-or-values-not-supported"},
    {0x040c, "client-error-uri-scheme-not-supported"},
    {0x040d, "client-error-charset-not-supported"},
    {0x040e, "client-error-conflicting-attributes"},
    {0x040f, "client-error-compression-not-supported"},
    {0x0410, "client-error-compression-error"},
    {0x0411, "client-error-document-format-error"},
    {0x0412, "client-error-document-access-error"},
    {0x0500, "server-error-internal-error"},
    {0x0501, "server-error-operation-not-supported"},
    {0x0502, "server-error-service-unavailable"},
    {0x0503, "server-error-version-not-supported"},
    {0x0504, "server-error-device-error"},
    {0x0505, "server-error-temporary-error"},
    {0x0506, "server-error-not-accepting-jobs"},
    {0x0507, "server-error-busy"},
    {0x0508, "server-error-job-canceled"},
    {0x0509, "server-error-multiple-document-jobs-not-supported"},
}};

// The request body: the encoded message, then the document read from its
// file by offset, so that every reader starts at the first byte without
// disturbing another.
class BodyReader final : public base::io::Reader {
 public:
  // given, when set, counts the bytes handed out.
  BodyReader(std::shared_ptr<const std::string> msg, int fd, int64_t size,
             std::shared_ptr<std::atomic<int64_t>> given = nullptr)
      : msg_(std::move(msg)), fd_(fd), size_(size), given_(std::move(given)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = read(buf);
    if (n && given_) given_->fetch_add(static_cast<int64_t>(*n));
    return n;
  }

 private:
  base::Result<size_t> read(std::span<char> buf) {
    if (buf.empty()) return 0;
    if (msgPos_ < msg_->size()) {
      size_t n = std::min(buf.size(), msg_->size() - msgPos_);
      std::copy_n(msg_->data() + msgPos_, n, buf.data());
      msgPos_ += n;
      return n;
    }
    if (fd_ < 0 || off_ >= size_) return base::Fail(base::ErrEOF);
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - off_));
    for (;;) {
      ssize_t n = pread(fd_, buf.data(), want, off_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError("read", "", errno));
      // A file that shrank under us ends early; the client reports the
      // short body against the length it announced.
      if (n == 0) return base::Fail(base::ErrEOF);
      off_ += n;
      return static_cast<size_t>(n);
    }
  }

  std::shared_ptr<const std::string> msg_;
  size_t msgPos_ = 0;
  int fd_;
  int64_t size_;
  int64_t off_ = 0;
  std::shared_ptr<std::atomic<int64_t>> given_;
};

// What became of a request: the bytes of it handed to the connection, and
// whether an answer came.
struct SendTrace {
  std::atomic<int64_t> handed{0};
  std::atomic<bool> answered{false};
  // A document made as it is sent was read to its end: all of it was
  // handed to the connection.
  std::atomic<bool> whole{false};
};

// The document of a request: an open file and its size, or a document made
// while it is sent; trace, when set, hears what became of its last send.
struct Document {
  int fd = -1;
  int64_t size = 0;
  std::shared_ptr<ProducedBody> produced;
  std::shared_ptr<SendTrace> trace;
  // For a produced document: called on the sending thread just before the
  // first byte of the document (after the message) is handed to the
  // connection, at every send of it.
  std::function<void()> firstByte;
};

// A reader that counts the bytes it hands out.
class CountingReader final : public base::io::Reader {
 public:
  CountingReader(base::io::Reader& in, std::atomic<int64_t>* count, std::atomic<bool>* ended)
      : in_(in), count_(count), ended_(ended) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = in_.Read(buf);
    if (n && count_) count_->fetch_add(static_cast<int64_t>(*n));
    if (!n && ended_ && base::Is(n.error(), base::ErrEOF)) ended_->store(true);
    return n;
  }

 private:
  base::io::Reader& in_;
  std::atomic<int64_t>* count_;
  std::atomic<bool>* ended_;
};

// A produced body that calls its hook before the first byte past the
// message goes on.
class FirstByteReader final : public base::io::Reader {
 public:
  FirstByteReader(std::shared_ptr<base::io::Reader> in, size_t msgSize, std::function<void()> hook)
      : in_(std::move(in)), left_(msgSize), hook_(std::move(hook)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    TW_ASSIGN_OR_RETURN(size_t n, in_->Read(buf));
    if (hook_ && n > left_) {
      hook_();
      hook_ = nullptr;
    }
    left_ -= std::min(left_, n);
    return n;
  }

 private:
  std::shared_ptr<base::io::Reader> in_;
  size_t left_;
  std::function<void()> hook_;
};

// Reads the document of a file from its first byte, by offset. Its writer
// fails once the send has ended.
ProduceFunc copyOf(int fd, int64_t size) {
  return [fd, size](const base::Context&, base::io::Writer& out) -> base::Status {
    BodyReader file(std::make_shared<const std::string>(), fd, size);
    TW_ASSIGN_OR_RETURN(int64_t copied, base::io::Copy(out, file));
    // A file that shrank under us is not sent cut.
    if (copied < size) return base::Fail(base::ErrUnexpectedEOF);
    return base::Ok();
  };
}

// Whether the document is worth compressing on the wire: any that is made
// as it is sent (drawn pages), and a file of some size in a format that is
// not compressed already.
bool worthCompressing(const Doc& doc, int64_t size) {
  if (doc.Produce) return true;
  if (size < kCompressFrom) return false;
  return !base::EqualFold(doc.Format, "image/jpeg") && !base::EqualFold(doc.Format, "image/png");
}

// printer-state idle.
constexpr int32_t kPrinterIdle = 3;

// The first text value of the job attribute name, trimmed; "" when none.
std::string firstText(const Message& answer, std::string_view name) {
  const Attribute* a = answer.Find(ippwire::kJobAttributes, name);
  if (!a || a->Values.empty()) return "";
  if (const auto* t = std::get_if<std::string>(&a->Values[0].V))
    return std::string(base::TrimSpace(*t));
  if (const auto* l = std::get_if<ippwire::LangString>(&a->Values[0].V))
    return std::string(base::TrimSpace(l->Text));
  return "";
}

// The first integer value of the job attribute name, when it has one.
std::optional<int64_t> firstInt(const Message& answer, std::string_view name) {
  const Attribute* a = answer.Find(ippwire::kJobAttributes, name);
  const int32_t* v = a && !a->Values.empty() ? std::get_if<int32_t>(&a->Values[0].V) : nullptr;
  if (!v) return std::nullopt;
  return *v;
}

void drain(http::Response& resp) {
  base::io::Discard sink;
  base::io::LimitedReader limited(resp.Body(), kDrainLimit);
  (void)base::io::Copy(sink, limited);
  resp.Close();
}

// The answer to one request: from the HTTP client's pool or, for a
// document made as it is sent, from a connection of its own.
struct Answer {
  int statusCode = 0;
  std::string status;
  std::optional<http::Response> resp;
  std::unique_ptr<base::io::Reader> streamed;
  // Why the request did not go out whole although the printer answered
  // (StreamAnswer::cut); nil when it did.
  base::Error cut;
  // For a request of the pooled client: what its body reader handed to the
  // client (the latest reader, after a rewind), out of length.
  std::shared_ptr<std::atomic<int64_t>> given;
  int64_t length = 0;

  base::io::Reader& Body() { return resp ? resp->Body() : *streamed; }
  // Done with it: a pooled connection is read to the end of the answer so
  // that it can serve again (or cut off, with cut); a streamed one closes.
  void finish(bool cut = false) {
    if (resp) {
      if (cut) {
        resp->Close();
      } else {
        drain(*resp);
      }
    }
    streamed.reset();
  }
};

// What a printer offers beyond Print-Job of a document as it is.
struct Offers {
  bool gzip = false;       // gzip-compressed documents
  bool createJob = false;  // Create-Job, then the document by Send-Document
};

}  // namespace

struct IPPClient::Impl {
  explicit Impl(const Limits& l)
      : http(options(l)), streamLimits{l.connect, l.tlsHandshake, l.responseHeader, l.stall} {}

  static http::ClientOptions options(const Limits& l) {
    http::ClientOptions o;
    o.connectTimeout = l.connect;
    o.tlsHandshakeTimeout = l.tlsHandshake;
    o.responseHeaderTimeout = l.responseHeader;
    o.stallTimeout = l.stall;
    o.idleConnTimeout = l.idle;
    // Printers present self-signed certificates for whatever name they
    // like; the print path accepts them as they are.
    o.roots = http::TLSRoots::kInsecure;
    o.proxyFromEnvironment = false;
    o.http2 = false;
    // Any answer but 200 is an error, and the one TLS upgrade is the only
    // second request: a redirect followed would pass a 302 or 303 for a
    // printed job, or carry the document to whatever host Location names.
    o.redirects = http::RedirectMode::kNone;
    return o;
  }

  bool upgraded(std::string_view authority) const {
    std::lock_guard lock(upgradedMu);
    return upgradedHosts.find(authority) != upgradedHosts.end();
  }
  void markUpgraded(std::string authority) {
    std::lock_guard lock(upgradedMu);
    upgradedHosts.insert(std::move(authority));
  }

  base::Result<Answer> post(const base::Context& ctx, const std::string& addr,
                            const std::shared_ptr<const std::string>& msg,
                            const Document& doc) const {
    Answer a;
    if (doc.trace) {
      doc.trace->handed = 0;
      doc.trace->answered = false;
      doc.trace->whole = false;
    }
    if (doc.produced) {
      // Its length is known only once it is made, and every send makes it
      // anew; see PostStreamed for why it takes a connection of its own.
      TW_ASSIGN_OR_RETURN(std::shared_ptr<base::io::Reader> body, doc.produced->Start(msg));
      if (doc.firstByte) body = std::make_shared<FirstByteReader>(body, msg->size(), doc.firstByte);
      CountingReader counted(*body, doc.trace ? &doc.trace->handed : nullptr,
                             doc.trace ? &doc.trace->whole : nullptr);
      TW_ASSIGN_OR_RETURN(StreamAnswer got,
                          PostStreamed(ctx, addr, "application/ipp", counted, streamLimits));
      if (doc.trace) doc.trace->answered = true;
      a.statusCode = got.statusCode;
      a.status = std::move(got.status);
      a.streamed = std::move(got.body);
      a.cut = std::move(got.cut);
      return a;
    }
    http::Request req;
    req.method = "POST";
    req.url = addr;
    req.header.Set("Content-Type", "application/ipp");
    req.contentLength = static_cast<int64_t>(msg->size()) + doc.size;
    auto given = doc.trace ? std::shared_ptr<std::atomic<int64_t>>(doc.trace, &doc.trace->handed)
                           : std::make_shared<std::atomic<int64_t>>(0);
    req.bodyReader = std::make_shared<BodyReader>(msg, doc.fd, doc.size, given);
    req.getBody = [msg, doc, given]() -> base::Result<std::shared_ptr<base::io::Reader>> {
      given->store(0);
      return std::make_shared<BodyReader>(msg, doc.fd, doc.size, given);
    };
    const int64_t length = req.contentLength;
    TW_ASSIGN_OR_RETURN(http::Response resp, http.Do(ctx, std::move(req)));
    if (doc.trace) doc.trace->answered = true;
    a.statusCode = resp.statusCode;
    a.status = resp.status;
    a.resp = std::move(resp);
    a.given = std::move(given);
    a.length = length;
    return a;
  }

  // One request and its IPP answer, whatever its status; an error only when
  // no IPP answer came. With cut, why the request did not go out whole
  // although the printer answered (nil when it did).
  base::Result<Message> exchange(const base::Context& ctx, const std::string& uri,
                                 const Document& doc, const Message& request,
                                 base::Error* cut = nullptr) {
    TW_ASSIGN_OR_RETURN(std::string addr, httpURL(uri));
    TW_ASSIGN_OR_RETURN(std::string encoded, request.EncodeToString());
    auto msg = std::make_shared<const std::string>(std::move(encoded));
    // httpURL has parsed the address and given it a port.
    std::string authority = url::ParseURI(addr).value().host;

    constexpr std::string_view kHTTP = "http://";
    auto toHTTPS = [&] { addr = "https://" + addr.substr(kHTTP.size()); };
    if (addr.starts_with(kHTTP) && upgraded(authority)) toHTTPS();

    TW_ASSIGN_OR_RETURN(Answer resp, post(ctx, addr, msg, doc));
    if (resp.statusCode == 426 && addr.starts_with(kHTTP)) {
      // The printer takes jobs over TLS only; it says so once, and the
      // process remembers it.
      resp.finish();
      markUpgraded(authority);
      toHTTPS();
      TW_ASSIGN_OR_RETURN(resp, post(ctx, addr, msg, doc));
    }

    if (resp.statusCode != 200) {
      std::string status = resp.status;
      resp.finish();
      return base::Fail(base::NewError(fmt::format("ipp {}: HTTP {}", uri, status)));
    }
    ippwire::BufReader br(resp.Body(), ippwire::kDefaultBufferSize);
    auto answer = ippwire::Decode(br);
    if (!answer) {
      resp.finish(true);
      return base::Fail(base::Errorf("ipp {}: bad reply: {}", uri, answer.error()));
    }
    resp.finish();
    if (cut) *cut = std::move(resp.cut);
    // The pooled client hands over an answer that came before the whole
    // body went (a printer that answered early and stopped reading); once
    // the exchange is over, the body reader shows how far it got.
    if (cut && !*cut && resp.given && resp.given->load() < resp.length)
      *cut = base::Errorf(
          "Post {}: the printer answered when {} of the {} bytes of the request "
          "had gone",
          base::Quote(addr), resp.given->load(), resp.length);
    return std::move(*answer);
  }

  // exchange, with an error status as the error.
  base::Result<Message> roundTrip(const base::Context& ctx, const std::string& uri,
                                  const Document& doc, const Message& request) {
    TW_ASSIGN_OR_RETURN(Message answer, exchange(ctx, uri, doc, request));
    return ok(uri, std::move(answer));
  }

  // The answer when its status is below 0x0400, else its status as the error.
  static base::Result<Message> ok(const std::string& uri, Message answer) {
    if (answer.Code < 0x0400) return answer;
    std::string message;
    if (const Attribute* sm = answer.Find(ippwire::kOperationAttributes, "status-message");
        sm && !sm->Values.empty()) {
      if (const auto* text = std::get_if<std::string>(&sm->Values[0].V)) message = *text;
    }
    return base::Fail(statusError(uri, answer.Code, message));
  }

  // One Print-Job of doc (the file fd of size bytes unless doc.Produce),
  // gzip-compressed or not, and its answer whatever its status. An error
  // when no answer came, or the producer's own error when the document
  // could not be made. cut as for exchange.
  base::Result<Message> printJob(const base::Context& ctx, const std::string& uri, const Doc& doc,
                                 int fd, int64_t size, bool gzip, base::Error& cut) {
    TW_ASSIGN_OR_RETURN(Message req, printRequest(uri, doc));
    return withDocument(ctx, uri, doc, std::move(req), fd, size, gzip, cut, {});
  }

  // The Send-Document of doc's produced document to job id, the last of
  // the job, as printJob; firstByte as Document's. madeBadly says whether
  // the error is the producer's own.
  base::Result<Message> sendDocument(const base::Context& ctx, const std::string& uri,
                                     const Doc& doc, int64_t id, bool gzip, base::Error& cut,
                                     std::function<void()> firstByte, bool& madeBadly) {
    TW_ASSIGN_OR_RETURN(Message req, sendDocumentRequest(uri, doc, id));
    return withDocument(ctx, uri, doc, std::move(req), -1, 0, gzip, cut, std::move(firstByte),
                        &madeBadly);
  }

  // The request req with doc's document as its body.
  base::Result<Message> withDocument(const base::Context& ctx, const std::string& uri,
                                     const Doc& doc, Message req, int fd, int64_t size, bool gzip,
                                     base::Error& cut, std::function<void()> firstByte,
                                     bool* madeBadly = nullptr) {
    cut = {};
    if (madeBadly) *madeBadly = false;
    if (gzip) req.Groups[0].Attrs.push_back(strAttr("compression", ippwire::kKeyword, {"gzip"}));
    // Outlives body, whose producer uses it.
    const ProduceFunc fromFile = doc.Produce ? ProduceFunc() : copyOf(fd, size);
    Document body;
    if (doc.Produce || gzip) {
      // Only a document being drawn holds anything up; a file is read
      // as the printer takes it.
      SpillFile spill;
      if (doc.Produce && !doc.Path.empty()) spill = {doc.Path + ".send", kSpillLimit};
      body.produced = std::make_shared<ProducedBody>(ctx, doc.Produce ? doc.Produce : fromFile,
                                                     gzip, kProducedAhead, std::move(spill));
      body.firstByte = std::move(firstByte);
    } else {
      body.fd = fd;
      body.size = size;
    }
    body.trace = std::make_shared<SendTrace>();
    auto sent = exchange(ctx, uri, body, req, &cut);
    if (body.produced) {
      // No producer outlives the send; one that could not make the document
      // says why the job failed, whatever the printer made of the cut send.
      base::Status made = body.produced->Finish();
      if (!made && madeBadly) *madeBadly = true;
      if (!made) return base::Fail(made.error());
    }
    // Bytes of the document went out and no answer came: the printer may
    // have made a job of them, under an id we never heard.
    if (!sent && !body.trace->answered) {
      auto head = req.EncodeToString();
      const int64_t handed = body.trace->handed.load();
      if (head && handed > static_cast<int64_t>(head->size())) {
        const int64_t had = handed - static_cast<int64_t>(head->size());
        const bool whole = body.produced ? body.trace->whole.load() : had >= size;
        // Part of a document is no job a printer prints whole: that send
        // is taken back and made again, as a cut one is (sentPart).
        std::vector<base::Error> wrapped{ErrUnanswered, sent.error()};
        if (!whole) wrapped.push_back(errSentPart);
        return base::Fail(base::WrapErrors(
            fmt::format("ipp {}: the printer had {} bytes of the document{} and did not answer: {}",
                        uri, had, whole ? "" : " (not all of it)", sent.error().Text()),
            std::move(wrapped)));
      }
    }
    return sent;
  }

  // What the printer at uri offers, as it said within the last hour
  // (compression-supported, operations-supported). A printer that cannot
  // be asked within askLimit is taken to offer neither.
  Offers offers(const base::Context& ctx, const std::string& uri, base::Duration askLimit) {
    const base::MonoTime now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(compressionMu);
      if (auto it = compression.find(uri); it != compression.end() && now < it->second.until)
        return it->second.offers;
    }
    Offers got;
    base::Duration holds = kCompressionUnknown;
    auto req = newRequest(ippwire::kGetPrinterAttributes, uri,
                          {strAttr("requested-attributes", ippwire::kKeyword,
                                   {"compression-supported", "operations-supported"})});
    if (req) {
      auto [actx, cancel] = base::WithTimeout(ctx, askLimit);
      auto answer = exchange(actx, uri, Document{}, *req);
      cancel();
      if (answer) {
        holds = kCompressionKnown;
        if (answer->Code < 0x0400) {
          auto offered = stringValues(*answer, "compression-supported");
          got.gzip = std::ranges::find(offered, "gzip") != offered.end();
          got.createJob = takesOperation(*answer, ippwire::kCreateJob) &&
                          takesOperation(*answer, ippwire::kSendDocument);
        }
      }
    }
    if (ctx.Done()) return {};
    std::lock_guard lock(compressionMu);
    compression[uri] = {got, now + holds};
    return got;
  }

  // Whether operations-supported of a printer-attributes answer lists op.
  static bool takesOperation(const Message& answer, uint16_t op) {
    const Attribute* a = answer.Find(ippwire::kPrinterAttributes, "operations-supported");
    if (!a) return false;
    return std::ranges::any_of(a->Values, [op](const Value& v) {
      const int32_t* code = std::get_if<int32_t>(&v.V);
      return code && *code == op;
    });
  }

  // The printer at uri refused a compressed document: it is sent them as
  // they are for the next hour.
  void refuseGzip(const std::string& uri) { refuse(uri, &Offers::gzip); }
  // The printer at uri took Create-Job and then refused the document's
  // Send-Document: it is sent Print-Job for the next hour.
  void refuseCreateJob(const std::string& uri) { refuse(uri, &Offers::createJob); }
  void refuse(const std::string& uri, bool Offers::*what) {
    std::lock_guard lock(compressionMu);
    Compression& c = compression[uri];
    c.offers.*what = false;
    c.until = std::chrono::steady_clock::now() + kCompressionKnown;
  }

  http::Client http;
  const StreamLimits streamLimits;
  mutable std::mutex upgradedMu;
  // Authorities (host:port of the http address) of printers that answered
  // 426 Upgrade Required. Only ever grows. Guarded by upgradedMu.
  std::set<std::string, std::less<>> upgradedHosts;

  struct Compression {
    Offers offers;
    base::MonoTime until;  // when to ask again
  };
  std::mutex compressionMu;
  // What each printer (by its URI) said of compression-supported and
  // operations-supported. Kept
  // apart from the printer's stored capabilities, so that every printer,
  // however long stored, is asked. Guarded by compressionMu.
  std::map<std::string, Compression, std::less<>> compression;
};

IPPClient::IPPClient(Limits limits) : impl_(std::make_unique<Impl>(limits)), limits_(limits) {}
IPPClient::~IPPClient() = default;

IPPClient& IPPClient::Default() {
  // Never destroyed: worker threads may still use it while the process exits.
  static IPPClient* client = new IPPClient();
  return *client;
}

bool IPPClient::Upgraded(std::string_view authority) const { return impl_->upgraded(authority); }
void IPPClient::CloseIdleConnections() const { impl_->http.CloseIdleConnections(); }

base::Status IPPClient::Print(const base::Context& ctx, const std::string& uri, const Doc& doc) {
  base::io::File file;
  int64_t size = 0;
  if (!doc.Produce) {
    TW_ASSIGN_OR_RETURN(file, base::io::File::OpenRead(doc.Path));
    TW_ASSIGN_OR_RETURN(size, file.Size());
  }
  const base::Duration askLimit = limits_.stall.count() > 0
                                      ? std::min(limits_.stall, kCompressionAskLimit)
                                      : kCompressionAskLimit;
  const Offers offers =
      worthCompressing(doc, size) || doc.Produce ? impl_->offers(ctx, uri, askLimit) : Offers{};
  const bool gzip = worthCompressing(doc, size) && offers.gzip;
  // A document drawn as it is sent goes to a job the printer has named
  // before its first byte: a cancel can then reach the printer's job at
  // once, and a start after a crash finds it.
  if (doc.Produce && offers.createJob) {
    if (auto sent = createAndSend(ctx, uri, doc, gzip)) return std::move(*sent);
    if (ctx.Done()) return base::Fail(ctx.Err());
  }
  // The clocks as the send begins: the job an unanswered send made was
  // made after them.
  JobMark start;
  const HostClock host = hostClock();
  start.HostBoot = host.BootID;
  start.HostSinceMs = host.SinceBootMs;
  start.WallAt = base::ToUnix(base::Now());
  const auto began = std::chrono::steady_clock::now();
  // Before the first byte, the job is kept as one to look for in the
  // printer's list: a crash while the document goes out or while the
  // printer holds its answer must not send it again at the next start.
  if (doc.Sending) doc.Sending(unansweredMarkText(start));
  auto unanswered = [&](const base::Error& err) {
    // Kept as a job whose id is not known, so that no attempt sends the
    // document again before the printer's job list has been looked at:
    // the mark first, so that it goes with the id in one write.
    if (base::Is(err, ErrUnanswered)) {
      const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - began)
                               .count();
      if (doc.Identified)
        doc.Identified(unansweredMarkText(start, took, base::Is(err, errSentPart)));
      if (doc.Accepted) (void)doc.Accepted(kUnansweredJob);
    } else if (doc.Sending && doc.Accepted) {
      // Nothing of the document went out: nothing to look for.
      (void)doc.Accepted(0);
    }
    return base::Fail(err);
  };
  base::Error cut;
  auto sent = impl_->printJob(ctx, uri, doc, file.fd(), size, gzip, cut);
  if (!sent) return unanswered(sent.error());
  if (gzip &&
      (sent->Code == kStatusCompressionNotSupported || sent->Code == kStatusCompressionError)) {
    // It says it takes gzip and then cannot: once more as it is.
    impl_->refuseGzip(uri);
    sent = impl_->printJob(ctx, uri, doc, file.fd(), size, false, cut);
    if (!sent) return unanswered(sent.error());
  }
  auto taken = Impl::ok(uri, std::move(*sent));
  // Refused: the printer made no job of it.
  if (!taken) return unanswered(taken.error());
  const Message& answer = *taken;
  const int32_t id = intValue(answer, ippwire::kJobAttributes, "job-id");
  // A job the printer named goes with its id; one it did not name is not
  // to be looked for.
  if (id <= 0 && doc.Sending && doc.Accepted) (void)doc.Accepted(0);
  if (cut) return withdrawCut(ctx, uri, doc, id, cut);
  // Without a job-id there is nothing to follow: the printer took it.
  if (id <= 0) return base::Ok();
  const auto sentSteady = std::chrono::steady_clock::now();
  if (doc.Accepted) (void)doc.Accepted(id);
  if (!doc.Follow && !doc.Identified) return base::Ok();
  const std::string mark = markOf(ctx, uri, id).Text();
  if (doc.Identified && !mark.empty()) doc.Identified(mark);
  return followTaken(ctx, uri, doc, id, mark, sentSteady);
}

std::optional<base::Status> IPPClient::createAndSend(const base::Context& ctx,
                                                     const std::string& uri, const Doc& doc,
                                                     bool gzip) {
  auto created = [&]() -> base::Result<Message> {
    TW_ASSIGN_OR_RETURN(Message req, createRequest(uri, doc));
    return impl_->exchange(ctx, uri, Document{}, req);
  }();
  if (!created) return base::Fail(created.error());
  // It lists the operation and then refuses it: Print-Job it is.
  if (created->Code == kStatusOperationNotSupported) {
    impl_->refuseCreateJob(uri);
    return std::nullopt;
  }
  auto answer = Impl::ok(uri, std::move(*created));
  if (!answer) return base::Fail(answer.error());
  const int32_t id = intValue(*answer, ippwire::kJobAttributes, "job-id");
  if (id <= 0) {
    impl_->refuseCreateJob(uri);
    return std::nullopt;
  }
  const auto sentSteady = std::chrono::steady_clock::now();
  // Kept before anything else, marked cut until the first byte of the
  // document goes: a start in between takes the empty job back and sends
  // the document afresh, where after that byte it follows the job (it
  // may print what it got).
  // The cut goes with the id, in the same write.
  if (doc.Identified) doc.Identified(kCutMark);
  if (doc.Accepted) (void)doc.Accepted(id);
  const JobMark mark = markOf(ctx, uri, id);
  const std::string followed = mark.Text();
  if (doc.Identified) doc.Identified(cutMarkText(mark));
  bool sending = false;
  auto firstByte = [&] {
    if (sending) return;
    sending = true;
    if (doc.Identified) doc.Identified(sendingMarkText(mark));
  };
  base::Error cut;
  bool madeBadly = false;
  auto sent = impl_->sendDocument(ctx, uri, doc, id, gzip, cut, firstByte, madeBadly);
  if (sent && gzip &&
      (sent->Code == kStatusCompressionNotSupported || sent->Code == kStatusCompressionError)) {
    impl_->refuseGzip(uri);
    sent = impl_->sendDocument(ctx, uri, doc, id, false, cut, firstByte, madeBadly);
  }
  // Ended after the first byte (a stop, a cancel, a printer that stopped
  // reading or went away): the document may be at the printer in part.
  // The job is asked to stop and stays kept as it is, followed by what the
  // printer made of it, and sent again only where it printed none of it.
  if (!sent && sending && !madeBadly) {
    if (!ctx.Done()) (void)Cancel(ctx, uri, id);
    return base::Fail(sent.error());
  }
  if (!sent) {
    bool takenBack = false;
    base::Status back = withdrawCut(ctx, uri, doc, id, sent.error(), &mark, &takenBack);
    // A document that could not be made fails as it would with Print-Job,
    // once the printer's job is gone.
    if (madeBadly && takenBack) return base::Fail(sent.error());
    return back;
  }
  if (const uint16_t code = sent->Code; code >= 0x0400) {
    auto refused = Impl::ok(uri, std::move(*sent));
    // Refused, the document printed nothing: with the empty job taken
    // back, Print-Job carries it, now and for the next hour. A busy
    // printer is asked again later.
    bool takenBack = false;
    base::Status back = withdrawCut(ctx, uri, doc, id, refused.error(), &mark, &takenBack);
    if (!takenBack || busyStatus(code) || ctx.Done()) return back;
    impl_->refuseCreateJob(uri);
    return std::nullopt;
  }
  if (cut) return withdrawCut(ctx, uri, doc, id, cut, &mark);
  if (doc.Identified) doc.Identified(followed);
  return followTaken(ctx, uri, doc, id, followed, sentSteady);
}

base::Status IPPClient::followTaken(const base::Context& ctx, const std::string& uri,
                                    const Doc& doc, int64_t id, const std::string& mark,
                                    base::MonoTime sentSteady) {
  if (!doc.Follow) return base::Ok();
  KeptJob kept{id, base::Now(), doc.Waiting, doc.Title, mark, sentSteady, std::nullopt};
  kept.Copies = std::max<int64_t>(doc.Copies, 1);
  kept.Marked = doc.Identified;
  TW_ASSIGN_OR_RETURN(Resumed got, Follow(ctx, uri, kept, false));
  if (got == Resumed::kSendAgain)
    return base::Fail(base::WrapErrors(
        fmt::format("ipp {}: the printer restarted and no longer knows job {}", uri, id),
        {ErrLostAtPrinter}));
  return base::Ok();
}

base::Status IPPClient::withdrawCut(const base::Context& ctx, const std::string& uri,
                                    const Doc& doc, int64_t id, const base::Error& cut,
                                    const JobMark* known, bool* takenBack) {
  const base::Error err =
      id > 0 ? base::Errorf("ipp {}: the printer took job {} without all of its document: {}", uri,
                            id, cut)
             : base::Errorf("ipp {}: the printer took the job without all of its document: {}", uri,
                            cut);
  // Without a job-id there is nothing to take back.
  if (id <= 0) return base::Fail(err);
  // Kept before anything else, so that the job at the printer is never
  // lost sight of: marked cut, a later start takes it back (ippBackend's
  // Resume) rather than follow it to a "completed" that printed part of
  // the document.
  // The cut goes with the id, in the same write (Doc::Identified).
  const auto sentSteady = std::chrono::steady_clock::now();
  // A job kept already (Create-Job) keeps its id and its mark.
  if (!known) {
    if (doc.Identified) doc.Identified(kCutMark);
    if (doc.Accepted) (void)doc.Accepted(id);
  }
  const JobMark mark = known ? *known : ctx.Done() ? JobMark{} : markOf(ctx, uri, id);
  const std::string text = cutMarkText(mark);
  if (doc.Identified) doc.Identified(text);
  if (ctx.Done()) return base::Fail(err);
  KeptJob kept{id, base::Now(), nullptr, doc.Title, text, sentSteady, std::nullopt};
  auto cancelled = Cancel(ctx, uri, kept);
  if (!cancelled && !base::Is(cancelled.error(), ErrPastCancelling)) {
    return base::Fail(base::WrapErrors(
        fmt::format("{}; it is taken back later: {}", err.Text(), cancelled.error().Text()),
        {err, cancelled.error()}));
  }
  // Taken back (or past it, printing the part it has): the whole document
  // is sent again by the next attempt.
  if (doc.Accepted) (void)doc.Accepted(0);
  if (takenBack) *takenBack = static_cast<bool>(cancelled);
  if (!cancelled)
    return base::Fail(base::WrapErrors(
        fmt::format("{}; it may print in part: {}", err.Text(), cancelled.error().Text()), {err}));
  return base::Fail(err);
}

base::Result<Resumed> IPPClient::TakeBackCut(const base::Context& ctx, const std::string& uri,
                                             const KeptJob& kept) {
  auto cancelled = Cancel(ctx, uri, kept);
  if (cancelled || base::Is(cancelled.error(), ErrPastCancelling)) return Resumed::kSendAgain;
  // A printer silent for as long as a follow waits is given up on: the
  // document goes again, and a printer still away fails that send.
  if (!ctx.Done() && kept.SilentSince && limits_.followSilence.count() > 0 &&
      std::chrono::steady_clock::now() - *kept.SilentSince >= limits_.followSilence)
    return Resumed::kSendAgain;
  return base::Fail(cancelled.error());
}

JobMark IPPClient::markOf(const base::Context& ctx, const std::string& uri, int64_t id) {
  // Best effort: a printer that does not tell leaves the mark empty, and
  // the job is then told by its id alone.
  JobMark mark;
  if (auto job = AskJob(ctx, uri, id); job && job->Status < 0x0400) {
    mark.UUID = job->UUID;
    mark.Created = job->Created;
    mark.UpAtSend = job->UpTime;
  }
  if (!ctx.Done()) {
    if (auto clock = Clock(ctx, uri); clock) {
      if (!mark.UpAtSend) mark.UpAtSend = clock->UpTime;
      if (clock->UpTime && clock->Time) {
        mark.PrinterTime = clock->Time;
        mark.PrinterBoot = *clock->Time - *clock->UpTime;
      }
    }
  }
  // Taken once the printer has answered: the time since counts no more
  // than the printer's up-time has grown.
  const HostClock host = hostClock();
  mark.HostBoot = host.BootID;
  mark.HostSinceMs = host.SinceBootMs;
  mark.WallAt = base::ToUnix(base::Now());
  return mark;
}

base::Result<PrinterJob> IPPClient::AskJob(const base::Context& ctx, const std::string& uri,
                                           int64_t id) {
  TW_ASSIGN_OR_RETURN(
      Message req,
      newRequest(ippwire::kGetJobAttributes, uri,
                 {Attribute{"job-id", {Value{ippwire::kInteger, static_cast<int32_t>(id)}}},
                  strAttr("requested-attributes", ippwire::kKeyword,
                          {"job-state", "job-state-reasons", "job-state-message", "job-uuid",
                           "job-name", "time-at-creation", "job-printer-up-time", "job-impressions",
                           "job-impressions-completed", "job-media-sheets",
                           "job-media-sheets-completed"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->exchange(ctx, uri, Document{}, req));
  PrinterJob out;
  out.Status = answer.Code;
  if (answer.Code >= 0x0400) return out;
  out.State = intValue(answer, ippwire::kJobAttributes, "job-state");
  if (const Attribute* a = answer.Find(ippwire::kJobAttributes, "job-state-reasons")) {
    for (const auto& v : a->Values)
      if (const auto* t = std::get_if<std::string>(&v.V)) out.Reasons.push_back(*t);
  }
  out.Message = firstText(answer, "job-state-message");
  out.UUID = firstText(answer, "job-uuid");
  out.Name = firstText(answer, "job-name");
  out.Created = firstInt(answer, "time-at-creation");
  out.UpTime = firstInt(answer, "job-printer-up-time");
  out.Impressions = firstInt(answer, "job-impressions");
  out.ImpressionsDone = firstInt(answer, "job-impressions-completed");
  out.Sheets = firstInt(answer, "job-media-sheets");
  out.SheetsDone = firstInt(answer, "job-media-sheets-completed");
  return out;
}

base::Result<std::optional<int64_t>> IPPClient::UpTime(const base::Context& ctx,
                                                       const std::string& uri) {
  TW_ASSIGN_OR_RETURN(
      Message req,
      newRequest(ippwire::kGetPrinterAttributes, uri,
                 {strAttr("requested-attributes", ippwire::kKeyword, {"printer-up-time"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  const Attribute* a = answer.Find(ippwire::kPrinterAttributes, "printer-up-time");
  const int32_t* v = a && !a->Values.empty() ? std::get_if<int32_t>(&a->Values[0].V) : nullptr;
  if (!v) return std::optional<int64_t>();
  return std::optional<int64_t>(*v);
}

base::Result<std::vector<ListedJob>> IPPClient::ListJobs(const base::Context& ctx,
                                                         const std::string& uri) {
  auto ask = [&](std::string_view which) -> base::Result<std::vector<ListedJob>> {
    TW_ASSIGN_OR_RETURN(
        Message req,
        newRequest(ippwire::kGetJobs, uri,
                   {strAttr("which-jobs", ippwire::kKeyword, {std::string(which)}),
                    strAttr("requested-attributes", ippwire::kKeyword,
                            {"job-id", "job-name", "time-at-creation"})}));
    TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
    std::vector<ListedJob> out;
    for (const ippwire::Group& g : answer.Groups) {
      if (g.Tag != ippwire::kJobAttributes) continue;
      ListedJob j;
      for (const Attribute& a : g.Attrs) {
        if (a.Values.empty()) continue;
        const Value& v = a.Values[0];
        if (a.Name == "job-id") {
          if (const auto* n = std::get_if<int32_t>(&v.V)) j.ID = *n;
        } else if (a.Name == "job-name") {
          if (const auto* t = std::get_if<std::string>(&v.V))
            j.Name = std::string(base::TrimSpace(*t));
          else if (const auto* l = std::get_if<ippwire::LangString>(&v.V))
            j.Name = std::string(base::TrimSpace(l->Text));
        } else if (a.Name == "time-at-creation") {
          if (const auto* n = std::get_if<int32_t>(&v.V)) j.Created = *n;
        }
      }
      if (j.ID > 0) out.push_back(std::move(j));
    }
    return out;
  };
  auto all = ask("all");
  if (all || ctx.Done() || Busy(all.error()) ||
      all.error().Text().find(": status 0x") == std::string::npos)
    return all;
  // A printer that knows only the two halves of its list (which-jobs
  // "all" came after them) is asked for each.
  TW_ASSIGN_OR_RETURN(std::vector<ListedJob> out, ask("not-completed"));
  TW_ASSIGN_OR_RETURN(std::vector<ListedJob> done, ask("completed"));
  out.insert(out.end(), done.begin(), done.end());
  return out;
}

base::Result<PrinterClock> IPPClient::Clock(const base::Context& ctx, const std::string& uri) {
  TW_ASSIGN_OR_RETURN(Message req,
                      newRequest(ippwire::kGetPrinterAttributes, uri,
                                 {strAttr("requested-attributes", ippwire::kKeyword,
                                          {"printer-up-time", "printer-current-time"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  PrinterClock out;
  if (const Attribute* a = answer.Find(ippwire::kPrinterAttributes, "printer-up-time");
      a && !a->Values.empty()) {
    if (const int32_t* v = std::get_if<int32_t>(&a->Values[0].V)) out.UpTime = *v;
  }
  if (const Attribute* a = answer.Find(ippwire::kPrinterAttributes, "printer-current-time");
      a && !a->Values.empty()) {
    if (const auto* v = std::get_if<ippwire::DateTime>(&a->Values[0].V))
      out.Time = base::ToUnix(v->At);
  }
  return out;
}

base::Result<std::vector<std::string>> IPPClient::PrinterReasons(const base::Context& ctx,
                                                                 const std::string& uri) {
  TW_ASSIGN_OR_RETURN(
      Message req,
      newRequest(ippwire::kGetPrinterAttributes, uri,
                 {strAttr("requested-attributes", ippwire::kKeyword, {"printer-state-reasons"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  std::vector<std::string> out = stringValues(answer, "printer-state-reasons");
  std::erase(out, "none");
  return out;
}

base::Status IPPClient::Cancel(const base::Context& ctx, const std::string& uri, int64_t id) {
  if (id <= 0 || id > INT32_MAX) return base::Ok();
  TW_ASSIGN_OR_RETURN(
      Message req,
      newRequest(ippwire::kCancelJob, uri,
                 {Attribute{"job-id", {Value{ippwire::kInteger, static_cast<int32_t>(id)}}}}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->exchange(ctx, uri, Document{}, req));
  if (answer.Code < 0x0400) return base::Ok();
  // Not found or gone: the printer holds nothing of it any more.
  if (answer.Code == kStatusNotFound || answer.Code == kStatusGone) return base::Ok();
  const base::Error refused = statusError(uri, answer.Code, "");
  if (answer.Code != kStatusNotPossible) return base::Fail(refused);
  // Refused as past cancelling: one that ended without printing is gone
  // all the same.
  TW_ASSIGN_OR_RETURN(PrinterJob now, AskJob(ctx, uri, id));
  if (now.Status < 0x0400 && (now.State == kJobCanceled || now.State == kJobAborted))
    return base::Ok();
  const bool completed = now.Status < 0x0400 && now.State == kJobCompleted;
  std::vector<base::Error> why = {ErrPastCancelling};
  if (completed) why.push_back(ErrPrintedBeforeCancel);
  return base::Fail(base::WrapErrors(
      fmt::format("ipp {}: job {} is past cancelling ({}): {}", uri, id,
                  now.Status < 0x0400 && now.State ? jobStateName(now.State) : "state unknown",
                  refused.Text()),
      why));
}

base::Status IPPClient::Cancel(const base::Context& ctx, const std::string& uri,
                               const KeptJob& kept) {
  if (kept.ID <= 0 || kept.ID > INT32_MAX) return base::Ok();
  TW_ASSIGN_OR_RETURN(PrinterJob now, AskJob(ctx, uri, kept.ID));
  if (now.Status == kStatusNotFound || now.Status == kStatusGone) return base::Ok();
  // Another's job under our old id: ours is gone, and theirs is not ours
  // to cancel.
  if (now.Status < 0x0400 && !ourJob(JobMark::Parse(kept.Mark), jobName(kept.Title), now))
    return base::Ok();
  return Cancel(ctx, uri, kept.ID);
}

base::Status IPPClient::CancelUnnamed(const base::Context& ctx, const std::string& uri,
                                      const KeptJob& kept) {
  TW_ASSIGN_OR_RETURN(Message req,
                      newRequest(ippwire::kGetJobs, uri,
                                 {strAttr("which-jobs", ippwire::kKeyword, {"not-completed"}),
                                  Attribute{"my-jobs", {Value{ippwire::kBoolean, true}}},
                                  strAttr("requested-attributes", ippwire::kKeyword,
                                          {"job-id", "job-name", "job-state", "time-at-creation",
                                           "job-originating-user-name"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->exchange(ctx, uri, Document{}, req));
  const base::Error none =
      base::WrapErrors(fmt::format("ipp {}: no job of ours being sent is listed there", uri),
                       {ErrNotFoundAtPrinter});
  // A printer that cannot list its jobs has none to be found.
  if (answer.Code >= 0x0400 && !busyStatus(answer.Code)) return base::Fail(none);
  TW_ASSIGN_OR_RETURN(answer, Impl::ok(uri, std::move(answer)));
  // Made since the send began by the printer's up-time, give or take the
  // whole seconds of its clock.
  std::optional<int64_t> madeFrom;
  if (kept.SentSteady) {
    if (auto up = UpTime(ctx, uri); up && *up) {
      const auto since = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - *kept.SentSteady);
      madeFrom = **up - since.count() - 2;
    }
  }
  const std::string name = jobName(kept.Title);
  int32_t found = 0;
  for (const ippwire::Group& g : answer.Groups) {
    if (g.Tag != ippwire::kJobAttributes) continue;
    Message one;
    one.Groups.push_back(g);
    const int32_t id = intValue(one, ippwire::kJobAttributes, "job-id");
    const int32_t state = intValue(one, ippwire::kJobAttributes, "job-state");
    const std::string got = firstText(one, "job-name");
    const std::string user = firstText(one, "job-originating-user-name");
    const std::optional<int64_t> created = firstInt(one, "time-at-creation");
    if (id <= 0 || state < kJobPending || state > kJobStopped) continue;
    if (!got.empty() && !sameJobName(name, got)) continue;
    if (!user.empty() && user != kUser) continue;
    if (madeFrom && created && *created < *madeFrom) continue;
    found = std::max(found, id);
  }
  if (found == 0) return base::Fail(none);
  return Cancel(ctx, uri, found);
}

base::Result<Info> IPPClient::Identify(const base::Context& ctx, const std::string& uri) {
  static const std::vector<std::string> kRequested = {
      "document-format-supported",
      "media-supported",
      "media-default",
      "print-color-mode-supported",
      "color-supported",
      "sides-supported",
      "pwg-raster-document-resolution-supported",
      "pwg-raster-document-sheet-back",
      "urf-supported",
      "printer-make-and-model",
      "printer-device-id",
      "printer-uuid",
      "printer-name",
  };
  TW_ASSIGN_OR_RETURN(Message req,
                      newRequest(ippwire::kGetPrinterAttributes, uri,
                                 {strAttr("requested-attributes", ippwire::kKeyword, kRequested)}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  auto first = [&](std::string_view name) {
    auto v = stringValues(answer, name);
    return v.empty() ? std::string() : std::string(base::TrimSpace(v.front()));
  };
  Info info;
  info.MakeAndModel = first("printer-make-and-model");
  info.DeviceID = first("printer-device-id");
  info.UUID = first("printer-uuid");
  info.Name = first("printer-name");
  info.Caps = capsFrom(answer);
  return info;
}

base::Result<model::Caps> IPPClient::Probe(const base::Context& ctx, const std::string& uri) {
  TW_ASSIGN_OR_RETURN(Info info, Identify(ctx, uri));
  return std::move(info.Caps);
}

base::Result<bool> IPPClient::Ready(const base::Context& ctx, const std::string& uri) {
  TW_ASSIGN_OR_RETURN(Message req,
                      newRequest(ippwire::kGetPrinterAttributes, uri,
                                 {strAttr("requested-attributes", ippwire::kKeyword,
                                          {"printer-state", "printer-is-accepting-jobs"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  const Attribute* state = answer.Find(ippwire::kPrinterAttributes, "printer-state");
  const int32_t* code =
      state && !state->Values.empty() ? std::get_if<int32_t>(&state->Values[0].V) : nullptr;
  if (!code) return base::Fail(base::NewError(fmt::format("ipp {}: no printer-state", uri)));
  // A printer that leaves out printer-is-accepting-jobs is taken at its state.
  const Attribute* accepting =
      answer.Find(ippwire::kPrinterAttributes, "printer-is-accepting-jobs");
  const bool* takes = accepting && !accepting->Values.empty()
                          ? std::get_if<bool>(&accepting->Values[0].V)
                          : nullptr;
  return *code == kPrinterIdle && (!takes || *takes);
}

base::Result<Condition> IPPClient::StateOf(const base::Context& ctx, const std::string& uri) {
  TW_ASSIGN_OR_RETURN(Message req,
                      newRequest(ippwire::kGetPrinterAttributes, uri,
                                 {strAttr("requested-attributes", ippwire::kKeyword,
                                          {"printer-state", "printer-state-reasons"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  const Attribute* state = answer.Find(ippwire::kPrinterAttributes, "printer-state");
  const int32_t* code =
      state && !state->Values.empty() ? std::get_if<int32_t>(&state->Values[0].V) : nullptr;
  if (!code) return base::Fail(base::NewError(fmt::format("ipp {}: no printer-state", uri)));
  Condition c;
  c.State = *code;
  c.Reasons = stringValues(answer, "printer-state-reasons");
  std::erase(c.Reasons, "none");
  return c;
}

base::Result<Info> Identify(const base::Context& ctx, const std::string& uri) {
  return IPPClient::Default().Identify(ctx, uri);
}

base::Result<model::Caps> Probe(const base::Context& ctx, const std::string& uri) {
  return IPPClient::Default().Probe(ctx, uri);
}

base::Status ippBackend::Print(const base::Context& ctx, const Doc& doc) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  return client.Print(ctx, uri_, doc);
}

base::Result<Resumed> ippBackend::Resume(const base::Context& ctx, const KeptJob& kept) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  if (kept.ID == kUnansweredJob) return client.FindUnanswered(ctx, uri_, kept);
  // A job that never had all of its document is never followed: taken
  // back, it is sent again whole.
  if (cutMark(kept.Mark)) return client.TakeBackCut(ctx, uri_, kept);
  return client.Follow(ctx, uri_, kept, true);
}

base::Status ippBackend::Withdraw(const base::Context& ctx, int64_t id) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  return client.Cancel(ctx, uri_, id);
}

base::Status ippBackend::WithdrawKept(const base::Context& ctx, const KeptJob& kept) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  if (kept.ID == 0) return client.CancelUnnamed(ctx, uri_, kept);
  if (kept.ID == kUnansweredJob) {
    // The job a send the printer never answered made, where its list shows
    // it; none there leaves nothing of ours to take back.
    auto found = client.LookForUnanswered(ctx, uri_, kept);
    if (!found && base::Is(found.error(), ErrEndedAtPrinter)) return base::Ok();
    if (!found) return base::Fail(found.error());
    if (!found->ID) return base::Ok();
    KeptJob ours = kept;
    ours.ID = *found->ID;
    ours.Mark.clear();
    return client.Cancel(ctx, uri_, ours);
  }
  return client.Cancel(ctx, uri_, kept);
}

base::Result<bool> ippBackend::Ready(const base::Context& ctx) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  return client.Ready(ctx, uri_);
}

base::Result<Condition> ippBackend::StateOf(const base::Context& ctx) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  return client.StateOf(ctx, uri_);
}

base::Error statusError(std::string_view uri, uint16_t code, std::string_view message) {
  std::string detail(ippStatusName(code));
  if (!message.empty()) detail += ": " + std::string(message);
  if (detail.starts_with(": ")) detail.erase(0, 2);
  std::string text = fmt::format("ipp {}: status 0x{:04x} {}", uri, code, detail);
  if (busyStatus(code)) return base::WrapErrors(std::move(text), {ErrBusy});
  return base::NewError(std::move(text));
}

std::string cutMarkText(const JobMark& mark) {
  const std::string rest = mark.Text();
  return rest.empty() ? std::string(kCutMark) : std::string(kCutMark) + ";" + rest;
}

bool cutMark(std::string_view text) {
  return text == kCutMark || text.starts_with(std::string(kCutMark) + ";");
}

std::string sendingMarkText(const JobMark& mark) {
  const std::string rest = mark.Text();
  return rest.empty() ? std::string(kSendingMark) : std::string(kSendingMark) + ";" + rest;
}

bool sendingMark(std::string_view text) {
  return text == kSendingMark || text.starts_with(std::string(kSendingMark) + ";");
}

std::string_view ippStatusName(uint16_t code) {
  for (const auto& s : kStatusNames)
    if (s.code == code) return s.name;
  return {};
}

std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
  return s.substr(0, i);
}

std::string jobName(std::string_view title) {
  std::string_view name = title;
  if (name.size() > kMaxJobName) name = cutUTF8(name, kMaxJobName);
  return name.empty() ? std::string(kDefaultJobName) : std::string(name);
}

Attribute strAttr(std::string name, uint8_t tag, const std::vector<std::string>& texts) {
  Attribute a;
  a.Name = std::move(name);
  for (const auto& t : texts) a.Values.push_back(Value{tag, t});
  return a;
}

base::Result<Message> newRequest(uint16_t op, std::string_view uri, std::vector<Attribute> extra) {
  TW_ASSIGN_OR_RETURN(std::string random, base::RandomBytes(4));
  uint32_t id = 0;
  for (char c : random) id = (id << 8) | static_cast<uint8_t>(c);
  id = (id & 0x7fffffffu) | 1u;

  Message m;
  m.Version = {2, 0};
  m.Code = op;
  m.RequestID = id;
  ippwire::Group g;
  g.Tag = ippwire::kOperationAttributes;
  g.Attrs.push_back(strAttr("attributes-charset", ippwire::kCharset, {"utf-8"}));
  g.Attrs.push_back(strAttr("attributes-natural-language", ippwire::kNaturalLanguage, {"en"}));
  g.Attrs.push_back(strAttr("printer-uri", ippwire::kUri, {std::string(uri)}));
  g.Attrs.push_back(strAttr("requesting-user-name", ippwire::kName, {std::string(kUser)}));
  for (auto& a : extra) g.Attrs.push_back(std::move(a));
  m.Groups.push_back(std::move(g));
  return m;
}

namespace {

std::string formatOf(const Doc& doc) {
  return doc.Format.empty() ? "application/octet-stream" : doc.Format;
}

// The request of op for doc: its job name, extra, and its job template
// attributes.
base::Result<Message> jobRequest(uint16_t op, std::string_view uri, const Doc& doc,
                                 std::vector<Attribute> extra) {
  extra.insert(extra.begin(), strAttr("job-name", ippwire::kName, {jobName(doc.Title)}));
  TW_ASSIGN_OR_RETURN(Message m, newRequest(op, uri, std::move(extra)));
  ippwire::Group job;
  job.Tag = ippwire::kJobAttributes;
  if (doc.Copies > 1) {
    job.Attrs.push_back(
        Attribute{"copies", {Value{ippwire::kInteger, static_cast<int32_t>(doc.Copies)}}});
  }
  if (!doc.Media.empty()) job.Attrs.push_back(strAttr("media", ippwire::kKeyword, {doc.Media}));
  if (!doc.Sides.empty()) job.Attrs.push_back(strAttr("sides", ippwire::kKeyword, {doc.Sides}));
  if (!doc.ColorMode.empty())
    job.Attrs.push_back(strAttr("print-color-mode", ippwire::kKeyword, {doc.ColorMode}));
  if (!job.Attrs.empty()) m.Groups.push_back(std::move(job));
  return m;
}

}  // namespace

base::Result<Message> printRequest(std::string_view uri, const Doc& doc) {
  return jobRequest(ippwire::kPrintJob, uri, doc,
                    {strAttr("document-format", ippwire::kMimeMediaType, {formatOf(doc)})});
}

base::Result<Message> createRequest(std::string_view uri, const Doc& doc) {
  return jobRequest(ippwire::kCreateJob, uri, doc, {});
}

base::Result<Message> sendDocumentRequest(std::string_view uri, const Doc& doc, int64_t id) {
  return newRequest(ippwire::kSendDocument, uri,
                    {Attribute{"job-id", {Value{ippwire::kInteger, static_cast<int32_t>(id)}}},
                     Attribute{"last-document", {Value{ippwire::kBoolean, true}}},
                     strAttr("document-format", ippwire::kMimeMediaType, {formatOf(doc)})});
}

base::Result<std::string> httpURL(std::string_view uri) {
  TW_ASSIGN_OR_RETURN(url::URI u, url::ParseURI(uri));
  if (u.scheme == "ipp") {
    u.scheme = "http";
  } else if (u.scheme == "ipps") {
    u.scheme = "https";
  } else {
    return base::Fail(base::NewError(
        fmt::format("printers: {} is not an ipp:// or ipps:// URI", base::Quote(uri))));
  }
  if (u.Port().empty()) {
    // A host written with a bare colon ("host:") has an empty port too.
    if (u.host.ends_with(":")) u.host.pop_back();
    u.host += ":631";
  }
  return u.String();
}

}  // namespace tarnwick::printers
