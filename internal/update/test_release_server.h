// Test support: a release service on 127.0.0.1 over HTTPS (Python's
// http.server with ssl) with a certificate from a CA made for the test.
// It serves the files of a folder and answers listed paths with redirects
// or without a length. Run it inside a private network namespace. For tests
// only.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::update::testing {

class ReleaseServer {
 public:
  // Keys, certificates and the served folder (root()) live in dir.
  explicit ReleaseServer(std::string dir) : dir_(std::move(dir)) {}
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // A path answered with a redirect to location (status 302).
  void Redirect(const std::string& path, const std::string& location) {
    redirects_[path] = location;
  }
  // A path whose answer carries no Content-Length (the body ends with the
  // connection).
  void NoLength(const std::string& path) { noLength_.push_back(path); }

  // Makes the CA and the certificate for 127.0.0.1 and starts the server;
  // false with why() on failure.
  bool Start() {
    if (!Prepare(testutil::FreePort())) return false;
    proc_ = testutil::Process(Command(), dir_ + "/server.out");
    if (!testutil::WaitForPort(port_)) {
      auto out = base::io::ReadFile(dir_ + "/server.out");
      why_ = "the release server did not start: " + (out ? *out : "");
      return false;
    }
    return true;
  }

  // Makes the keys, certificates and script for a server on port, without
  // starting it (a test that runs it elsewhere uses Command).
  bool Prepare(int port) {
    port_ = port;
    root_ = dir_ + "/www";
    std::filesystem::create_directories(root_);
    auto run = [&](const std::vector<std::string>& argv) {
      auto r = testutil::RunProcess(argv);
      if (r.exitCode != 0) why_ = r.out;
      return r.exitCode == 0;
    };
    std::string ca = dir_ + "/ca", srv = dir_ + "/srv";
    if (!run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj",
              "/CN=Tarnwick test releases CA"}))
      return false;
    if (!run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", srv + ".key", "-out", srv + ".csr", "-subj", "/CN=127.0.0.1"}))
      return false;
    if (!base::io::WriteFile(srv + ".ext", "subjectAltName=IP:127.0.0.1\n")) return false;
    if (!run({"openssl", "x509", "-req", "-in", srv + ".csr", "-CA", ca + ".pem", "-CAkey",
              ca + ".key", "-CAcreateserial", "-out", srv + ".pem", "-days", "2", "-extfile",
              srv + ".ext"}))
      return false;
    std::string config = "{\"redirects\": {";
    bool first = true;
    for (const auto& [p, l] : redirects_) {
      config += (first ? "" : ", ") + quote(p) + ": " + quote(l);
      first = false;
    }
    config += "}, \"nolength\": [";
    for (size_t i = 0; i < noLength_.size(); i++) config += (i ? ", " : "") + quote(noLength_[i]);
    config += "]}";
    if (!base::io::WriteFile(dir_ + "/config.json", config)) return false;
    return static_cast<bool>(base::io::WriteFile(dir_ + "/server.py", kScript));
  }

  // The server's command line; with from and to, the folder's paths as
  // another mount namespace sees them (from replaced by to).
  [[nodiscard]] std::vector<std::string> Command(const std::string& from = "",
                                                 const std::string& to = "") const {
    auto at = [&](std::string p) {
      if (!from.empty() && p.starts_with(from)) p = to + p.substr(from.size());
      return p;
    };
    std::string srv = dir_ + "/srv";
    return {"/usr/bin/python3",        at(dir_ + "/server.py"),
            std::to_string(port_),     at(root_),
            at(srv + ".pem"),          at(srv + ".key"),
            at(dir_ + "/config.json"), at(dir_ + "/requests.log")};
  }

  [[nodiscard]] std::string Base() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/releases/";
  }
  [[nodiscard]] std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string CAPath() const { return dir_ + "/ca.pem"; }
  [[nodiscard]] std::string CA() const {
    auto r = base::io::ReadFile(CAPath());
    return r ? *r : "";
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& why() const { return why_; }
  // The request lines ("GET /releases/stable.json") received so far.
  [[nodiscard]] std::string Requests() const {
    auto r = base::io::ReadFile(dir_ + "/requests.log");
    return r ? *r : "";
  }
  // Writes a file under root().
  bool Put(const std::string& path, const std::string& data) {
    std::string full = root_ + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    return static_cast<bool>(base::io::WriteFile(full, data));
  }

 private:
  static std::string quote(const std::string& s) { return "\"" + s + "\""; }

  static constexpr const char* kScript = R"PY(
import http.server, json, os, ssl, sys, threading
port, root, cert, key, config, logpath = sys.argv[1:7]
cfg = json.load(open(config))
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_GET(self):
        with lock:
            with open(logpath, "a") as f:
                f.write("GET %s cache-control=%s\n" % (self.path, self.headers.get("Cache-Control")))
        loc = cfg["redirects"].get(self.path)
        if loc:
            self.send_response(302)
            self.send_header("Location", loc)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        p = os.path.join(root, self.path.lstrip("/"))
        if not os.path.isfile(p):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(p, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if self.path in cfg["nolength"]:
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)PY";

  std::string dir_;
  std::string root_;
  std::map<std::string, std::string> redirects_;
  std::vector<std::string> noLength_;
  int port_ = 0;
  std::string why_;
  testutil::Process proc_;
};

}  // namespace tarnwick::update::testing
