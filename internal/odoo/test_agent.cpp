/*
 * Gives tests an agent and a raw printer as child processes, and builds the links, jobs and PDF to
 * feed them. The agent passes its port back through a file, which the constructor waits for; after
 * that, each control call goes through request() to that port. Jobs built here reach the agent by
 * SetJobs, and what it recorded comes back as a fresh State() snapshot that Calls() filters. The
 * printer's output is read from the file that its socat process appends to.
 */
#include "internal/odoo/test_agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "internal/base/random.h"
#include "internal/http/client.h"

namespace tarnwick::odoo::testing {

// Each agent needs a directory of its own, since the names of the port file and log are fixed. On
// a timeout port_ stays 0, which makes ok() false.
Agent::Agent(const std::string& dir) {
  const std::string portFile = dir + "/agent.port";
  // Debian's interpreter, not a version manager's shim on PATH: a shim is a
  // shell script that can take seconds to start on a loaded machine.
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  proc_ = testutil::Process(
      {python, std::string(TW_SOURCE_DIR) + "/internal/odoo/testdata/agent.py", portFile},
      dir + "/agent.log");
  for (int i = 0; i < 1200; i++) {  // up to 30 s
    std::ifstream in(portFile);
    int p = 0;
    // The file may be absent or still empty, in which case the extraction fails and the next round
    // opens it again.
    if (in >> p && p > 0) {
      port_ = p;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (port_ == 0) ADD_FAILURE() << "the test agent did not start";
}

std::string Agent::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Gives null when the call or the reading of the body fails, though just the failed call is
// recorded as a test failure.
nlohmann::json Agent::request(const std::string& method, const std::string& path,
                              const std::string& body) {
  http::Client c;
  http::Request req;
  req.method = method;
  req.url = url() + path;
  req.body = body;
  auto resp = c.Do(base::Context::Background(), std::move(req));
  if (!resp) {
    ADD_FAILURE() << "agent " << path << ": " << resp.error().Text();
    return nullptr;
  }
  auto text = resp->ReadBody();
  if (!text) return nullptr;
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  return nlohmann::json::parse(*text, nullptr, false);
}

void Agent::SetJobs(const nlohmann::json& jobs) { request("POST", "/control/jobs", jobs.dump()); }

void Agent::Misbehave(const std::string& path, const std::string& mode, int times, double delay) {
  request(
      "POST", "/control/misbehave",
      nlohmann::json{{"path", path}, {"mode", mode}, {"times", times}, {"delay", delay}}.dump());
}

nlohmann::json Agent::State() { return request("GET", "/control/state", ""); }

nlohmann::json Agent::Calls(const std::string& path) {
  nlohmann::json out = nlohmann::json::array();
  const nlohmann::json state = State();
  for (const auto& c : state["calls"])
    if (c["path"] == path) out.push_back(c);
  return out;
}

nlohmann::json Job(int64_t id, const std::string& type, const std::string& queue,
                   const std::string& doc) {
  // The library turns a braced list into an object when each element is a pair starting with a
  // string. Host and port are false here because Odoo sends false for an unset field; RawJob sets
  // those two and leaves queue false instead.
  return {{"id", id},
          {"title", "Job " + std::to_string(id)},
          {"content_type", type},
          {"connection", "system"},
          {"host", false},
          {"port", false},
          {"queue", queue},
          {"content", base::Base64(doc)}};
}

model::OdooLink LinkTo(const std::string& url) {
  model::OdooLink link;
  link.Name = "HQ";
  link.URL = url;
  link.Token = kToken;
  link.Site = "main";
  link.Enabled = true;
  return link;
}

nlohmann::json RawJob(int64_t id, const std::string& host, int port, const std::string& doc) {
  return {{"id", id},
          {"title", "Label " + std::to_string(id)},
          {"content_type", "zpl"},
          {"connection", "raw"},
          {"host", host},
          {"port", port},
          {"queue", false},
          {"content", base::Base64(doc)}};
}

RawPrinter::RawPrinter(const std::string& dir, const std::string& name)
    : port(testutil::FreePort()), file(dir + "/" + name + ".got") {
  // With fork the listener outlives each connection, and append adds later connections' bytes
  // after the earlier ones. The -u option copies one way only, from the socket to the file.
  proc = testutil::Process({"socat", "-u",
                            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                            "OPEN:" + file + ",creat,append"});
  ok = testutil::WaitForPort(port);
}

// A file that does not exist yet reads as an empty string, so this can be called before anything
// was printed.
std::string RawPrinter::Received() const {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SamplePDF() {
  // One A4 page with a line of text; offsets computed below.
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  const std::string stream = "BT /F1 24 Tf 72 760 Td (Delivery slip) Tj ET";
  // Filled in late because /Length must be the exact byte count of the stream, 44 for this text.
  objs[3] =
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); i++) {
    // Taken before the object is appended, so it points at the object's number: the first is 9,
    // the length of the header line. Element i becomes object i + 1, which the references in the
    // texts above rely on.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The table also counts object 0, the head of the free list, so five objects give a size of 6
  // here and in the trailer.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, as readers find entries by multiplication; the space
    // before the newline is part of that. Offset 9 becomes "0000000009 00000 n ".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace tarnwick::odoo::testing
