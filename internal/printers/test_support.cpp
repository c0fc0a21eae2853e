/*
 * Supplies the printers and servers that tests talk to: ippeveprinter processes, and a scripted
 * server on a loopback port with HTTP and IPP helpers. ScriptedServer hands accepted connections
 * to its handler, each on a thread of its own. A handler such as AnswerIPP reads requests with
 * HTTPReader, decodes the body with DecodeIPPRequest and sends its reply through HTTPAnswer, with
 * IPPAnswer at hand to build the IPP part. One DNS-SD daemon is shared by the tests and stopped at
 * their end. The rest makes or collects files and test data.
 */
#include "internal/printers/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/base/io.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/net/test_certs.h"

namespace fs = std::filesystem;

namespace tarnwick::printers::testsupport {

namespace {

struct SharedDaemon {
  std::mutex mu;
  std::unique_ptr<testutil::TempDir> dir;
  std::unique_ptr<testutil::DNSSD> dnssd;
};
SharedDaemon& shared() {
  static SharedDaemon* s = new SharedDaemon();
  return *s;
}

// Stops the shared daemons when the tests end.
class DaemonEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(shared().mu);
    shared().dnssd.reset();
    shared().dir.reset();
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DaemonEnvironment);

// Hands back first the bytes already read, then the connection's own.
class PrefixConn final : public net::Conn {
 public:
  PrefixConn(std::shared_ptr<net::Conn> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!prefix_.empty() && !buf.empty()) {
      // A read returns prefix bytes or the connection's, never both: with 1 byte kept and a buffer
      // of 100, the first read gives 1.
      size_t n = std::min(buf.size(), prefix_.size());
      std::copy_n(prefix_.data(), n, buf.data());
      prefix_.erase(0, n);
      return n;
    }
    return inner_->Read(buf);
  }
  base::Status Write(std::string_view d) override { return inner_->Write(d); }
  base::Status Close() override { return inner_->Close(); }
  base::Status SetDeadline(base::MonoTime t) override { return inner_->SetDeadline(t); }
  base::Status SetReadDeadline(base::MonoTime t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::MonoTime t) override { return inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::shared_ptr<net::Conn> inner_;
  std::string prefix_;
};

}  // namespace

testutil::DNSSD* SharedDNSSD(std::string* why) {
  auto& s = shared();
  std::lock_guard lock(s.mu);
  if (!s.dnssd) {
    s.dir = std::make_unique<testutil::TempDir>("tw-printers-dnssd");
    s.dnssd = std::make_unique<testutil::DNSSD>(s.dir->path());
  }
  // A daemon that failed to start is kept, so later callers get its error at once instead of
  // another attempt.
  if (!s.dnssd->ok()) {
    if (why) *why = s.dnssd->error();
    return nullptr;
  }
  return s.dnssd.get();
}

ConfPrinter::ConfPrinter(const std::string& dir, int port,
                         const std::vector<std::string>& attrLines, const std::string& name)
    : spool_(dir + "/spool-" + std::to_string(port)), port_(port) {
  fs::create_directories(spool_);
  std::string conf = dir + "/printer-" + std::to_string(port) + ".conf";
  {
    std::ofstream out(conf);
    for (const auto& l : attrLines) out << l << "\n";
  }
  proc_ = testutil::Process({"ippeveprinter", "-r", "off", "-n", "localhost", "-p",
                             std::to_string(port), "-k", "-d", spool_, "-a", conf, name},
                            dir + "/ippeveprinter-" + std::to_string(port) + ".log");
  ok_ = proc_.pid() > 0 && testutil::WaitForPort(port);
}

std::string ConfPrinter::uri() const {
  return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print";
}

