// The admin site on a real socket, asked by curl: a client outside the LAN
// ranges (a namespace of its own with a public address on a veth pair) and
// clients on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "internal/http/server.h"
#include "internal/net/tcp.h"
#include "internal/testutil/testutil.h"
#include "internal/web/admin/admin.h"
#include "internal/web/admin/password.h"
#include "internal/web/admin/reset_admin.h"

namespace tarnwick::web::admin {
namespace {

using testutil::RunProcess;

// Each test calls Start itself, after entering its private network namespace, so that the socket
// and the serving thread belong to that namespace. TearDown copes with a Start that stopped
// halfway.
class ListenerTest : public ::testing::Test {
 protected:
  // Serves the site on 0.0.0.0:port of this (private) network namespace.
  void Start() {
    auto s = store::Open(dir_.Join("tarnwick.db"));
    ASSERT_TRUE(s) << s.error().Text();
    st_ = std::move(*s);
    Deps d;
    // Deps takes a plain pointer: the store stays owned by st_, which is declared before srv_ and
    // so outlives it.
    d.St = st_.get();
    d.Reserved = {8631, 80};
    auto h = New(d);
    ASSERT_TRUE(h) << h.error().Text();
    port_ = testutil::FreePort();
    auto ln = net::Listen("0.0.0.0:" + std::to_string(port_));
    ASSERT_TRUE(ln) << ln.error().Text();
    ln_ = std::shared_ptr<net::Listener>(std::move(*ln));
    srv_ = std::make_unique<http::Server>(*h);
    // The thread reaches srv_ and ln_ through this, so it must be joined before either goes away.
    serving_ = std::thread([this] { (void)srv_->Serve(ln_); });
  }
  void TearDown() override {
    // Close comes before join, since join waits until Serve has returned; srv_ is freed only once
    // the thread no longer uses it.
    if (srv_) (void)srv_->Close();
    if (serving_.joinable()) serving_.join();
    srv_.reset();
    // Deleting the namespace also removes the veth end inside it, and with it the whole pair.
    if (!peer_.empty()) (void)RunProcess({"ip", "netns", "del", peer_});
  }
  std::string URL(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // curl -i: the status line, headers and body.
  testutil::ProcessResult Curl(std::vector<std::string> args) {
    // Without -f curl exits 0 on a 403 too, so a nonzero exit code means that the exchange itself
    // failed. The 20 second limit keeps a silent server from hanging the test.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "-m", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }
  void Sh(const std::vector<std::string>& argv) {
    // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    auto r = RunProcess(argv);
    ASSERT_EQ(r.exitCode, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.out;
  }

  // Declared first and so destroyed last, after the store whose database lies in it.
  testutil::TempDir dir_{"tw-adminln"};
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<net::Listener> ln_;
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
  int port_ = 0;
  // Empty until a test names its peer namespace; TearDown deletes the namespace only when this is
  // set.
  std::string peer_;
};

bool Has(const std::string& s, std::string_view x) { return s.find(x) != std::string::npos; }

TEST_F(ListenerTest, AClientOutsideTheLANIsRefused) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  TW_REQUIRE_PROGRAM("ip");
  ASSERT_NO_FATAL_FAILURE(Start());
  // A peer namespace on a veth pair, with a public (documentation) address
  // and a private one on the same link.
  peer_ = "twpeer" + std::to_string(getpid());
  // The process id in the name keeps runs at the same time apart. The name is stored before this
  // command, so TearDown also cleans up when a later step fails.
  ASSERT_NO_FATAL_FAILURE(Sh({"ip", "netns", "add", peer_}));
  ASSERT_NO_FATAL_FAILURE(
      Sh({"ip", "link", "add", "twa0", "type", "veth", "peer", "name", "twa1"}));
  // The move comes before twa1 gets its addresses, because an interface loses them when it changes
  // namespace.
  ASSERT_NO_FATAL_FAILURE(Sh({"ip", "link", "set", "twa1", "netns", peer_}));
  ASSERT_NO_FATAL_FAILURE(Sh({"ip", "addr", "add", "203.0.113.1/24", "dev", "twa0"}));
  ASSERT_NO_FATAL_FAILURE(Sh({"ip", "addr", "add", "192.168.77.1/24", "dev", "twa0"}));
  ASSERT_NO_FATAL_FAILURE(Sh({"ip", "link", "set", "twa0", "up"}));
  // Runs a command inside the peer: {"ip", "link"} becomes ip netns exec, the peer's name, then ip
  // link.
  auto in = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", peer_});
    return argv;
  };
  ASSERT_NO_FATAL_FAILURE(Sh(in({"ip", "link", "set", "lo", "up"})));
  ASSERT_NO_FATAL_FAILURE(Sh(in({"ip", "addr", "add", "203.0.113.2/24", "dev", "twa1"})));
  ASSERT_NO_FATAL_FAILURE(Sh(in({"ip", "addr", "add", "192.168.77.2/24", "dev", "twa1"})));
  ASSERT_NO_FATAL_FAILURE(Sh(in({"ip", "link", "set", "twa1", "up"})));

  // The peer has two addresses, and --interface fixes which one the server sees as the client.
  // Here it is the public one, which is in none of the LAN ranges.
  auto r = RunProcess(in({"curl", "-sS", "-i", "-m", "20", "--interface", "203.0.113.2",
                          URL("203.0.113.1", "/healthz")}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "HTTP/1.1 403 Forbidden")) << r.out;
  // The blank line ends the headers, so this pins the whole body of the refusal, not just a part
  // of it.
  EXPECT_TRUE(r.out.ends_with("\r\n\r\n403 forbidden\n")) << r.out;
  // The refusal goes out without the policy header that the served answer below carries.
  EXPECT_FALSE(Has(r.out, "Content-Security-Policy"));
  r = RunProcess(in({"curl", "-sS", "-i", "-m", "20", "--interface", "203.0.113.2",
                     URL("203.0.113.1", "/setup")}));
  EXPECT_TRUE(Has(r.out, "HTTP/1.1 403 Forbidden")) << r.out;

  // The same peer from its private address is served.
  r = RunProcess(in({"curl", "-sS", "-i", "-m", "20", "--interface", "192.168.77.2",
                     URL("192.168.77.1", "/healthz")}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // Only the addresses differ from the first request, so the client's address is what decides
  // between 403 and 200.
  EXPECT_TRUE(Has(r.out, "HTTP/1.1 200 OK")) << r.out;
  EXPECT_TRUE(Has(r.out, "Content-Security-Policy: default-src 'none'"));
}

TEST_F(ListenerTest, AnswersOverARealSocket) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  ASSERT_NO_FATAL_FAILURE(Start());
  auto h = HashPassword("correct horse 1");
  ASSERT_TRUE(h);
  // The account goes straight into the store that the running server reads, giving the login below
  // something to match.
  ASSERT_TRUE(setAdmin(*st_, "admin", *h));
  // The paths mix pages, an unknown one and a static file: the headers must be there whatever the
  // status, which is not checked here.
  for (const char* path : {"/", "/login", "/nowhere", "/static/style.css", "/settings"}) {
    SCOPED_TRACE(path);
    auto r = Curl({URL("127.0.0.1", path)});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    for (const char* hdr : {"Content-Security-Policy: ", "X-Frame-Options: DENY",
                            "X-Content-Type-Options: nosniff", "Referrer-Policy: same-origin"})
      EXPECT_TRUE(Has(r.out, hdr)) << hdr << "\n" << r.out;
  }
  // Sign in with curl's cookie jar: the session cookie's attributes.
  std::string jar = dir_.Join("jar");
  // The jar keeps the cookies set along with the form, and the login post sends them back beside
  // the form's token.
  auto page = Curl({"-c", jar, URL("127.0.0.1", "/login")});
  std::smatch m;
  // An ASSERT, because the token is read from the match right after it.
  ASSERT_TRUE(std::regex_search(page.out, m, std::regex(R"re(name="csrf" value="([^"]+)")re")));
  std::string token = m[1];
  // -b sends the jar's cookies and -c writes the new session cookie back to it. The password
  // contains spaces, hence the URL encoding.
  auto r = Curl({"-b", jar, "-c", jar, "--data-urlencode", "username=admin", "--data-urlencode",
                 "password=correct horse 1", "--data-urlencode", "csrf=" + token,
                 URL("127.0.0.1", "/login")});
  EXPECT_TRUE(Has(r.out, "HTTP/1.1 303 See Other")) << r.out;
  EXPECT_TRUE(Has(r.out, "Location: /printers"));
  // 43 base64url characters are what 32 bytes take without padding (256 bits at 6 each, rounded
  // up). 43200 seconds are 12 hours.
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex("Set-Cookie: tw_session=[A-Za-z0-9_-]{43}; Path=/; "
                                          "Max-Age=43200; HttpOnly; SameSite=Strict\r\n")))
      << r.out;
  // A body over 1 MiB: refused and the connection closed.
  std::string big = dir_.Join("big");
  {
    // The inner block closes the stream, so the file is complete on disk before curl reads it.
    std::ofstream f(big);
    // The padding alone is 1048576 bytes, exactly 1 MiB, so the fields before it push the body
    // over the limit.
    f << "csrf=" << token << "&username=admin&password=x&pad=" << std::string(1 << 20, 'x');
  }
  r = Curl({"-b", jar, "--data-binary", "@" + big, "-H",
            "Content-Type: application/x-www-form-urlencoded", URL("127.0.0.1", "/login")});
  EXPECT_TRUE(Has(r.out, "HTTP/1.1 403 Forbidden")) << r.out.substr(0, 400);
  EXPECT_TRUE(Has(r.out, "Connection: close")) << r.out.substr(0, 400);
  // A form post without or with a wrong token is refused.
  r = Curl({"-b", jar, "--data", "access_mode=relay", URL("127.0.0.1", "/settings/access")});
  EXPECT_TRUE(Has(r.out, "HTTP/1.1 403 Forbidden")) << r.out;
  // This token came from the login page fetched before signing in. The jar now holds the signed-in
  // session, for which it is the wrong one.
  r = Curl({"-b", jar, "--data", "access_mode=relay&csrf=" + token,
            URL("127.0.0.1", "/settings/access")});
  EXPECT_TRUE(Has(r.out, "HTTP/1.1 403 Forbidden")) << r.out;
}

}  // namespace
}  // namespace tarnwick::web::admin
