// The transport of one request to a printer and its answer: over the HTTP
// client's pool of connections, or a connection of its own for a document
// made as it is sent; the one TLS upgrade a printer may ask for; what a
// printer offers beyond a plain Print-Job.
#include "internal/printers/ipp_transport.h"

#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <utility>

#include "internal/base/digest.h"
#include "internal/base/io.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/printers/busy.h"
#include "internal/url/uri.h"

namespace tarnwick::printers {

using ippwire::Attribute;
using ippwire::Message;
using ippwire::Value;

namespace {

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
// How long what a printer said of compression holds, and how long a printer
// that did not answer the question is sent documents as they are before
// it is asked again.
constexpr base::Duration kCompressionKnown = std::chrono::hours(1);
constexpr base::Duration kCompressionUnknown = std::chrono::minutes(1);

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

void drain(http::Response& resp) {
  base::io::Discard sink;
  base::io::LimitedReader limited(resp.Body(), kDrainLimit);
  (void)base::io::Copy(sink, limited);
  resp.Close();
}

}  // namespace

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

IPPClient::Impl::Impl(const Limits& l)
    : http(options(l)), streamLimits{l.connect, l.tlsHandshake, l.responseHeader, l.stall} {}

http::ClientOptions IPPClient::Impl::options(const Limits& l) {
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

bool IPPClient::Impl::upgraded(std::string_view authority) const {
  std::lock_guard lock(upgradedMu);
  return upgradedHosts.find(authority) != upgradedHosts.end();
}

void IPPClient::Impl::markUpgraded(std::string authority) {
  std::lock_guard lock(upgradedMu);
  upgradedHosts.insert(std::move(authority));
}

base::Result<Answer> IPPClient::Impl::post(const base::Context& ctx, const std::string& addr,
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
    if (doc.hooks.firstByte)
      body = std::make_shared<FirstByteReader>(body, msg->size(), doc.hooks.firstByte);
    CountingReader counted(*body, doc.trace ? &doc.trace->handed : nullptr,
                           doc.trace ? &doc.trace->whole : nullptr);
    TW_ASSIGN_OR_RETURN(StreamAnswer got, PostStreamed(ctx, addr, "application/ipp", counted,
                                                       streamLimits, doc.hooks.lastByte));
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

base::Result<Message> IPPClient::Impl::exchange(const base::Context& ctx, const std::string& uri,
                                                const Document& doc, const Message& request,
                                                base::Error* cut) {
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

base::Result<Message> IPPClient::Impl::roundTrip(const base::Context& ctx, const std::string& uri,
                                                 const Document& doc, const Message& request) {
  TW_ASSIGN_OR_RETURN(Message answer, exchange(ctx, uri, doc, request));
  return ok(uri, std::move(answer));
}

base::Result<Message> IPPClient::Impl::ok(const std::string& uri, Message answer) {
  if (answer.Code < 0x0400) return answer;
  std::string message;
  if (const Attribute* sm = answer.Find(ippwire::kOperationAttributes, "status-message");
      sm && !sm->Values.empty()) {
    if (const auto* text = std::get_if<std::string>(&sm->Values[0].V)) message = *text;
  }
  return base::Fail(statusError(uri, answer.Code, message));
}

base::Result<Message> IPPClient::Impl::printJob(const base::Context& ctx, const std::string& uri,
                                                const Doc& doc, int fd, int64_t size, bool gzip,
                                                base::Error& cut) {
  TW_ASSIGN_OR_RETURN(Message req, printRequest(uri, doc, userName()));
  return withDocument(ctx, uri, doc, std::move(req), fd, size, gzip, cut, {});
}

base::Result<Message> IPPClient::Impl::sendDocument(const base::Context& ctx,
                                                    const std::string& uri, const Doc& doc,
                                                    int64_t id, bool gzip, base::Error& cut,
                                                    BodyHooks hooks, bool& madeBadly) {
  TW_ASSIGN_OR_RETURN(Message req, sendDocumentRequest(uri, doc, id, userName()));
  return withDocument(ctx, uri, doc, std::move(req), -1, 0, gzip, cut, std::move(hooks),
                      &madeBadly);
}

base::Result<Message> IPPClient::Impl::withDocument(const base::Context& ctx,
                                                    const std::string& uri, const Doc& doc,
                                                    Message req, int fd, int64_t size, bool gzip,
                                                    base::Error& cut, BodyHooks hooks,
                                                    bool* madeBadly) {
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
    body.produced = std::make_shared<ProducedBody>(ctx, doc.Produce ? doc.Produce : fromFile, gzip,
                                                   kProducedAhead, std::move(spill));
    body.hooks = std::move(hooks);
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

Offers IPPClient::Impl::offers(const base::Context& ctx, const std::string& uri,
                               base::Duration askLimit) {
  const base::MonoTime now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(compressionMu);
    if (auto it = compression.find(uri); it != compression.end() && now < it->second.until)
      return it->second.offers;
  }
  Offers got;
  base::Duration holds = kCompressionUnknown;
  auto req = newRequest(userName(), ippwire::kGetPrinterAttributes, uri,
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

bool IPPClient::Impl::takesOperation(const Message& answer, uint16_t op) {
  const Attribute* a = answer.Find(ippwire::kPrinterAttributes, "operations-supported");
  if (!a) return false;
  return std::ranges::any_of(a->Values, [op](const Value& v) {
    const int32_t* code = std::get_if<int32_t>(&v.V);
    return code && *code == op;
  });
}

void IPPClient::Impl::refuseGzip(const std::string& uri) { refuse(uri, &Offers::gzip); }

void IPPClient::Impl::refuseCreateJob(const std::string& uri) { refuse(uri, &Offers::createJob); }

void IPPClient::Impl::refuse(const std::string& uri, bool Offers::*what) {
  std::lock_guard lock(compressionMu);
  Compression& c = compression[uri];
  c.offers.*what = false;
  c.until = std::chrono::steady_clock::now() + kCompressionKnown;
}

IPPClient::IPPClient(Limits limits) : impl_(std::make_unique<Impl>(limits)), limits_(limits) {}
IPPClient::~IPPClient() = default;

IPPClient& IPPClient::Default() {
  // Never destroyed: worker threads may still use it while the process exits.
  static IPPClient* client = new IPPClient();
  return *client;
}

std::string IPPClient::Impl::userName() const {
  std::lock_guard lock(userMu);
  return user;
}

void IPPClient::Impl::setUserName(std::string name) {
  std::lock_guard lock(userMu);
  user = name.empty() ? std::string(kUser) : std::move(name);
}

void IPPClient::SetUserName(std::string name) { impl_->setUserName(std::move(name)); }
std::string IPPClient::UserName() const { return impl_->userName(); }
std::string IPPClient::user() const { return impl_->userName(); }

std::string ServerUserName(std::string_view serverID) {
  serverID = base::TrimSpace(serverID);
  if (serverID.empty()) return std::string(kUser);
  const std::string digest = base::SHA256(serverID);
  std::string out = std::string(kUser) + "-";
  for (size_t i = 0; i < 4; i++) out += fmt::format("{:02x}", static_cast<uint8_t>(digest[i]));
  return out;
}

bool IPPClient::Upgraded(std::string_view authority) const { return impl_->upgraded(authority); }
void IPPClient::CloseIdleConnections() const { impl_->http.CloseIdleConnections(); }

base::Error statusError(std::string_view uri, uint16_t code, std::string_view message) {
  std::string detail(ippStatusName(code));
  if (!message.empty()) detail += ": " + std::string(message);
  if (detail.starts_with(": ")) detail.erase(0, 2);
  std::string text = fmt::format("ipp {}: status 0x{:04x} {}", uri, code, detail);
  if (busyStatus(code)) return base::WrapErrors(std::move(text), {ErrBusy});
  return base::NewError(std::move(text));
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

Attribute strAttr(std::string name, uint8_t tag, const std::vector<std::string>& texts) {
  Attribute a;
  a.Name = std::move(name);
  for (const auto& t : texts) a.Values.push_back(Value{tag, t});
  return a;
}

base::Result<Message> newRequest(uint16_t op, std::string_view uri, std::vector<Attribute> extra) {
  return newRequest(kUser, op, uri, std::move(extra));
}

base::Result<Message> newRequest(std::string_view user, uint16_t op, std::string_view uri,
                                 std::vector<Attribute> extra) {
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
  g.Attrs.push_back(strAttr("requesting-user-name", ippwire::kName, {std::string(user)}));
  for (auto& a : extra) g.Attrs.push_back(std::move(a));
  m.Groups.push_back(std::move(g));
  return m;
}

base::Result<std::string> httpURL(std::string_view uri) {
  TW_ASSIGN_OR_RETURN(url::URI u, url::ParseURI(LowerHost(uri)));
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
