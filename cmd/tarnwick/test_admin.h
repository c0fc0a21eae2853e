// A browser of serve's admin UI, for the tests of the serve command: curl
// with a cookie jar of its own. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/store.h"
#include "internal/testutil/testutil.h"
#include "internal/web/admin/password.h"
#include "internal/web/admin/reset_admin.h"

namespace tarnwick::cmd {

// The administrator's password the tests store.
constexpr char kPassword[] = "correct horse 1";

// A data folder whose store has the administrator admin with kPassword and
// the given settings, as serve finds it.
inline void SeedAdmin(const std::string& data,
                      const std::vector<std::pair<std::string, std::string>>& settings) {
  std::filesystem::create_directories(data);
  auto st = store::Open(data + "/tarnwick.db");
  ASSERT_TRUE(st) << st.error().Text();
  for (const auto& [k, v] : settings) ASSERT_TRUE((*st)->SetSetting(k, v));
  auto hash = web::admin::HashPassword(kPassword);
  ASSERT_TRUE(hash) << hash.error().Text();
  ASSERT_TRUE(web::admin::setAdmin(**st, "admin", *hash));
}

class AdminClient {
 public:
  // jar names the cookie jar in dir; from, when set, is the address the
  // browser connects from (another machine of the LAN).
  AdminClient(const std::string& dir, int port, const std::string& jar = "jar",
              std::string from = "")
      : jar_(dir + "/" + jar),
        base_("http://127.0.0.1:" + std::to_string(port)),
        from_(std::move(from)) {}

  // Signs in as admin; false (with the failure added) when that fails.
  bool SignIn() {
    if (Login("admin", kPassword) != 303) return false;
    csrf_ = csrfOf(Get("/settings"));
    return !csrf_.empty();
  }
  // Posts the sign-in form; the status.
  int Login(const std::string& user, const std::string& password) {
    std::string token = csrfOf(Get("/login"));
    if (token.empty()) return 0;
    return std::atoi(run({"-o", "/dev/null", "-w", "%{http_code}", "--data-urlencode",
                          "username=" + user, "--data-urlencode", "password=" + password,
                          "--data-urlencode", "csrf=" + token, base_ + "/login"})
                         .c_str());
  }
  std::string Get(const std::string& path) { return run({base_ + path}); }
  // Posts the form (name=value pairs, the CSRF token added); the status.
  int Post(const std::string& path, std::vector<std::string> fields) {
    return Submit(path, std::move(fields)).first;
  }
  // The same; the status and the page answered.
  std::pair<int, std::string> Submit(const std::string& path, std::vector<std::string> fields) {
    std::vector<std::string> args = {"-w", "\n%{http_code}", "--data-urlencode", "csrf=" + csrf_};
    for (auto& f : fields) {
      args.push_back("--data-urlencode");
      args.push_back(f);
    }
    args.push_back(base_ + path);
    std::string out = run(args);
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }

 private:
  std::string run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"curl", "-sS", "-b", jar_, "-c", jar_};
    if (!from_.empty()) {
      argv.push_back("--interface");
      argv.push_back(from_);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::RunProcessStdout(argv).out;
  }
  static std::string csrfOf(const std::string& page) {
    std::smatch m;
    if (std::regex_search(page, m, std::regex(R"re(name="csrf" value="([^"]+)")re"))) return m[1];
    ADD_FAILURE() << "no form with a csrf token: " << page.substr(0, 400);
    return "";
  }

  const std::string jar_, base_, from_;
  std::string csrf_;
};

}  // namespace tarnwick::cmd
