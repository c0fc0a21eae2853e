// Test helpers of the print service: a real store with printers and
// enrolled devices, the real queue intake, the handler on the real HTTP
// server over TLS on loopback, a small HTTP/1.1 client over TLS that can
// also misbehave, and IPP request builders. For tests only.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/queue_submitter.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/devices/guard.h"
#include "internal/devices/service.h"
#include "internal/http/server.h"
#include "internal/http/test_recorder.h"
#include "internal/ippserver/attrs.h"
#include "internal/ippserver/service.h"
#include "internal/ippwire/ippwire.h"
#include "internal/net/tcp.h"
#include "internal/net/test_certs.h"
#include "internal/net/tls.h"
#include "internal/queue/queue.h"
#include "internal/store/store.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::ippserver::testing {

using testutil::FakeClock;
using testutil::LogCapture;
using testutil::TempDir;

// Names of the regular files in a folder, sorted.
inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A backend that prints nothing and notes what it is asked to withdraw;
// the ids in printed answer as a printer does that completed the job first.
class withdrawOnly : public printers::Backend {
 public:
  withdrawOnly(std::shared_ptr<std::vector<int64_t>> ids,
               std::shared_ptr<const std::set<int64_t>> printed)
      : ids_(std::move(ids)), printed_(std::move(printed)) {}
  base::Status Print(const base::Context&, const printers::Doc&) override {
    return base::Fail(base::NewError("test: no backend"));
  }
  base::Status Withdraw(const base::Context&, int64_t id) override {
    ids_->push_back(id);
    if (printed_->contains(id))
      return base::Fail(
          base::WrapErrors("ipp ipp://127.0.0.1:9/ipp/print: job " + std::to_string(id) +
                               " is past cancelling (completed): client-error-not-possible",
                           {printers::ErrPastCancelling, printers::ErrPrintedBeforeCancel}));
    return base::Ok();
  }

 private:
  std::shared_ptr<std::vector<int64_t>> ids_;
  std::shared_ptr<const std::set<int64_t>> printed_;
};

// A real store with three enabled printers (office: colour and duplex with
// A4 and Letter; mono: no capabilities; lab), a disabled one (off), and two
// devices: dev (every printer) and limited (office only), plus a revoked one.
struct World {
  TempDir dir{"ippsrv"};
  std::string spool;
  std::unique_ptr<store::Store> st;
  FakeClock clock;
  devices::Service devs;
  std::unique_ptr<devices::Guard> guard;
  std::unique_ptr<queue::Queue> q;
  std::unique_ptr<Submitter> sub;
  // The spooler ids the queue's backends were asked to withdraw.
  std::shared_ptr<std::vector<int64_t>> withdrawn = std::make_shared<std::vector<int64_t>>();
  // The spooler ids the printer has completed: a withdraw of them is refused
  // as too late. Set before the first withdraw.
  std::shared_ptr<std::set<int64_t>> printed = std::make_shared<std::set<int64_t>>();
  model::Printer office, mono, lab, off;
  std::string key, limitedKey, revokedKey;
  int64_t devID = 0, limitedID = 0, revokedID = 0;

  World() {
    spool = dir.path() + "/spool";
    std::filesystem::create_directories(spool);
    auto s = store::Open(dir.path() + "/tarnwick.db");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    st = std::move(*s);
    devs.St = st.get();
    guard = std::make_unique<devices::Guard>(clock.Func());
    q = queue::Queue::New(
        *st, spool,
        [](const base::Context&, const std::string&, std::string_view, const model::Caps&,
           const convert::Options&) -> base::Result<convert::Output> {
          return base::Fail(base::NewError("test: no conversion"));
        },
        [w = withdrawn,
         p = printed](const model::Printer&) -> base::Result<std::unique_ptr<printers::Backend>> {
          return std::make_unique<withdrawOnly>(w, p);
        },
        nullptr);
    sub = std::make_unique<app::QueueSubmitter>(*q);

    office = addPrinter("office", "Office Printer", true, true,
                        {{"iso_a4_210x297mm", 210, 297}, {"na_letter_8.5x11in", 215.9, 279.4}});
    mono = addPrinter("mono", "Mono", false, false, {});
    lab = addPrinter("lab", "Lab", false, false, {});
    off = addPrinter("off", "Off", false, false, {}, false);

    auto e = devs.Enroll("Anna's iPad", {});
    EXPECT_TRUE(e.has_value());
    key = e->key;
    devID = e->id;
    auto l = devs.Enroll("", {office.ID});
    EXPECT_TRUE(l.has_value());
    limitedKey = l->key;
    limitedID = l->id;
    auto r = devs.Enroll("old phone", {});
    EXPECT_TRUE(r.has_value());
    revokedKey = r->key;
    revokedID = r->id;
    EXPECT_TRUE(st->RevokeDevice(revokedID, base::Now()).has_value());
  }