std::vector<std::string> FilesUnder(const std::string& dir) {
  // Times come first in the pair, so the oldest file leads and equal times fall back to the path.
  // A directory that cannot be opened gives an empty list.
  std::vector<std::pair<fs::file_time_type, std::string>> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.emplace_back(it->last_write_time(), it->path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(f.second);
  return out;
}

bool WaitForFiles(const std::string& dir, size_t n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (FilesUnder(dir).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

base::Status HTTPReader::fill() {
  char tmp[16384];
  TW_ASSIGN_OR_RETURN(size_t n, c_.Read(tmp));
  buf_.append(tmp, n);
  return base::Ok();
}

base::Result<HTTPRequest> HTTPReader::ReadHead() {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) TW_RETURN_IF_ERROR(fill());
  std::string head = buf_.substr(0, end);
  // What follows the empty line stays in buf_, as one read may already have brought part of the
  // body or the next request.
  buf_.erase(0, end + 4);
  HTTPRequest req;
  auto lines = base::Split(head, "\r\n");
  auto first = base::Split(lines[0], " ");
  if (first.size() < 2) return base::Fail(base::NewError("bad request line " + lines[0]));
  req.method = first[0];
  req.target = first[1];
  for (size_t i = 1; i < lines.size(); i++) {
    // Split at the first colon: "Host: localhost:631" gives host and localhost:631. A line without
    // one is skipped, and a repeated name keeps its last value.
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    req.headers[base::ToLower(lines[i].substr(0, colon))] =
        std::string(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  return req;
}

base::Status HTTPReader::ReadBody(HTTPRequest& req) {
  if (auto te = req.headers.find("transfer-encoding");
      te != req.headers.end() && base::EqualFold(te->second, "chunked")) {
    req.body.clear();
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) TW_RETURN_IF_ERROR(fill());
      size_t size = 0;
      // The size is hexadecimal and parsing stops at the first other character, so 1a;x gives 26
      // and the extension is dropped.
      auto [end, ec] = std::from_chars(buf_.data(), buf_.data() + eol, size, 16);
      if (ec != std::errc() || end == buf_.data())
        return base::Fail(base::NewError("bad chunk size " + buf_.substr(0, eol)));
      buf_.erase(0, eol + 2);
      while (buf_.size() < size + 2) TW_RETURN_IF_ERROR(fill());
      // The chunk's data is followed by a line end of 2 bytes that is not part of it: for size 5,
      // 5 bytes go to the body and 7 leave buf_.
      req.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      // No trailer fields: the last chunk ends with its empty line.
      if (size == 0) return base::Ok();
    }
  }
  // Stays 0 without a Content-Length, which gives an empty body rather than a wait for the
  // connection's end.
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end())
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), length);
  while (buf_.size() < length) TW_RETURN_IF_ERROR(fill());
  req.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return base::Ok();
}

base::Result<HTTPRequest> HTTPReader::Read() {
  TW_ASSIGN_OR_RETURN(HTTPRequest req, ReadHead());
  if (auto it = req.headers.find("expect");
      it != req.headers.end() && base::EqualFold(it->second, "100-continue")) {
    // Sent before the body is read, because a client that asked for it may hold the body back
    // until it comes.
    TW_RETURN_IF_ERROR(c_.Write("HTTP/1.1 100 Continue\r\n\r\n"));
  }
  TW_RETURN_IF_ERROR(ReadBody(req));
  return req;
}

std::string HTTPAnswer(const std::string& status, const std::string& body,
                       const std::string& contentType, const std::string& extraHeaders) {
  // Each line of extraHeaders must bring its own line end; the empty line added after them closes
  // the head.
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" +
         body;
}

std::string IPPAnswer(uint16_t status, uint32_t requestID,
                      std::vector<ippwire::Attribute> operationAttrs,
                      std::vector<ippwire::Attribute> printerAttrs) {
  std::vector<ippwire::Group> groups;
  if (!printerAttrs.empty())
    groups.push_back({ippwire::kPrinterAttributes, std::move(printerAttrs)});
  return IPPAnswerGroups(status, requestID, std::move(operationAttrs), std::move(groups));
}

std::string IPPAnswerGroups(uint16_t status, uint32_t requestID,
                            std::vector<ippwire::Attribute> operationAttrs,
                            std::vector<ippwire::Group> groups) {
  ippwire::Message m;
  m.Version = {2, 0};
  m.Code = status;
  m.RequestID = requestID;
  ippwire::Group op{ippwire::kOperationAttributes, {}};
  // IPP requires these two attributes first and in this order, so the caller's follow them.
  op.Attrs.push_back({"attributes-charset", {{ippwire::kCharset, std::string("utf-8")}}});
  op.Attrs.push_back(
      {"attributes-natural-language", {{ippwire::kNaturalLanguage, std::string("en")}}});
  for (auto& a : operationAttrs) op.Attrs.push_back(std::move(a));
  m.Groups.push_back(std::move(op));
  for (auto& g : groups) m.Groups.push_back(std::move(g));
  auto s = m.EncodeToString();
  return s ? *s : std::string();
}

base::Result<IPPRequest> DecodeIPPRequest(const std::string& body) {
  base::io::StringReader r(body);
  TW_ASSIGN_OR_RETURN(ippwire::Message m, ippwire::Decode(r));
  IPPRequest out;
  out.msg = std::move(m);
  // The document is what the decoder left unread: with 1000 bytes of body and 880 remaining, it
  // starts at byte 120.
  out.document = body.substr(body.size() - r.Remaining());
  return out;
}

ScriptedServer::ScriptedServer(Handler handler, std::shared_ptr<const net::TLSConfig> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
  auto l = net::Listen("127.0.0.1:0");
  if (!l) return;
  listener_ = std::move(*l);
  std::string addr = listener_->Addr();
  std::string_view port = std::string_view(addr).substr(addr.rfind(':') + 1);
  std::from_chars(port.data(), port.data() + port.size(), port_);
  acceptor_ = std::thread([this] { serve(); });
}

