/*
 * Brings up an ACME authority in the constructor, in a fixed order: certificates, configuration,
 * DNS server, pebble, then a fetch of its root. A step found to have failed leaves its reason in
 * error_ and returns, so ok_ is set only once the root is in hand. Log and Count read pebble's log
 * file afresh at each call.
 */
#include "internal/testutil/pebble.h"

#include <fstream>
#include <sstream>

namespace tarnwick::testutil {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Pebble::Pebble(const std::string& dir, Options opts) : dir_(dir) {
  if (!InPrivateNetwork()) {
    error_ = "pebble runs only inside a private network namespace";
    return;
  }
  // A CA of our own and pebble's HTTPS certificate signed by it.
  caFile_ = dir + "/pebble-ca.pem";
  std::string script =
      "set -e; cd '" + dir +
      "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout pebble-ca.key -out pebble-ca.pem -days 2 -subj /CN=pebble-test-ca 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout pebble.key "
      "-out pebble.csr -subj /CN=localhost 2>/dev/null; "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext; "
      "openssl x509 -req -in pebble.csr -CA pebble-ca.pem -CAkey pebble-ca.key "
      "-CAcreateserial -days 2 -extfile san.ext -out pebble.pem 2>/dev/null";
  auto made = RunProcess({"sh", "-c", script});
  if (made.exitCode != 0) {
    error_ = "openssl: " + made.out;
    return;
  }
  port_ = FreePort();
  mgmtPort_ = FreePort();
  int dnsPort = FreePort();
  std::string block;
  // Builds the inside of a JSON array: the names a.test and b.test become "a.test","b.test", and
  // an empty list leaves []. The names go in unescaped.
  for (const auto& b : opts.blocklist) block += (block.empty() ? "\"" : ",\"") + b + "\"";
  std::ofstream cfg(dir + "/pebble.json");
  cfg << "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" << port_
      << "\",\"managementListenAddress\":\"127.0.0.1:" << mgmtPort_ << "\",\"certificate\":\""
      << dir << "/pebble.pem\",\"privateKey\":\"" << dir
      << "/pebble.key\",\"httpPort\":" << opts.httpPort << ",\"tlsPort\":" << opts.tlsPort
      << ",\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false"
      << ",\"domainBlocklist\":[" << block << "]";
  if (opts.validitySeconds > 0) cfg << ",\"certificateValidityPeriod\":" << opts.validitySeconds;
  cfg << "}}\n";
  // Closed before pebble starts, so that it reads the whole text and not what was flushed so far.
  cfg.close();

  std::string dnsAddr = "127.0.0.1:" + std::to_string(dnsPort);
  dns_ = Process({"pebble-challtestsrv", "-dns01", dnsAddr, "-http01", "", "-https01", "",
                  "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(FreePort()),
                  "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
                 dir + "/challtestsrv.log");
  std::vector<std::string> env = {"PEBBLE_VA_NOSLEEP=1"};
  for (const auto& e : opts.env) env.push_back(e);
  pebble_ = Process({"pebble", "-config", dir + "/pebble.json", "-dnsserver", dnsAddr},
                    dir + "/pebble.log", env);
  // Both ports are awaited, because the management port is used right below.
  if (!WaitForPort(port_) || !WaitForPort(mgmtPort_)) {
    error_ = "pebble did not start: " + Log();
    return;
  }
  // The HTTPS certificate is signed by the CA made above, so curl must be given that file; -f
  // turns an HTTP error into a failing exit code.
  auto root = RunProcess({"curl", "-sf", "--cacert", caFile_,
                          "https://127.0.0.1:" + std::to_string(mgmtPort_) + "/roots/0"});
  if (root.exitCode != 0 || root.out.find("BEGIN CERTIFICATE") == std::string::npos) {
    error_ = "fetch pebble's root: " + root.out;
    return;
  }
  rootPEM_ = root.out;
  std::ofstream(dir + "/pebble-root.pem") << rootPEM_;
  ok_ = true;
}

std::string Pebble::directoryURL() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/dir";
}

std::string Pebble::Log() const { return readAll(dir_ + "/pebble.log"); }

int Pebble::Count(const std::string& text) const {
  std::string log = Log();
  int n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + text.size())) ++n;
  return n;
}

}  // namespace tarnwick::testutil