  model::Printer addPrinter(std::string slug, std::string name, bool color, bool duplex,
                            std::vector<model::Media> media, bool enabled = true) {
    model::Printer p;
    p.Slug = std::move(slug);
    p.Name = std::move(name);
    p.Kind = std::string(model::kKindIPP);
    p.URI = "ipp://127.0.0.1:9/ipp/print";
    p.Language = "pdf";
    p.Site = "main";
    p.Caps.Color = color;
    p.Caps.Duplex = duplex;
    if (!media.empty()) p.Caps.Media = media;
    p.Enabled = enabled;
    auto id = st->UpsertPrinter(p);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Text());
    p.ID = id.value_or(0);
    return p;
  }

  Deps deps(int64_t maxBytes = 0, std::string host = "print.example", int port = 8443) {
    return Deps{&devs, guard.get(), st.get(), sub.get(), std::move(host), port, maxBytes};
  }

  // A job row as the operations would leave it.
  int64_t addJob(const model::Printer& p, int64_t device, std::string_view state,
                 std::string_view source = model::kSourceIPP, std::string error = {}) {
    model::Job j;
    j.Source = std::string(source);
    j.DeviceID = device;
    j.PrinterID = p.ID;
    j.Title = "t";
    j.State = std::string(state);
    j.Error = std::move(error);
    j.Copies = 1;
    auto id = st->CreateJob(j);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  model::Job job(int64_t id) {
    auto j = st->JobByID(id);
    EXPECT_TRUE(j.has_value()) << id;
    return j.value_or(model::Job{});
  }
  size_t jobCount() {
    auto j = st->ListJobs(100000);
    return j ? j->size() : 0;
  }
  size_t jobsIn(std::string_view state) {
    auto j = st->JobsInState(state);
    return j ? j->size() : 0;
  }
};

// An IPP request under construction: version 2.0, request id 1, the
// operation group with charset, language and printer-uri.
struct Req {
  ippwire::Message m;
  explicit Req(uint16_t op, std::string printerURI = "ipps://print.example:8443/p/k/s") {
    m.Version = {2, 0};
    m.Code = op;
    m.RequestID = 1;
    m.Groups.push_back(ippwire::Group{ippwire::kOperationAttributes, {}});
    Op(strA("attributes-charset", ippwire::kCharset, {"utf-8"}));
    Op(strA("attributes-natural-language", ippwire::kNaturalLanguage, {"en"}));
    if (!printerURI.empty()) Op(strA("printer-uri", ippwire::kUri, {printerURI}));
  }
  Req& Op(ippwire::Attribute a) {
    m.Groups[0].Attrs.push_back(std::move(a));
    return *this;
  }
  Req& Job(ippwire::Attribute a) {
    if (m.Groups.size() < 2 || m.Groups.back().Tag != ippwire::kJobAttributes)
      m.Groups.push_back(ippwire::Group{ippwire::kJobAttributes, {}});
    m.Groups.back().Attrs.push_back(std::move(a));
    return *this;
  }
  [[nodiscard]] std::string Bytes(std::string_view doc = {}) const {
    auto b = m.EncodeToString();
    EXPECT_TRUE(b.has_value());
    return b.value_or("") + std::string(doc);
  }
};

