// The checks of a signed configuration profile by outside tools: the
// openssl command's `cms -verify` and Python's plistlib. For tests only;
// each needs its program (openssl, python3) on PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/testutil/testutil.h"

namespace tarnwick::testutil {

namespace profilecheck {
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void writeAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}
}  // namespace profilecheck

struct Verified {
  bool ok = false;
  std::string content;  // the signed content
  std::string output;   // what openssl said
};

// `openssl cms -verify` of a DER SignedData against the root in caFile
// alone (no system roots). The signer is a TLS server certificate, so any
// purpose is accepted. Scratch files go to dir.
inline Verified VerifyCMS(const std::string& dir, const std::string& der,
                          const std::string& caFile) {
  std::string in = dir + "/signed.der", out = dir + "/content.out";
  profilecheck::writeAll(in, der);
  std::filesystem::remove(out);
  auto r =
      RunProcess({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", in, "-CAfile",
                  caFile, "-no-CApath", "-no-CAstore", "-purpose", "any", "-out", out});
  return {r.exitCode == 0, profilecheck::readAll(out), r.out};
}

// What `openssl cms -cmsout -print` shows of the message's structure.
inline std::string PrintCMS(const std::string& dir, const std::string& der) {
  std::string in = dir + "/print.der";
  profilecheck::writeAll(in, der);
  return RunProcess({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", in}).out;
}

// The property list as Python's plistlib reads it, turned into JSON
// (booleans stay booleans, integers integers). Fails the test when plistlib
// refuses the document.
inline nlohmann::json ReadPlist(const std::string& dir, const std::string& xml) {
  std::string in = dir + "/profile.plist", out = dir + "/profile.json";
  profilecheck::writeAll(in, xml);
  std::filesystem::remove(out);
  auto r = RunProcess(
      {"python3", "-c",
       "import json, plistlib, sys\n"
       "with open(sys.argv[1], 'rb') as f: v = plistlib.load(f, fmt=plistlib.FMT_XML)\n"
       "with open(sys.argv[2], 'w', encoding='utf-8') as f: json.dump(v, f, ensure_ascii=False)\n",
       in, out});
  EXPECT_EQ(r.exitCode, 0) << "plistlib refused the profile:\n" << r.out << "\n" << xml;
  if (r.exitCode != 0) return nullptr;
  return nlohmann::json::parse(profilecheck::readAll(out), nullptr, false);
}

}  // namespace tarnwick::testutil
