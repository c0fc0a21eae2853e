// The public side that cannot listen, as the administrator sees it: the
// real executable in a private network namespace, its port held by a
// listener of the test, the admin pages read with curl.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/test_admin.h"
#include "cmd/tarnwick/test_ipp.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/net/tcp.h"
#include "internal/store/store.h"
#include "internal/testutil/logged_process.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;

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
std::vector<std::string> siteForm(int port, const std::string& lang = "en",
                                  const std::string& email = "") {
  return {"lang=" + lang, "public_host=", "public_port=" + std::to_string(port),
          "acme_email=" + email, "acme_staging=1"};
}

// A phone's upload over TLS that stops halfway ("half sent") until the file
// go exists, then sends the rest; prints the answer's status line and its
// IPP status ("ipp-status 0000").
constexpr char kHalfUpload[] = R"(import os, socket, ssl, sys, time
port, path, doc, go = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
body = open(doc, "rb").read()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
head = "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/ipp\r\n" \
       "Content-Length: %d\r\nConnection: close\r\n\r\n" % (path, port, len(body))
s.sendall(head.encode())
s.sendall(body[:len(body) // 2])
print("half sent", flush=True)
while not os.path.exists(go):
    time.sleep(0.05)
s.sendall(body[len(body) // 2:])
got = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    got += b
head, _, ipp = got.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode(), flush=True)
print("ipp-status %02x%02x" % (ipp[2], ipp[3]), flush=True)
)";

// A save of the site's language leaves the public listener alone; a save
// that changes a public setting restarts it, and a phone's upload under way
// then finishes on the old listener and is printed.
TEST(ServePublicTest, ASaveNeverCutsAPhonesUpload) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  TW_REQUIRE_PROGRAM("python3");
  testutil::TempDir dir("tw-serve-save");
  const std::string data = dir.Join("data");
  int admin = testutil::FreePort();
  int port = testutil::FreePort();
  ASSERT_NO_FATAL_FAILURE(SeedAdmin(
      data, {{"public_port", std::to_string(port)}, {"lang", "en"}, {"acme_staging", "1"}}));
  const std::string key = enrollWithPrinter(data, "front", "ipp://127.0.0.1:9/ipp/print");
  ASSERT_FALSE(key.empty());
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  ASSERT_EQ(count(srv.Log(), "msg=\"app: public listener up\""), 1u) << srv.Log();
  AdminClient b(dir.path(), admin);
  ASSERT_TRUE(b.SignIn());
  const std::string restart = "msg=\"app: settings changed; restarting the public listener\"";

  EXPECT_EQ(b.Post("/settings", siteForm(port, "tr")), 303);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(srv.Log(), restart), 0u) << srv.Log();

  const std::string path = "/p/" + key + "/front";
  std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n";
  pdf += "%" + std::string(256 * 1024, 'x') + "\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  const std::string doc = dir.Join("job.ipp");
  std::ofstream(doc, std::ios::binary)
      << ippRequest(0x0002, "ipps://127.0.0.1:" + std::to_string(port) + path, pdf);
  const std::string script = dir.Join("upload.py");
  std::ofstream(script) << kHalfUpload;
  const std::string go = dir.Join("go");
  testutil::LoggedProcess phone({"python3", script, std::to_string(port), path, doc, go},
                                dir.Join("phone.log"));
  ASSERT_TRUE(phone.WaitFor("half sent", 1, 20s)) << phone.Log();

  EXPECT_EQ(b.Post("/settings", siteForm(port, "tr", "ops@print.example")), 303);
  ASSERT_TRUE(waitForCount(srv, "msg=\"app: public listener up\"", 2)) << srv.Log();
  EXPECT_EQ(count(srv.Log(), restart), 1u);
  std::ofstream(go) << "go";
  ASSERT_TRUE(phone.WaitFor("ipp-status", 1, 30s)) << phone.Log() << srv.Log();
  EXPECT_NE(phone.Log().find("HTTP/1.1 200"), std::string::npos) << phone.Log();
  EXPECT_NE(phone.Log().find("ipp-status 0000"), std::string::npos) << phone.Log();
  auto st = store::Open(data + "/tarnwick.db");
  ASSERT_TRUE(st);
  auto jobs = (*st)->ListJobs(10);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().Size, static_cast<int64_t>(pdf.size()));
}

TEST(ServePublicTest, APublicPortThatCannotOpenIsShownOnEveryAdminPageUntilItOpens) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  testutil::TempDir dir("tw-serve-public");
  int admin = testutil::FreePort();
  int port = testutil::FreePort();
  int other = testutil::FreePort();
  while (other == port) other = testutil::FreePort();
  ASSERT_NO_FATAL_FAILURE(
      SeedAdmin(dir.Join("data"), {{"public_port", std::to_string(port)}, {"lang", "en"}}));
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

// The program that held the port goes away: the public side opens by itself
// and the notice goes, with no save of the settings.
TEST(ServePublicTest, APublicPortThatFreesUpOpensWithoutTheOwner) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  testutil::TempDir dir("tw-serve-public");
  int admin = testutil::FreePort();
  int port = testutil::FreePort();
  ASSERT_NO_FATAL_FAILURE(
      SeedAdmin(dir.Join("data"), {{"public_port", std::to_string(port)}, {"lang", "en"}}));
  auto held = holdPort(port);
  ASSERT_TRUE(held);
  ServeProcess srv(dir.path(), {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"});
  ASSERT_TRUE(srv.WaitFor("msg=\"tarnwick: serving\"")) << srv.Log();
  AdminClient b(dir.path(), admin);
  ASSERT_TRUE(b.SignIn());
  const std::string notice = "Port " + std::to_string(port) + " could not be opened";
  ASSERT_NE(b.Get("/printers").find(notice), std::string::npos);
  // Still held over a few tries: each is counted, the notice stays.
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener not started; retrying\"")) << srv.Log();
  EXPECT_NE(b.Get("/printers").find(notice), std::string::npos);

  ASSERT_TRUE(held->Close());
  held.reset();
  ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"", 60s)) << srv.Log();
  auto https = testutil::RunProcessStdout({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                           "https://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(https.out, "404");
  for (const char* page : {"/printers", "/settings"}) {
    SCOPED_TRACE(page);
    std::string body = b.Get(page);
    EXPECT_EQ(body.find("banner danger"), std::string::npos) << body;
    EXPECT_EQ(body.find(notice), std::string::npos);
  }
  EXPECT_EQ(count(srv.Log(), "msg=\"app: settings changed; restarting the public listener\""), 0u);
}

}  // namespace
}  // namespace tarnwick::cmd