inline ippwire::Attribute nameA(std::string name, std::string v) {
  return strA(std::move(name), ippwire::kName, {std::move(v)});
}
inline ippwire::Attribute mimeA(std::string name, std::string v) {
  return strA(std::move(name), ippwire::kMimeMediaType, {std::move(v)});
}

// A small PDF document (what Sniff recognises).
inline std::string TinyPDF() {
  return "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
         "2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
}

// An HTTP answer as a client sees it.
struct Answer {
  int code = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  [[nodiscard]] std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
  // The body decoded as an IPP message (fails the test when it is not one).
  [[nodiscard]] ippwire::Message IPP() const {
    base::io::StringReader r(body);
    auto m = ippwire::Decode(r);
    EXPECT_TRUE(m.has_value()) << "answer is not IPP (HTTP " << code << "): " << body;
    return m.value_or(ippwire::Message{});
  }
};

// The handler called in process, as the server would call it.
inline Answer CallHandler(const http::Handler& h, std::string method, std::string path,
                          std::string body = {}, std::string contentType = "application/ipp",
                          std::string remote = "192.0.2.1:1234",
                          std::map<std::string, std::string> headers = {}) {
  http::ServerRequest r = http::NewTestRequest(method, path, std::move(body));
  r.remoteAddr = std::move(remote);
  if (!contentType.empty()) r.header.Set("Content-Type", contentType);
  for (const auto& [k, v] : headers) r.header.Set(k, v);
  http::ResponseRecorder w;
  h(w, r);
  Answer a;
  a.code = w.Code();
  for (const auto& [k, vs] : w.Result())
    if (!vs.empty()) a.headers[base::ToLower(k)] = vs.front();
  a.body = w.Body();
  return a;
}

// The handler on the real HTTP server over TLS on a loopback port.
class TLSServer {
 public:
  explicit TLSServer(http::Handler h, http::ServerOptions opts = {})
      : TLSServer([h](int) { return h; }, std::move(opts)) {}
  // make gets the port the server listens on (for the addresses it writes).
  explicit TLSServer(const std::function<http::Handler(int port)>& make,
                     http::ServerOptions opts = {}) {
    auto pem = net::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false);
    auto cert = net::Certificate::FromPEM(pem.cert, pem.key);
    EXPECT_TRUE(cert.has_value());
    auto cfg = std::make_shared<net::TLSConfig>();
    cfg->certificates.push_back(*cert);
    cfg->nextProtos = {"http/1.1"};
    cfg->sessionTicketsDisabled = true;
    opts.tlsConfig = cfg;
    if (!opts.errorLog) opts.errorLog = [](std::string_view) {};
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    std::shared_ptr<net::Listener> shared = std::move(*ln);
    addr_ = shared->Addr();
    port_ = std::stoi(addr_.substr(addr_.rfind(':') + 1));
    server_ = std::make_unique<http::Server>(make(port_), std::move(opts));
    thread_ = std::thread([this, shared] { (void)server_->ServeTLS(shared); });
  }
  ~TLSServer() {
    (void)server_->Close();
    thread_.join();
    server_.reset();
  }
  [[nodiscard]] const std::string& addr() const { return addr_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] http::Server& server() { return *server_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  int port_ = 0;
  std::thread thread_;
};

// One kept-alive HTTP/1.1 connection over TLS (no certificate check).
class Client {
 public:
  [[nodiscard]] static std::unique_ptr<Client> Dial(const std::string& addr) {
    auto cfg = std::make_shared<net::TLSConfig>();
    cfg->insecureSkipVerify = true;
    cfg->serverName = "localhost";
    auto c = net::DialTLS(base::Context::Background(), addr, cfg);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    if (!c) return nullptr;
    auto out = std::unique_ptr<Client>(new Client);
    out->conn_ = std::move(*c);
    (void)out->conn_->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    return out;
  }

