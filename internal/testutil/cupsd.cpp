#include "internal/testutil/cupsd.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/base/io.h"

namespace tarnwick::testutil {

namespace fs = std::filesystem;

void OpenToCupsFilters(const std::string& path) {
  std::error_code ec;
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
}

Cupsd::Cupsd(const std::string& d) : dir(d), port(FreePort()) {
  for (const char* sub : {"etc/ppd", "etc/ssl", "log", "cache", "state", "spool", "tmp"})
    fs::create_directories(dir + "/" + sub);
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
  OpenToCupsFilters(fs::path(dir).parent_path().string());
  for (auto& e : fs::recursive_directory_iterator(dir)) OpenToCupsFilters(e.path().string());
  OpenToCupsFilters(dir);
  proc = Process({"cupsd", "-f", "-c", dir + "/etc/cupsd.conf", "-s", dir + "/etc/cups-files.conf"},
                 dir + "/cupsd.out");
  ok = proc.pid() > 0 && WaitForPort(port);
}

std::string Cupsd::server() const { return "127.0.0.1:" + std::to_string(port); }

std::string Cupsd::errorLog() const {
  auto s = base::io::ReadFile(dir + "/log/error_log");
  return s ? s->substr(s->size() > 6000 ? s->size() - 6000 : 0) : "";
}

ProcessResult Cupsd::run(std::vector<std::string> argv) const {
  argv.insert(argv.begin() + 1, {"-h", server()});
  return RunProcess(argv, "", std::chrono::seconds(90));
}

}  // namespace tarnwick::testutil
