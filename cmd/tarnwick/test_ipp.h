// IPP requests as a phone sends them, for the tests of the serve command.
// For tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <regex>
#include <string>

#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {

// An IPP request of the operation with the attributes every request needs.
inline std::string ippRequest(uint16_t op, const std::string& printerURI,
                              const std::string& doc = "") {
  std::string b;
  auto u16 = [&](uint16_t v) {
    b.push_back(char(v >> 8));
    b.push_back(char(v));
  };
  auto attr = [&](uint8_t tag, const std::string& name, const std::string& value) {
    b.push_back(char(tag));
    u16(uint16_t(name.size()));
    b += name;
    u16(uint16_t(value.size()));
    b += value;
  };
  b += std::string("\x02\x00", 2);
  u16(op);
  b += std::string("\x00\x00\x00\x01\x01", 5);
  attr(0x47, "attributes-charset", "utf-8");
  attr(0x48, "attributes-natural-language", "en");
  attr(0x45, "printer-uri", printerURI);
  attr(0x42, "requesting-user-name", "anna");
  if (!doc.empty()) attr(0x49, "document-format", "application/pdf");
  b.push_back(0x03);
  return b + doc;
}

// Writes dir/gpa.test, an ipptool test that asks Get-Printer-Attributes for
// the printer's state and its reasons, as a print dialog does; its path.
inline std::string writeStateTest(const std::string& dir) {
  const std::string test = dir + "/gpa.test";
  std::ofstream(test) << "{\n NAME \"state\"\n OPERATION Get-Printer-Attributes\n"
                         " GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language en\n"
                         " ATTR uri printer-uri $uri\n"
                         " ATTR keyword requested-attributes printer-state,printer-state-reasons\n"
                         " STATUS successful-ok\n}\n";
  return test;
}

// ipptool sends op (Get-Job-Attributes or Cancel-Job) for job to uri over
// TLS, as a phone does; its exit code (0: successful-ok) and output.
inline testutil::ProcessResult phoneAsks(const std::string& dir, const std::string& uri,
                                         const std::string& op, int64_t job,
                                         const std::string& lang = "en") {
  const std::string test = dir + "/" + op + ".test";
  std::ofstream(test) << "{\n NAME \"" << op << "\"\n OPERATION " << op << "\n"
                      << " GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language "
                      << lang
                      << "\n"
                         " ATTR uri printer-uri $uri\n ATTR integer job-id $job\n"
                         " ATTR name requesting-user-name anna\n"
                         " STATUS successful-ok\n"
                      << (op == "Get-Job-Attributes" ? " EXPECT job-state\n" : "") << "}\n";
  return testutil::RunProcess(
      {"ipptool", "-tv", "-T", "20", "-d", "job=" + std::to_string(job), uri, test}, "",
      std::chrono::seconds(60));
}

// The job-state a phone reads for its job with Get-Job-Attributes, or ""
// when the answer was no IPP success.
inline std::string phoneJobState(const std::string& dir, const std::string& uri, int64_t job) {
  auto r = phoneAsks(dir, uri, "Get-Job-Attributes", job);
  std::smatch m;
  if (r.exitCode != 0 || !std::regex_search(r.out, m, std::regex(R"(job-state \(enum\) = (\S+))")))
    return "";
  return m[1];
}

}  // namespace tarnwick::cmd