  // The request head with a Content-Length of length bytes.
  [[nodiscard]] base::Status WriteHead(const std::string& method, const std::string& path,
                                       int64_t length, const std::string& contentType,
                                       const std::map<std::string, std::string>& extra = {}) {
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
    if (length >= 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
    head += "\r\n";
    return conn_->Write(head);
  }
  [[nodiscard]] base::Status Write(std::string_view data) { return conn_->Write(data); }
  void Close() { (void)conn_->Close(); }

  [[nodiscard]] base::Result<Answer> Do(const std::string& method, const std::string& path,
                                        const std::string& body,
                                        const std::string& contentType = "application/ipp",
                                        const std::map<std::string, std::string>& extra = {}) {
    TW_RETURN_IF_ERROR(
        WriteHead(method, path, static_cast<int64_t>(body.size()), contentType, extra));
    if (!body.empty()) TW_RETURN_IF_ERROR(conn_->Write(body));
    return Read(method == "HEAD");
  }

  // One answer: status line, headers, and a Content-Length or chunked body.
  [[nodiscard]] base::Result<Answer> Read(bool head = false) {
    Answer a;
    TW_ASSIGN_OR_RETURN(std::string status, line());
    if (status.size() < 12) return base::Fail(base::NewError("bad status line: " + status));
    a.code = std::stoi(status.substr(9, 3));
    for (;;) {
      TW_ASSIGN_OR_RETURN(std::string l, line());
      if (l.empty()) break;
      size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      a.headers[base::ToLower(l.substr(0, colon))] =
          std::string(base::TrimSpace(std::string_view(l).substr(colon + 1)));
    }
    if (head) return a;
    if (a.Header("transfer-encoding") == "chunked") {
      for (;;) {
        TW_ASSIGN_OR_RETURN(std::string sz, line());
        size_t n = std::stoul(sz, nullptr, 16);
        if (n == 0) {
          TW_ASSIGN_OR_RETURN(std::string end, line());
          (void)end;
          break;
        }
        TW_ASSIGN_OR_RETURN(std::string chunk, bytes(n + 2));
        a.body += chunk.substr(0, n);
      }
    } else {
      size_t n = a.Header("content-length").empty() ? 0 : std::stoul(a.Header("content-length"));
      TW_ASSIGN_OR_RETURN(a.body, bytes(n));
    }
    return a;
  }

 private:
  Client() = default;
  base::Status fill() {
    char buf[16384];
    TW_ASSIGN_OR_RETURN(size_t n, conn_->Read(std::span<char>(buf, sizeof buf)));
    buf_.append(buf, n);
    return base::Ok();
  }
  base::Result<std::string> line() {
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return l;
      }
      TW_RETURN_IF_ERROR(fill());
    }
  }
  base::Result<std::string> bytes(size_t n) {
    while (buf_.size() < n) TW_RETURN_IF_ERROR(fill());
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  std::unique_ptr<net::TLSConn> conn_;
  std::string buf_;
};

// The status of an IPP answer.
inline uint16_t StatusOf(const ippwire::Message& m) { return m.Code; }
// The status-message of an IPP answer, or "".
inline std::string MessageOf(const ippwire::Message& m) {
  const auto* a = m.Find(ippwire::kOperationAttributes, "status-message");
  if (a == nullptr || a->Values.empty()) return "";
  const auto* s = std::get_if<std::string>(&a->Values.front().V);
  return s ? *s : "";
}
// The groups with a tag, in order.
inline std::vector<const ippwire::Group*> GroupsOf(const ippwire::Message& m, uint8_t tag) {
  std::vector<const ippwire::Group*> out;
  for (const auto& g : m.Groups)
    if (g.Tag == tag) out.push_back(&g);
  return out;
}
// The first integer value of an attribute of the first group with the tag.
inline std::optional<int32_t> IntOf(const ippwire::Message& m, uint8_t tag, std::string_view name) {
  const auto* a = m.Find(tag, name);
  if (a == nullptr || a->Values.empty()) return std::nullopt;
  const auto* i = std::get_if<int32_t>(&a->Values.front().V);
  if (i == nullptr) return std::nullopt;
  return *i;
}
inline std::string TextOf(const ippwire::Message& m, uint8_t tag, std::string_view name) {
  const auto* a = m.Find(tag, name);
  if (a == nullptr || a->Values.empty()) return "";
  const auto* s = std::get_if<std::string>(&a->Values.front().V);
  return s ? *s : "";
}

}  // namespace tarnwick::ippserver::testing
