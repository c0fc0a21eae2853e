// The real executable's serve command in the background, for the tests of
// the serve command. For tests only.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/devices/service.h"
#include "internal/model/printer.h"
#include "internal/model/test_printer.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {

using namespace std::chrono_literals;

// serve's public side as the tests of serve see it: its port, the name its
// certificate is made for, and a small asset it always serves.
constexpr int kPublicPort = 8443;
constexpr const char* kName = "tarnwick.local";
constexpr const char* kAsset = "/static/favicon-32.png";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of the log that hold msg="..." or msg=word.
inline std::vector<std::string> linesWith(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// Polls pred until it holds or limit passes; whether it held.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// `tarnwick serve` running in the background, its log in a file (dir's
// serve.log, or logName in dir), its data in dir's data.
class ServeProcess {
 public:
  // env: more variables beside TARNWICK_LOG=debug; exe: the executable
  // (another release's, built from the history).
  ServeProcess(const std::string& dir, std::vector<std::string> extra = {},
               std::vector<std::string> env = {}, const std::string& logName = "serve.log",
               const std::string& exe = TW_TARNWICK_EXE)
      : log_(dir + "/" + logName) {
    std::vector<std::string> argv = {exe, "serve", "--data", dir + "/data"};
    for (auto& a : extra) argv.push_back(a);
    env.insert(env.begin(), "TARNWICK_LOG=debug");
    proc_ = testutil::Process(argv, log_, env);
  }
  // A start under the sanitizers on a loaded machine takes well over 20 s
  // (the drawing engine's own start among it): the default waits a minute,
  // which only a failing test ever uses up.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(needle) != std::string::npos) return true;
      if (!proc_.Running()) return Log().find(needle) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string Log() const { return readFile(log_); }
  testutil::Process& proc() { return proc_; }

 private:
  std::string log_;
  testutil::Process proc_;
};

// A one-page PDF made with Ghostscript in dir, showing word; its path.
inline std::string onePagePDF(const std::string& dir, const std::string& word) {
  std::string ps = dir + "/page.ps", pdf = dir + "/page.pdf";
  std::ofstream(ps) << "%!PS\n/Helvetica findfont 24 scalefont setfont 72 720 moveto (" << word
                    << ") show showpage\n";
  auto r = testutil::RunProcess({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                 "-sOutputFile=" + pdf, ps});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return pdf;
}

inline std::string adminArg(int port) { return "127.0.0.1:" + std::to_string(port); }

// Enrols a device of that name in the store in data (before serve starts);
// its key, or "" on a failure (reported).
inline std::string enrollDevice(const std::string& data, const std::string& name) {
  auto st = store::Open(data + "/tarnwick.db");
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return "";
  devices::Service devs{st->get(), nullptr};
  auto e = devs.Enroll(name, {});
  EXPECT_TRUE(e) << e.error().Text();
  return e ? e->key : "";
}

// Stores an enabled IPP printer of that slug (and name) at uri that takes
// PDF; its id, 0 on a failure (reported).
inline int64_t addPDFPrinter(store::Store& st, const std::string& slug, const std::string& uri) {
  model::Printer p;
  p.Slug = p.Name = slug;
  p.Kind = std::string(model::kKindIPP);
  p.URI = uri;
  p.Language = std::string(model::kLanguagePDF);
  p.Caps.Formats = {std::string(model::kFormatPDF)};
  p.Site = "main";
  p.Enabled = true;
  auto id = st.UpsertPrinter(p);
  EXPECT_TRUE(id) << id.error().Text();
  return id ? *id : 0;
}

// Writes a store in data (before serve starts) with one IPP printer of that
// slug at printerURI and one enrolled phone; the phone's key, or "" on a
// failure (reported).
inline std::string enrollWithPrinter(const std::string& data, const std::string& slug,
                                     const std::string& printerURI) {
  std::filesystem::create_directories(data);
  {
    auto st = store::Open(data + "/tarnwick.db");
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return "";
    model::Printer p = model::TestIPPPrinter(slug, printerURI);
    auto id = (*st)->UpsertPrinter(p);
    EXPECT_TRUE(id) << id.error().Text();
  }
  return enrollDevice(data, "Anna's iPhone");
}

// Writes a store in data (before serve starts) with the printers office (at
// officeURI) and down (at a port where nothing listens), and enrols the
// devices named; their keys in that order, fewer on a failure (reported).
inline std::vector<std::string> storeOfficeAndDown(const std::string& data,
                                                   const std::string& officeURI,
                                                   const std::vector<std::string>& devices) {
  std::filesystem::create_directories(data);
  std::vector<std::string> keys;
  auto st = store::Open(data + "/tarnwick.db");
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return keys;
  EXPECT_TRUE((*st)->UpsertPrinter(model::TestIPPPrinter("office", officeURI)));
  EXPECT_TRUE((*st)->UpsertPrinter(model::TestIPPPrinter(
      "down", "ipp://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/ipp/print")));
  devices::Service devs{st->get(), nullptr};
  for (const std::string& name : devices) {
    auto e = devs.Enroll(name, {});
    EXPECT_TRUE(e) << e.error().Text();
    if (e) keys.push_back(e->key);
  }
  return keys;
}

// The printers of slugs at uris stored in data, and phones enrolled for
// all of them; the phones' keys, fewer on a failure (reported).
inline std::vector<std::string> storePrintersAndPhones(
    const std::string& data, const std::vector<std::pair<std::string, std::string>>& printers,
    int phones = 1) {
  std::filesystem::create_directories(data + "/spool");
  std::vector<std::string> keys;
  auto st = store::Open(data + "/tarnwick.db");
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return keys;
  std::vector<int64_t> ids;
  for (const auto& [slug, uri] : printers) ids.push_back(addPDFPrinter(**st, slug, uri));
  for (int i = 0; i < phones; i++) {
    auto phone = devices::Service{st->get(), nullptr}.Enroll("Phone " + std::to_string(i), ids);
    EXPECT_TRUE(phone) << phone.error().Text();
    if (phone) keys.push_back(phone->key);
  }
  return keys;
}

// An ippeveprinter (named Hall, taking PDF) in dir that holds another
// client's job, sent straight to it as pdf, for paper a minute (its
// printer-state-reasons say media-empty, and it answers busy to the next
// job); nullptr when it or that job did not start (reported).
inline std::unique_ptr<testutil::EvePrinter> printerHeldForPaper(const std::string& dir,
                                                                 const std::string& pdf) {
  // It holds the job a minute, and ends with the printer that runs it.
  const std::string script = testutil::WritePrintCommand(
      dir,
      "echo 'STATE: +media-empty-error' >&2\n"
      "for i in $(seq 120); do kill -0 $PPID 2>/dev/null || exit 0; sleep 0.5; done");
  if (script.empty()) return nullptr;
  auto eve =
      std::make_unique<testutil::EvePrinter>(dir + "/eve", testutil::FreePort(), "application/pdf",
                                             "Hall", std::vector<std::string>{"-c", script});
  if (!eve->ok()) return nullptr;
  auto other = testutil::RunProcess({"ipptool", "-t", "-T", "30", "-f", pdf, eve->uri(),
                                     "/usr/share/cups/ipptool/print-job.test"},
                                    "", 60s);
  EXPECT_EQ(other.exitCode, 0) << other.out;
  if (other.exitCode != 0) return nullptr;
  return eve;
}

// What a phone reads of its job id with Get-Job-Attributes in lang, as
// ipptool prints it (-tv) from printerURI, with dir holding the test file.
inline std::string phoneReadsJob(const std::string& dir, const std::string& printerURI, int64_t id,
                                 const std::string& lang) {
  const std::string test = dir + "/gja-" + lang + ".test";
  std::ofstream(test) << "{\n NAME \"job\"\n OPERATION Get-Job-Attributes\n"
                         " GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language "
                      << lang << "\n ATTR uri printer-uri $uri\n ATTR integer job-id " << id
                      << "\n ATTR name requesting-user-name anna\n"
                         " STATUS successful-ok\n}\n";
  return testutil::RunProcess({"ipptool", "-tv", "-T", "20", printerURI, test}, "", 60s).out;
}

}  // namespace tarnwick::cmd
