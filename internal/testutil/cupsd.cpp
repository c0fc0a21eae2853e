/*
 * Runs a private cupsd on a loopback port, with its configuration, logs and spool under one
 * folder. The constructor writes the configuration and opens the folders before Restart launches
 * the server, which needs both. After that, run points the CUPS command line tools at it, and
 * waitSettled asks it over IPP whether a queue is ready. The folder and port stay the same across
 * restarts, so a new process finds the same files.
 */
#include "internal/testutil/cupsd.h"

#include <cups/cups.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/io.h"

namespace tarnwick::testutil {

namespace fs = std::filesystem;

void OpenToCupsFilters(const std::string& path) {
  std::error_code ec;
  // Sets mode 0755, since filters run as the user lp and must read files and pass through folders
  // that belong to the test's user. Errors land in ec and are dropped.
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
}

Cupsd::Cupsd(const std::string& d) : dir(d), port(FreePort()) {
  for (const char* sub : {"etc/ppd", "etc/ssl", "log", "cache", "state", "spool", "tmp"})
    fs::create_directories(dir + "/" + sub);
  // No location or policy here asks for a login, so tests can administer queues without a
  // password.
  std::ofstream(dir + "/etc/cupsd.conf")
      << "LogLevel debug\nListen 127.0.0.1:" << port
      << "\nBrowsing No\nDefaultAuthType None\nWebInterface No\nPreserveJobHistory Yes\n"
         "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
         "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
         "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
  std::ofstream(dir + "/etc/cups-files.conf")
      << "ServerRoot " << dir << "/etc\nAccessLog " << dir << "/log/access_log\nErrorLog " << dir
      << "/log/error_log\nPageLog " << dir << "/log/page_log\nCacheDir " << dir
      << "/cache\nStateDir " << dir << "/state\nRequestRoot " << dir << "/spool\nTempDir " << dir
      << "/tmp\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n"
         "Sandboxing Relaxed\nUser lp\nGroup lp\nSystemGroup root\n";
  // The parent must be opened too, or lp could not reach dir through it. The recursive walk leaves
  // out dir itself, which is why it gets a call of its own.
  OpenToCupsFilters(fs::path(dir).parent_path().string());
  for (auto& e : fs::recursive_directory_iterator(dir)) OpenToCupsFilters(e.path().string());
  OpenToCupsFilters(dir);
  ok = Restart();
}

bool Cupsd::Restart() {
  // The old server must be gone before the new one can listen on the same port.
  proc.Stop();
  // With -f cupsd stays in the foreground, so proc holds the server itself and not a parent that
  // has already exited.
  proc = Process({"cupsd", "-f", "-c", dir + "/etc/cupsd.conf", "-s", dir + "/etc/cups-files.conf"},
                 dir + "/cupsd.out");
  return proc.pid() > 0 && WaitForPort(port);
}

std::string Cupsd::server() const { return "127.0.0.1:" + std::to_string(port); }

std::string Cupsd::errorLog() const {
  auto s = base::io::ReadFile(dir + "/log/error_log");
  // Keeps the last 60000 bytes: a log of 75000 is returned from offset 15000.
  return s ? s->substr(s->size() > 60000 ? s->size() - 60000 : 0) : "";
}

ProcessResult Cupsd::run(std::vector<std::string> argv) const {
  // The server option goes right after the program name, ahead of the caller's own options, so
  // argv must hold at least that name.
  argv.insert(argv.begin() + 1, {"-h", server()});
  return RunProcess(argv, "", std::chrono::seconds(90));
}

bool Cupsd::waitSettled(const std::string& queue, const std::vector<std::string>& formats,
                        std::chrono::seconds limit) const {
  auto settled = [&] {
    http_t* http =
        httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
    if (!http) return false;
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    std::string uri = "ipp://localhost/printers/" + queue;
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    // cupsDoRequest frees req, so only the response is deleted below.
    ipp_t* resp = cupsDoRequest(http, req, "/");
    bool ok = false;
    if (resp) {
      ipp_attribute_t* model = ippFindAttribute(resp, "printer-make-and-model", IPP_TAG_TEXT);
      ipp_attribute_t* state = ippFindAttribute(resp, "printer-state", IPP_TAG_ENUM);
      ipp_attribute_t* accepting =
          ippFindAttribute(resp, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
      const char* m = model ? ippGetString(model, 0, nullptr) : nullptr;
      // A queue counts as ready only with a non-empty model name, idle and accepting jobs.
      ok = m && *m && state && ippGetInteger(state, 0) == IPP_PSTATE_IDLE && accepting &&
           ippGetBoolean(accepting, 0);
      ipp_attribute_t* supported =
          ippFindAttribute(resp, "document-format-supported", IPP_TAG_MIMETYPE);
      // Each wanted format must be listed. When the attribute is missing, supported is null and
      // any wanted format fails; with no formats wanted, this check and the log check fall away.
      for (const auto& f : formats) {
        bool listed = false;
        for (int i = 0; supported && i < ippGetCount(supported); i++) {
          const char* s = ippGetString(supported, i, nullptr);
          listed = listed || (s != nullptr && f == s);
        }
        ok = ok && listed;
      }
      // cupsd lists those formats while it still makes the queue's driver
      // from the printer; until it is in place, the queue converts nothing.
      if (ok && !formats.empty()) {
        // The whole log is searched, not the tail that errorLog gives, as debug output may have
        // pushed the line far back.
        auto log = base::io::ReadFile(dir + "/log/error_log");
        ok = log && log->find("Printer \"" + queue + "\" is now available.") != std::string::npos;
      }
      ippDelete(resp);
    }
    httpClose(http);
    return ok;
  };
  auto end = std::chrono::steady_clock::now() + limit;
  // The queue is asked at least once, even with a limit of zero. The limit is checked only between
  // attempts, so a slow connection can run past it.
  while (!settled()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace tarnwick::testutil
