// Test helpers of the enrollment page and the profile: a certificate
// authority of the test's own made with the openssl command, the checks of
// `openssl cms -verify` and of Python's plistlib (from testutil), and a
// real store with printers and devices. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/devices/guard.h"
#include "internal/devices/service.h"
#include "internal/net/tls.h"
#include "internal/store/store.h"
#include "internal/testutil/profile_check.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::web::enroll::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs argv; records a test failure with its output unless it exits 0.
inline bool Run(const std::vector<std::string>& argv) {
  auto r = testutil::RunProcess(argv);
  if (r.exitCode != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << cmd << "exited " << r.exitCode << ":\n" << r.out;
    return false;
  }
  return true;
}

// A certificate authority made with the openssl command: a root, an
// intermediate it signs, and two server certificates for localhost and
// 127.0.0.1: one signed by the root itself (RSA key), one by the
// intermediate (P-256 key). The files stay in dir.
struct TestCA {
  std::string dir;
  std::string rootFile;  // the root's PEM, the trust anchor of every check
  std::shared_ptr<const net::Certificate> direct;   // root -> leaf
  std::shared_ptr<const net::Certificate> chained;  // root -> intermediate -> leaf
  std::shared_ptr<const net::Certificate> other;    // a second root's leaf
  std::string interPEM, directPEM, chainedPEM, otherPEM;

  explicit TestCA(const std::string& d) : dir(d) {
    std::string caExt = dir + "/ca.ext", leafExt = dir + "/leaf.ext";
    WriteFile(caExt,
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    WriteFile(leafExt,
              "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,"
              "keyEncipherment\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1\nauthorityKeyIdentifier=keyid\n");
    rootFile = dir + "/root.pem";
    bool ok = root("root", "Tarnwick Test Root") && root("other-root", "Another Test Root") &&
              issue("inter", "Tarnwick Test Intermediate", "root", caExt, "ec") &&
              issue("direct", "localhost", "root", leafExt, "rsa") &&
              issue("chained", "localhost", "inter", leafExt, "ec") &&
              issue("other", "localhost", "other-root", leafExt, "ec");
    if (!ok) return;
    interPEM = ReadFile(dir + "/inter.pem");
    directPEM = ReadFile(dir + "/direct.pem");
    chainedPEM = ReadFile(dir + "/chained.pem");
    otherPEM = ReadFile(dir + "/other.pem");
    direct = load(directPEM, "direct");
    chained = load(chainedPEM + interPEM, "chained");
    other = load(otherPEM, "other");
  }
  [[nodiscard]] bool ok() const { return direct && chained && other; }

  // A certificate from PEM texts (chain leaf first) and a key file of dir.
  [[nodiscard]] std::shared_ptr<const net::Certificate> load(const std::string& chainPEM,
                                                             const std::string& keyName) const {
    auto c = net::Certificate::FromPEM(chainPEM, ReadFile(dir + "/" + keyName + ".key"));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c.value_or(nullptr);
  }

 private:
  bool root(const std::string& name, const std::string& cn) {
    return Run({"openssl",
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:P-256",
                "-nodes",
                "-keyout",
                dir + "/" + name + ".key",
                "-out",
                dir + "/" + name + ".pem",
                "-days",
                "2",
                "-subj",
                "/CN=" + cn,
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
  }
  bool issue(const std::string& name, const std::string& cn, const std::string& issuer,
             const std::string& ext, const std::string& alg) {
    std::vector<std::string> req = {"openssl", "req",
                                    "-new",    "-nodes",
                                    "-keyout", dir + "/" + name + ".key",
                                    "-out",    dir + "/" + name + ".csr",
                                    "-subj",   "/CN=" + cn};
    if (alg == "rsa") {
      req.insert(req.end(), {"-newkey", "rsa:2048"});
    } else {
      req.insert(req.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    }
    return Run(req) && Run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA",
                            dir + "/" + issuer + ".pem", "-CAkey", dir + "/" + issuer + ".key",
                            "-CAcreateserial", "-out", dir + "/" + name + ".pem", "-days", "1",
                            "-sha256", "-extfile", ext});
  }
};

// The outside checks of a profile, shared with the tests of `serve`.
using testutil::PrintCMS;
using testutil::ReadPlist;
using testutil::Verified;
using testutil::VerifyCMS;

// Python's uuid5 of name in the namespace ns, for comparison.
inline std::string PythonUUID5(const std::string& ns, const std::string& name) {
  auto r = testutil::RunProcess(
      {"python3", "-c", "import sys, uuid\nprint(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2]))",
       ns, name});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

}  // namespace tarnwick::web::enroll::testing

// The checkers the profile tests need.
#define TW_REQUIRE_PROFILE_CHECKERS() \
  do {                                \
    TW_REQUIRE_PROGRAM("openssl");    \
    TW_REQUIRE_PROGRAM("python3");    \
  } while (0)