void ScriptedServer::serve() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c) return;
    accepted_++;
    std::lock_guard lock(mu);
    net::Conn* raw = c->get();
    // The bare pointer is valid while it is in conns_: the thread holds the connection and removes
    // the entry under mu before letting it go.
    conns_.push_back(raw);
    threads_.emplace_back([this, conn = std::shared_ptr<net::Conn>(std::move(*c)), raw]() mutable {
      std::shared_ptr<net::Conn> use = conn;
      bool tls = false;
      if (tls_) {
        char first = 0;
        // One byte tells the two kinds apart on the same port: 0x16 opens a TLS handshake.
        // PrefixConn then gives it back, since the handshake or the handler needs it.
        auto n = conn->Read(std::span<char>(&first, 1));
        if (n && *n == 1) {
          auto prefixed = std::make_unique<PrefixConn>(conn, std::string(1, first));
          if (first == 0x16) {
            use = std::shared_ptr<net::Conn>(net::TLSServer(std::move(prefixed), tls_));
            tls = true;
          } else {
            use = std::move(prefixed);
          }
        } else {
          use.reset();
        }
      }
      if (use) handler_(*use, tls);
      if (use) (void)use->Close();
      (void)conn->Close();
      std::lock_guard lock(mu);
      conns_.erase(std::find(conns_.begin(), conns_.end(), raw));
    });
  }
}

ScriptedServer::~ScriptedServer() {
  if (!listener_) return;
  (void)listener_->Close();
  // The order matters: the closed listener ends the accept loop, and once that is joined no
  // connection or thread is added. Closing the connections then wakes handlers blocked in a read.
  // The threads are moved out and joined without mu, since each takes it to remove its connection.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu);
    for (net::Conn* c : conns_) (void)c->Close();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string WriteDoc(const testutil::TempDir& dir, const std::string& name, std::string_view head,
                     size_t randomTail) {
  std::string data(head);
  data += base::RandomBytes(randomTail).value();
  std::string path = dir.Join(name);
  EXPECT_TRUE(base::io::WriteFile(path, data).has_value());
  return path;
}

std::shared_ptr<const net::TLSConfig> SelfSignedTLS() {
  auto pem = net::testing::MakeCert("printer.test", "DNS:localhost,IP:127.0.0.1", false);
  auto cfg = std::make_shared<net::TLSConfig>();
  auto cert = net::Certificate::FromPEM(pem.cert, pem.key);
  if (cert) cfg->certificates.push_back(*cert);
  return cfg;
}

void AnswerIPP(net::Conn& conn, const std::function<std::string(const IPPRequest&)>& answer) {
  // One reader serves the whole connection, as it may hold bytes of the next request. The loop
  // ends at the first failed read, decode or write, and such a failure gets no answer.
  HTTPReader r(conn);
  for (;;) {
    auto req = r.Read();
    if (!req) return;
    auto ipp = DecodeIPPRequest(req->body);
    if (!ipp) return;
    if (!conn.Write(HTTPAnswer("200 OK", answer(*ipp)))) return;
  }
}

void Splice(net::Conn& a, net::Conn& b) {
  // An end or error in one direction stops both: each pump closes both connections, which ends the
  // other pump's read. Without that, back.join() could wait forever.
  auto pump = [](net::Conn& from, net::Conn& to) {
    char buf[16384];
    for (;;) {
      auto n = from.Read(buf);
      if (!n || !to.Write(std::string_view(buf, *n))) break;
    }
    (void)from.Close();
    (void)to.Close();
  };
  std::thread back([&] { pump(b, a); });
  pump(a, b);
  back.join();
}

std::string RasterLike(size_t size) {
  std::string out = "RaS2";
  while (out.size() < size) {
    // Each round adds 3900 equal and 196 random bytes, 4096 in all, so the data compresses well
    // but not to nothing. For a size of 5000, 4 + 2 * 4096 = 8196 bytes are built and then cut. A
    // size below 4 cuts into the RaS2 mark itself.
    out.append(3900, '\xff');
    out += base::RandomBytes(196).value();
  }
  out.resize(size);
  return out;
}

base::Status WritePieces(base::io::Writer& out, std::string_view data) {
  constexpr size_t kPiece = 48 << 10;
  while (!data.empty()) {
    // A piece is at most 49152 bytes, so 100000 go out as 49152, 49152 and 1696; the first failed
    // write ends the loop.
    std::string_view part = data.substr(0, kPiece);
    TW_RETURN_IF_ERROR(out.Write(part));
    data.remove_prefix(part.size());
  }
  return base::Ok();
}

}  // namespace tarnwick::printers::testsupport
