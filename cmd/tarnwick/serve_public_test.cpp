// The public side that cannot listen, as the administrator sees it: the
// real executable in a private network namespace, its port held by a
// listener of the test, the admin pages read with curl.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/test_serve.h"
#include "internal/net/tcp.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"
#include "internal/web/admin/password.h"
#include "internal/web/admin/reset_admin.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "correct horse 1";

// A signed-in browser of the admin UI: curl with a cookie jar.
class AdminClient {
 public:
  AdminClient(std::string dir, int port)
      : jar_(std::move(dir) + "/jar"), base_("http://127.0.0.1:" + std::to_string(port)) {}

  // Signs in as admin; false (with the failure added) when that fails.
  bool SignIn() {
    std::string token = csrfOf(Get("/login"));
    if (token.empty()) return false;
    (void)run({"curl", "-sS", "-b", jar_, "-c", jar_, "--data-urlencode", "username=admin",
               "--data-urlencode", std::string("password=") + kPassword, "--data-urlencode",
               "csrf=" + token, base_ + "/login"});
    csrf_ = csrfOf(Get("/settings"));
    return !csrf_.empty();
  }
  std::string Get(const std::string& path) {
    return run({"curl", "-sS", "-b", jar_, "-c", jar_, base_ + path});
  }
  // Posts the form (name=value pairs, the CSRF token added); the status.
  int Post(const std::string& path, std::vector<std::string> fields) {
    std::vector<std::string> argv = {
        "curl",         "-sS", "-o", "/dev/null",        "-w",
        "%{http_code}", "-b",  jar_, "--data-urlencode", "csrf=" + csrf_};
    for (auto& f : fields) {
      argv.push_back("--data-urlencode");
      argv.push_back(f);
    }
    argv.push_back(base_ + path);
    return std::atoi(run(argv).c_str());
  }

 private:
  static std::string run(const std::vector<std::string>& argv) {
    return testutil::RunProcessStdout(argv).out;
  }
  static std::string csrfOf(const std::string& page) {
    std::smatch m;
    if (std::regex_search(page, m, std::regex(R"re(name="csrf" value="([^"]+)")re"))) return m[1];
    ADD_FAILURE() << "no form with a csrf token: " << page.substr(0, 400);
    return "";
  }

  const std::string jar_, base_;
  std::string csrf_;
};

// Holds a port the way another program on the machine would.
std::shared_ptr<net::Listener> holdPort(int port) {
  auto ln = net::Listen(":" + std::to_string(port));
  EXPECT_TRUE(ln) << ln.error().Text();
  return ln ? std::shared_ptr<net::Listener>(std::move(*ln)) : nullptr;
}

size_t count(const std::string& log, const std::string& needle) {
  return linesWith(log, needle).size();
}

// Waits until serve's log has the line with msg n times.
bool waitForCount(ServeProcess& srv, const std::string& msg, size_t n) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (count(srv.Log(), msg) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The site form as saved with port.
std::vector<std::string> siteForm(int port) {
  return {"lang=en", "public_host=", "public_port=" + std::to_string(port),
          "acme_email=", "acme_staging=1"};
}

TEST(ServePublicTest, APublicPortThatCannotOpenIsShownOnEveryAdminPageUntilItOpens) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  testutil::TempDir dir("tw-serve-public");
  int admin = testutil::FreePort();
  int port = testutil::FreePort();
  int other = testutil::FreePort();
  while (other == port) other = testutil::FreePort();
  {
    std::filesystem::create_directories(dir.Join("data"));
    auto st = store::Open(dir.Join("data/tarnwick.db"));
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE((*st)->SetSetting("public_port", std::to_string(port)));
    ASSERT_TRUE((*st)->SetSetting("lang", "en"));
    auto hash = web::admin::HashPassword(kPassword);
    ASSERT_TRUE(hash) << hash.error().Text();
    ASSERT_TRUE(web::admin::setAdmin(**st, "admin", *hash));
  }
  auto held = holdPort(port);
  ASSERT_TRUE(held);
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  ASSERT_EQ(count(srv.Log(), "msg=\"app: public listener not started\""), 1u) << srv.Log();

  AdminClient b(dir.path(), admin);
  ASSERT_TRUE(b.SignIn());
  const std::string notice = "Port " + std::to_string(port) + " could not be opened";
  // Every signed-in page leads with it, with the system's error and the way
  // to the port.
  for (const char* page : {"/printers", "/devices", "/jobs", "/odoo", "/settings"}) {
    SCOPED_TRACE(page);
    std::string body = b.Get(page);
    auto banner = body.find("<div class=\"banner danger\" role=\"alert\">");
    ASSERT_NE(banner, std::string::npos) << body;
    EXPECT_EQ(body.find("class=\"banner"), banner + 5) << "not the first strip";
    EXPECT_NE(body.find(notice, banner), std::string::npos) << body;
    EXPECT_NE(body.find("address already in use", banner), std::string::npos) << body;
    EXPECT_NE(body.find("href=\"/settings#site\">Change the port</a>", banner), std::string::npos);
  }
  // The port field says it too, and the health answer stays as it was.
  std::string settings = b.Get("/settings");
  EXPECT_NE(settings.find("aria-describedby=\"public_port_down\""), std::string::npos);
  EXPECT_NE(settings.find("id=\"public_port_down\""), std::string::npos) << settings;
  auto health =
      testutil::RunProcessStdout({"curl", "-sS", "http://" + adminArg(admin) + "/healthz"});
  EXPECT_EQ(health.out, R"({"status":"ok","version":"2.2.0"})");

  // Saved again while the port is still held: tried again, still down.
  EXPECT_EQ(b.Post("/settings", siteForm(port)), 303);
  ASSERT_TRUE(srv.WaitFor("msg=\"app: settings changed; restarting the public listener\""));
  ASSERT_TRUE(waitForCount(srv, "msg=\"app: public listener not started\"", 2)) << srv.Log();
  ASSERT_EQ(count(srv.Log(), "msg=\"app: public listener not started\""), 2u) << srv.Log();
  EXPECT_NE(b.Get("/jobs").find(notice), std::string::npos);

  // The port freed, the access card saved as it is: the listener opens and
  // the notice is gone from every page.
  ASSERT_TRUE(held->Close());
  held.reset();
  EXPECT_EQ(b.Post("/settings/access", {"access_mode=direct"}), 303);
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
  for (const char* page : {"/printers", "/settings"}) {
    SCOPED_TRACE(page);
    std::string body = b.Get(page);
    EXPECT_EQ(body.find("banner danger"), std::string::npos) << body;
    EXPECT_EQ(body.find("public_port_down"), std::string::npos);
  }
  auto https = testutil::RunProcessStdout({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                           "https://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(https.out, "404");

  // A change to a port that is taken closes the listener that served and
  // opens none: shown at once, with the new port.
  auto taken = holdPort(other);
  ASSERT_TRUE(taken);
  EXPECT_EQ(b.Post("/settings", siteForm(other)), 303);
  ASSERT_TRUE(waitForCount(srv, "msg=\"app: public listener not started\"", 3)) << srv.Log();
  std::string body = b.Get("/devices");
  EXPECT_NE(body.find("Port " + std::to_string(other) + " could not be opened"), std::string::npos)
      << body << srv.Log();
  auto closed = testutil::RunProcessStdout({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                            "https://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(closed.out, "000") << "the old listener still serves";
}

}  // namespace
}  // namespace tarnwick::cmd
