// The test print agent (testdata/agent.py) run as a child process on
// loopback, with its control endpoints. For tests only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "internal/model/odoo_link.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::odoo::testing {

inline constexpr const char* kToken = "secret-token";

class Agent {
 public:
  explicit Agent(const std::string& dir);
  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] std::string url() const;

  // Replaces the jobs it hands out.
  void SetJobs(const nlohmann::json& jobs);
  // Makes the next `times` calls of path misbehave (-1: every call; 0: none).
  void Misbehave(const std::string& path, const std::string& mode, int times = -1,
                 double delay = 0);
  // Every call it received (path, params, request, headers), the recorded
  // reports (job_id, ok, error) and the jobs with their states.
  [[nodiscard]] nlohmann::json State();
  [[nodiscard]] nlohmann::json Calls(const std::string& path);
  [[nodiscard]] nlohmann::json Results() { return State()["results"]; }

 private:
  nlohmann::json request(const std::string& method, const std::string& path,
                         const std::string& body);
  testutil::Process proc_;
  int port_ = 0;
};

// The enabled link "HQ" of site main to the agent at url, with its token,
// as a test stores it.
[[nodiscard]] model::OdooLink LinkTo(const std::string& url);

// A job object as the agent hands it out; content is the document itself
// (base64-encoded here).
[[nodiscard]] nlohmann::json Job(int64_t id, const std::string& type, const std::string& queue,
                                 const std::string& doc);
[[nodiscard]] nlohmann::json RawJob(int64_t id, const std::string& host, int port,
                                    const std::string& doc);

// socat as a raw printer on 127.0.0.1: every connection's bytes appended to
// a file. Only inside a private network namespace.
struct RawPrinter {
  RawPrinter(const std::string& dir, const std::string& name);
  [[nodiscard]] std::string Received() const;
  int port;
  std::string file;
  testutil::Process proc;
  bool ok = false;
};

// A small valid one-page PDF.
[[nodiscard]] std::string SamplePDF();

}  // namespace tarnwick::odoo::testing
