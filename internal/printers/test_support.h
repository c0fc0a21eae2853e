// Test support for the printers package: the shared DNS-SD daemon that
// ippeveprinter needs, ippeveprinter instances with attributes of our own,
// and a scripted HTTP server on loopback for answers that no real printer
// gives on demand. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/ippwire/ippwire.h"
#include "internal/net/conn.h"
#include "internal/net/tls.h"
#include "internal/testutil/latch.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::printers::testsupport {

// The DNS-SD daemon of this test process, started on first use and stopped
// (by pid) when the tests end. Null with *why set when it cannot run.
testutil::DNSSD* SharedDNSSD(std::string* why);

// Skips (or fails in CI) the test unless ippeveprinter can run here.
#define TW_REQUIRE_EVE()                                                             \
  do {                                                                               \
    TW_REQUIRE_PROGRAM("ippeveprinter");                                             \
    TW_REQUIRE_PROGRAM("avahi-daemon");                                              \
    TW_REQUIRE_PROGRAM("dbus-daemon");                                               \
    if (!::tarnwick::testutil::InPrivateNetwork()) {                                 \
      if (::tarnwick::testutil::InCI()) FAIL() << "cannot make a network namespace"; \
      GTEST_SKIP() << "cannot make a network namespace (needs root)";                \
    }                                                                                \
    std::string why_;                                                                \
    if (!::tarnwick::printers::testsupport::SharedDNSSD(&why_)) FAIL() << why_;      \
  } while (0)

// ippeveprinter on 127.0.0.1:port whose printer attributes come from a
// configuration file of ATTR lines (make-and-model, device id, uuid,
// formats ...), spooling the documents it receives into dir/spool.
class ConfPrinter {
 public:
  ConfPrinter(const std::string& dir, int port, const std::vector<std::string>& attrLines,
              const std::string& name = "Eve");
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::string uri() const;
  [[nodiscard]] std::string spool() const { return spool_; }
  // Stops the printer by its pid.
  void Stop() { proc_.Stop(); }

 private:
  std::string spool_;
  int port_;
  bool ok_ = false;
  testutil::Process proc_;
};

// Every regular file under dir, oldest first.
std::vector<std::string> FilesUnder(const std::string& dir);
// Waits until dir holds at least n files.
bool WaitForFiles(const std::string& dir, size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// One HTTP request as a scripted server read it.
struct HTTPRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // keys lower-case
  std::string body;
};

// Reads requests from one connection; keeps what it read ahead.
class HTTPReader {
 public:
  explicit HTTPReader(net::Conn& c) : c_(c) {}
  // The request line and headers only.
  base::Result<HTTPRequest> ReadHead();
  // The body of head (by Content-Length, or chunked).
  base::Status ReadBody(HTTPRequest& req);
  // Head and body; answers "100 Continue" when asked.
  base::Result<HTTPRequest> Read();

 private:
  base::Status fill();
  net::Conn& c_;
  std::string buf_;
};

// "HTTP/1.1 <status>" with a body and Content-Length.
std::string HTTPAnswer(const std::string& status, const std::string& body,
                       const std::string& contentType = "application/ipp",
                       const std::string& extraHeaders = "");
// An encoded IPP answer with the status, request id and operation attributes
// (charset and language first) and printer attributes.
std::string IPPAnswer(uint16_t status, uint32_t requestID,
                      std::vector<ippwire::Attribute> operationAttrs = {},
                      std::vector<ippwire::Attribute> printerAttrs = {});
// The same with groups of any kind after the operation attributes.
std::string IPPAnswerGroups(uint16_t status, uint32_t requestID,
                            std::vector<ippwire::Attribute> operationAttrs,
                            std::vector<ippwire::Group> groups);
// The IPP request and the document behind it.
struct IPPRequest {
  ippwire::Message msg;
  std::string document;
};
base::Result<IPPRequest> DecodeIPPRequest(const std::string& body);
// Answers each IPP request on conn with 200 OK and the encoded IPP answer
// that answer gives, until the connection ends or a request does not
// decode.
void AnswerIPP(net::Conn& conn, const std::function<std::string(const IPPRequest&)>& answer);

// A server on 127.0.0.1 that hands each connection to a handler on a thread
// of its own. With TLS it looks at the first byte: a TLS hello makes the
// connection the server side of TLS (tls = true), anything else stays plain.
// The destructor closes the listener and every connection and joins the
// threads.
class ScriptedServer {
 public:
  using Handler = std::function<void(net::Conn& conn, bool tls)>;
  explicit ScriptedServer(Handler handler, std::shared_ptr<const net::TLSConfig> tls = nullptr);
  ~ScriptedServer();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  [[nodiscard]] int accepted() const { return accepted_.load(); }

 private:
  void serve();
  Handler handler_;
  std::shared_ptr<const net::TLSConfig> tls_;
  std::unique_ptr<net::Listener> listener_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu;  // guards conns_ and threads_
  std::vector<net::Conn*> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A gate that handlers wait on until the test lets them go (or 20 s pass).
using Gate = ::tarnwick::testutil::Latch;

// Writes dir/name holding head and then randomTail random bytes; returns
// its path.
std::string WriteDoc(const testutil::TempDir& dir, const std::string& name, std::string_view head,
                     size_t randomTail);

// size raster-like bytes: long runs of white with a little ink, as drawn
// pages have them (so that they compress as pages do).
std::string RasterLike(size_t size);
// Writes data to out in pieces, as a document is made.
base::Status WritePieces(base::io::Writer& out, std::string_view data);

// A TLS server configuration with a fresh self-signed certificate.
std::shared_ptr<const net::TLSConfig> SelfSignedTLS();

// Copies bytes both ways between a and b until either side ends.
void Splice(net::Conn& a, net::Conn& b);

}  // namespace tarnwick::printers::testsupport
