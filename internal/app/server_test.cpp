// System tests of Run: the real store, renderer, listeners and TLS on the
// loopback of a private network namespace.
#include "internal/app/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/app/lanip.h"
#include "internal/http/client.h"
#include "internal/http/test_recorder.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/testutil.h"
#include "internal/web/brand/brand.h"
#include "internal/web/enroll/enroll_test_util.h"

namespace tarnwick::app {

// Reaches into a running server for what only a test needs.
struct serverTestPeer {
  // Needs a server that has finished its start-up, since adminLn_ is set there: call it after
  // WaitServing has returned an address. The result of Close is dropped because the test judges
  // the outcome by what run() returns.
  static void closeAdminListener(server& s) { (void)s.adminLn_->Close(); }
  // This is the server's own open store, so a value written through it is what the next restart
  // reads. It is set during start-up and belongs to the server: use it after WaitServing, and
  // don't keep the reference beyond the fixture.
  static store::Store& store(server& s) { return *s.st_; }
  static http::Server& adminServer(server& s) { return *s.adminSrv_; }
};

namespace {

using testutil::LogCapture;
using namespace std::chrono_literals;

// One server run on its own thread, with the data folder in a temporary
// folder and its settings written before it starts.
class RunFixture {
 public:
  RunFixture() = default;
  // A failed ASSERT returns from the test early with the run still going. Joining here keeps the
  // std::thread destructor from terminating the process, and ends the thread's use of srv_ and
  // result_ before those members are destroyed.
  ~RunFixture() { (void)Stop(); }  // a test that cares checks Stop() itself

  // Writes settings into the store before the server opens it.
  void SetSettings(const std::vector<std::pair<std::string, std::string>>& kv) {
    // An existing folder is no error here, so a test may call SetSettings more than once before
    // Start. Later calls add to or replace what the earlier ones wrote.
    std::filesystem::create_directories(dir_.Join("data"));
    auto st = store::Open(dir_.Join("data/tarnwick.db"));
    // An ASSERT in a helper returns from the helper alone: the test goes on after a failure here,
    // though it is marked as failed. The handle is local, so it is gone before Start lets the
    // server open the same file.
    ASSERT_TRUE(st) << st.error().Text();
    for (const auto& [k, v] : kv) ASSERT_TRUE((*st)->SetSetting(k, v));
  }

  // Call once per fixture, since assigning to a std::thread that is still joinable terminates the
  // process. setup runs on the caller's thread before run() begins, which is when the renderer
  // start and the Odoo poller may be replaced without a race. With cancelFirst the run finds its
  // stop signal already given.
  void Start(Options opts = {}, std::function<void(server&)> setup = nullptr,
             bool cancelFirst = false) {
    // Port 0 lets the system choose, so runs don't meet on a fixed port. The port actually taken
    // is known from the log alone, which is why WaitServing returns it.
    if (opts.AdminAddr.empty()) opts.AdminAddr = "127.0.0.1:0";
    if (opts.HTTPAddr.empty()) opts.HTTPAddr = "127.0.0.1:0";
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    if (cancelFirst) cancel();
    srv_ = std::make_unique<server>(dir_.Join("data"), opts, ctx);
    if (setup) setup(*srv_);
    thread_ = std::thread([this] {
      // result_ is a plain member and is read after the join. done_ is atomic because WaitServing
      // polls it while this thread still runs.
      result_ = srv_->run();
      done_ = true;
    });
  }

  // Waits for "tarnwick: serving" and returns its admin address.
  std::string WaitServing() {
    // Waits up to about 10 s (2000 rounds of 5 ms). The log is looked at before done_, so a run
    // that served and has already ended still yields its address. An empty answer means that the
    // run ended without serving or that the time ran out.
    for (int i = 0; i < 2000; i++) {
      auto r = logs_->With("tarnwick: serving");
      if (!r.empty()) return r[0].Get("admin");
      if (done_) return "";
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

  base::Status Stop() {
    // A second call finds the thread already joined and returns the same result, so the destructor
    // may follow a test's own Stop(). Without a Start there is no thread, and cancel_ is not
    // touched.
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  base::Status Wait() {
    // Unlike Stop, this doesn't end the context. It suits runs that end by themselves, by a
    // failure or because they were cancelled first; with a healthy server it would block for good.
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  // Stays valid after Stop(), as the object lives until the fixture goes. Tests use that to check
  // that a callback arriving after the shutdown does nothing.
  server& srv() { return *srv_; }
  std::string Data() { return dir_.Join("data"); }
  std::string Dir() { return dir_.path(); }
  LogCapture& logs() { return logs_; }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : logs_->Records()) out.push_back(r.msg);
    return out;
  }
  // Every record so far, a line each, for a failure's message.
  std::string LogText() {
    std::string out;
    for (const auto& r : logs_->Records()) out += r.Line() + "\n";
    return out;
  }
  // The parts in the order in which they were logged as stopped, so a test can compare the whole
  // shutdown sequence, or just its first or last step.
  std::vector<std::string> StoppedParts() {
    std::vector<std::string> out;
    for (const auto& r : logs_->With("app: stopped")) out.push_back(r.Get("part"));
    return out;
  }

 private:
  // The order of these members matters, since they are destroyed from the last to the first: the
  // server goes before the temporary folder that holds its database, and before the log capture
  // that receives its records.
  LogCapture logs_;
  testutil::TempDir dir_{"tw-app"};
  std::unique_ptr<server> srv_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Status result_;
  std::atomic<bool> done_{false};
};

// The public side presents a self-signed certificate in these tests, which a verifying client
// would refuse. The timeout turns a server that hangs into a failed request.
http::Client insecureClient() {
  http::ClientOptions o;
  o.roots = http::TLSRoots::kInsecure;
  o.timeout = 10s;
  return http::Client(o);
}

// The leaf certificate the public port presents.
std::string peerLeaf(int port) {
  // Verification is off so that a self-signed certificate can be fetched at all. A failed dial or
  // handshake gives an empty string, which the restart tests read as the sign that the port no
  // longer serves.
  auto cfg = std::make_shared<net::TLSConfig>();
  cfg->insecureSkipVerify = true;
  auto c = net::DialTLS(base::Context::Background(), "127.0.0.1:" + std::to_string(port), cfg);
  if (!c) return "";
  auto st = (*c)->State();
  (void)(*c)->Close();
  // The first certificate a server sends is its own, followed by those of its issuers. It is
  // returned in DER form, as certFor parses it.
  return st.peerCertificates.empty() ? "" : st.peerCertificates[0];
}

// Whether the DER certificate is valid for the host name. Empty or unreadable input gives false,
// so a peerLeaf that failed makes the expectation fail and nothing is dereferenced.
bool certFor(const std::string& der, const std::string& name) {
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a local copy. The X509
  // it returns is a new object that has to be freed here.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return false;
  // X509_check_host returns 1 for a match, 0 for none and a negative value for an error. Comparing
  // with 1 keeps an error from counting as a match, which a plain truth test would allow.
  bool ok = X509_check_host(x, name.c_str(), name.size(), 0, nullptr) == 1;
  X509_free(x);
  return ok;
}

using testutil::ConnectFrom;

// An HTTPS GET of path from src over a connection of its own, within a
// deadline: the answer's first line, or the error's text.
std::string getFrom(const std::string& src, int port, const std::string& path,
                    base::Duration within) {
  int fd = ConnectFrom(src, port);
  if (fd < 0) return "connect failed";
  auto cfg = std::make_shared<net::TLSConfig>();
  cfg->insecureSkipVerify = true;
  auto c = net::TLSClient(net::NewTCPConn(fd), cfg);
  (void)c->SetDeadline(std::chrono::steady_clock::now() + within);
  // Errors come back in the same string as answers. The callers compare with a full status line,
  // so a refused, closed or timed-out connection simply doesn't match.
  if (auto st = c->Write("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); !st)
    return st.error().Text();
  std::string got;
  char buf[512];
  // One read may bring any piece of the line. The whole text is searched each time, so a CR and LF
  // that arrive in two reads are still found. A connection closed before the line is complete ends
  // in the read's error text.
  while (got.find("\r\n") == std::string::npos) {
    auto n = c->Read(buf);
    if (!n) return n.error().Text();
    got.append(buf, *n);
  }
  (void)c->Close();
  return got.substr(0, got.find("\r\n"));
}

// Raises the soft open-file limit to the hard one for this test process,
// which holds both ends of every connection. False when that is too low.
bool enoughOpenFiles(rlim_t need) {
  // The change holds for the rest of the test process. With a need of 1400, a soft limit of 1024
  // and a hard one of 4096, the soft limit becomes 4096; with an unlimited hard limit it becomes
  // 1400. A hard limit of 1024 gives false and changes nothing.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need) return false;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  }
  return true;
}

// True when a new listener can take the port on loopback. A listener that still holds the port, on
// loopback or on the wildcard address, makes the bind fail, which is how tests see whether the
// server let a port go.
bool canListen(int port) {
  auto ln = net::Listen("127.0.0.1:" + std::to_string(port));
  return ln.has_value();
}

// A wildcard address names no host that a browser could open, so the LAN address takes its place,
// or localhost when there is none. A concrete address is kept even when a LAN address is known.
// The port stays in each case, and IPv6 hosts keep their brackets.
TEST(AdminURLTest, TheListenersHostOrTheLANAddress) {
  struct Case {
    std::string listening, lan, want;
  } cases[] = {
      {"[::]:8631", "192.168.1.20", "http://192.168.1.20:8631/"},
      {"0.0.0.0:8631", "10.0.0.5", "http://10.0.0.5:8631/"},
      {"[::]:8631", "", "http://localhost:8631/"},
      {"192.168.1.20:9000", "10.0.0.5", "http://192.168.1.20:9000/"},
      {"[fd00::5]:8631", "10.0.0.5", "http://[fd00::5]:8631/"},
      {"127.0.0.1:8631", "10.0.0.5", "http://127.0.0.1:8631/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listening);
    EXPECT_EQ(AdminURL(c.listening, c.lan), c.want);
  }
}

TEST(RunTest, ServesAdminAndPublicThenStopsInOrder) {
  // Comes before the first socket: a port found free outside the namespace would say nothing about
  // the ports inside it.
  TW_PRIVATE_NETWORK();
  RunFixture f;
  int port = testutil::FreePort();
  // The public port has to be given by number. Unlike in the listener addresses, 0 doesn't ask the
  // system for a port here: parsePublicPort turns it into 8443.
  f.SetSettings({{"public_port", std::to_string(port)}});
  f.Start();
  std::string admin = f.WaitServing();
  ASSERT_FALSE(admin.empty());
  auto serving = f.logs()->With("tarnwick: serving")[0];
  EXPECT_EQ(serving.Get("version"), "2.2.0");
  EXPECT_EQ(serving.Get("data"), f.Data());
  EXPECT_EQ(serving.Get("open"), "http://" + admin + "/");

  // Read without waiting: the public side has to be up before the server says that it serves. One
  // record means that start-up opened it once.
  auto up = f.logs()->With("app: public listener up");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].Get("port"), std::to_string(port));
  // No public_host is set, so there is no name to ask an authority for, and the certificate is the
  // self-signed one checked below.
  EXPECT_EQ(up[0].Get("acme"), "false");
  // No route leaves this namespace, so there is no LAN address.
  EXPECT_EQ(up[0].Get("host"), "localhost");

  http::Client client = insecureClient();
  auto health = client.Get(base::Context::Background(), "http://" + admin + "/healthz");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->statusCode, 200);
  EXPECT_EQ(health->ReadBody().value_or(""), R"({"status":"ok","version":"2.2.0"})");

  EXPECT_TRUE(certFor(peerLeaf(port), "tarnwick.local"));
  // An address of no page answers the site's own page, in the browser's
  // language; the print service refuses an unknown key with an empty 404,
  // and an unknown asset has no page either.
  struct pathCase {
    std::string path, lang, says;
  };
  for (const pathCase& c :
       std::vector<pathCase>{{"/", "en", "There is no page at this address"},
                             {"/nothing/here", "tr-TR,tr;q=0.9", "Bu adreste bir sayfa yok"},
                             {"/enroll", "ar", "لا توجد صفحة على هذا العنوان"},
                             {"/p/key/slug", "en", ""},
                             {"/static/a.css", "en", ""}}) {
    SCOPED_TRACE(c.path);
    http::Request req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + c.path;
    req.header.Set("Accept-Language", c.lang);
    auto r = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->statusCode, 404);
    // A body that cannot be read becomes "x", so it can't pass for the empty body that the last
    // two paths must have.
    const std::string body = r->ReadBody().value_or("x");
    if (c.says.empty()) {
      EXPECT_EQ(r->header.Get("Content-Length"), "0");
      EXPECT_EQ(body, "");
      continue;
    }
    EXPECT_EQ(r->header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(body.find(c.says), std::string::npos) << body;
    EXPECT_NE(body.find("/static/tarnwick-logo.svg"), std::string::npos) << "the site's frame";
  }
  // The public assets are served.
  for (const std::string& name : web::brand::PublicAssets()) {
    SCOPED_TRACE(name);
    auto r = client.Get(base::Context::Background(),
                        "https://127.0.0.1:" + std::to_string(port) + "/static/" + name);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->statusCode, 200);
    // The two fallbacks differ, so a body that cannot be read (empty) and an asset that is not
    // found ("?") don't compare as equal.
    EXPECT_EQ(r->ReadBody().value_or(""), std::string(web::brand::Asset(name).value_or("?")));
  }
  auto post =
      client.Post(base::Context::Background(),
                  "https://127.0.0.1:" + std::to_string(port) + "/enroll/abc", "text/plain", "x");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->statusCode, 404);

  struct stat st {};
  ASSERT_EQ(::stat((f.Data() + "/spool").c_str(), &st), 0);
  // st_mode also holds the file type, so the permission bits are masked out before the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Stop() joins the run's thread first, so the log read below is complete, shutdown records
  // included.
  EXPECT_TRUE(f.Stop());
  std::vector<std::string> msgs = f.Messages();
  auto at = [&](std::string_view m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  EXPECT_LT(at("tarnwick: serving"), at("tarnwick: shutting down"));
  // The comparison is exact: a part added to the shutdown has to be entered here at its place. The
  // order follows who uses whom. The pollers are given the queue and the store, so they end before
  // both, and the store closes after the queue has stopped.
  std::vector<std::string> want = {"listeners",      "updater", "discovery",
                                   "odoo pollers",   "queue",   "renderer",
                                   "renderer start", "store",   "drain"};
  EXPECT_EQ(f.StoppedParts(), want);
  EXPECT_TRUE(canListen(port)) << "the public port is released";
}

TEST(RunTest, AlreadyEndedContextStartsAndStops) {
  TW_PRIVATE_NETWORK();
  RunFixture f;
  f.SetSettings({{"public_port", std::to_string(testutil::FreePort())}});
  std::atomic<int> pollers{0};
  f.SetSettings({});
  f.Start(
      {},
      [&](server& s) {
        s.odooPoller = [&](const base::Context&, store::Store&, queue::Queue*, model::OdooLink) {
          pollers++;
        };
      },
      /*cancelFirst=*/true);
  // Wait, not Stop: nothing more is cancelled here, so the run has to notice by itself that its
  // context had ended before it began. It must still go through start-up and shutdown in order,
  // and count as a success.
  EXPECT_TRUE(f.Wait());
  std::vector<std::string> msgs = f.Messages();
  auto serving = std::find(msgs.begin(), msgs.end(), "tarnwick: serving");
  auto down = std::find(msgs.begin(), msgs.end(), "tarnwick: shutting down");
  ASSERT_NE(serving, msgs.end());
  ASSERT_NE(down, msgs.end());
  EXPECT_LT(serving, down);
  EXPECT_EQ(pollers.load(), 0);
}

TEST(RunTest, AdminPortInUse) {
  TW_PRIVATE_NETWORK();
  // Holds the port for the whole test, so the admin listener of the run below cannot bind it.
  auto busy = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  RunFixture f;
  int port = testutil::FreePort();
  f.SetSettings({{"public_port", std::to_string(port)}});
  Options o;
  o.AdminAddr = (*busy)->Addr();
  f.Start(o);
  base::Status st = f.Wait();
  ASSERT_FALSE(st);
  // The error names the step that failed in front and keeps the system's reason at the end. What
  // lies between holds the address, which changes with each run, so the two ends are checked
  // apart.
  EXPECT_TRUE(st.error().Text().starts_with("app: admin listener: listen tcp "))
      << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with("address already in use")) << st.error().Text();
  EXPECT_TRUE(f.logs()->With("tarnwick: serving").empty());
  // A failed start goes through the shutdown as well: the public port is free again, and the parts
  // stop down to the last one, "drain".
  EXPECT_TRUE(canListen(port)) << "the public side was stopped";
  EXPECT_EQ(f.StoppedParts().back(), "drain");
}

TEST(RunTest, StartUpFailures) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir tmp;
  std::ofstream(tmp.Join("file")) << "x";
  // Each data folder has one obstacle in the way of one start-up step: a folder cannot be made
  // beneath a regular file, the spool's name is taken by a file, and 4096 letters are no database.
  // The prefix shows which step gave up.
  struct Case {
    std::string name, data, prefix;
  } cases[] = {
      {"data dir under a file", tmp.Join("file/data"), "app: data dir: mkdir "},
      {"spool is a file", tmp.Join("spoolfile"), "app: spool dir: "},
      {"database is not a database", tmp.Join("baddb"), "app: open store: "},
  };
  std::filesystem::create_directories(tmp.Join("spoolfile"));
  std::ofstream(tmp.Join("spoolfile/spool")) << "x";
  std::filesystem::create_directories(tmp.Join("baddb"));
  std::ofstream(tmp.Join("baddb/tarnwick.db")) << std::string(4096, 'z');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture of its own for each case, so that the records of one cannot satisfy or spoil the
    // checks of the next.
    LogCapture logs;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Options o;
    o.AdminAddr = "127.0.0.1:0";
    // Runs on the test's own thread and the context is not cancelled, so the call returns because
    // start-up fails. If one of the obstacles stopped being an error, the test would hang here.
    base::Status st = app::Run(ctx, c.data, o);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.prefix)) << st.error().Text();
    EXPECT_TRUE(logs->With("tarnwick: serving").empty());
    EXPECT_TRUE(logs->With("app: public listener up").empty());
  }
}

TEST(RunTest, SpoolModeIsSetEvenWhenItExisted) {
  TW_PRIVATE_NETWORK();
  RunFixture f;
  std::filesystem::create_directories(f.Data() + "/spool");
  ::chmod((f.Data() + "/spool").c_str(), 0777);
  // An ended context is enough for this test: start-up, which sets the spool's mode, is still
  // carried out before the run shuts down.
  f.Start({}, nullptr, /*cancelFirst=*/true);
  EXPECT_TRUE(f.Wait());
  struct stat st {};
  ASSERT_EQ(::stat((f.Data() + "/spool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(RunTest, AdminListenerFailureEndsTheRun) {
  TW_PRIVATE_NETWORK();
  RunFixture f;
  f.SetSettings({{"public_port", std::to_string(testutil::FreePort())}});
  f.Start();
  ASSERT_FALSE(f.WaitServing().empty());
  // The serving task sees its accept fail although no stop was asked for, which counts as fatal
  // and wakes the main wait. The cause is kept in the error that run() returns, so ErrClosed can
  // still be found in it.
  serverTestPeer::closeAdminListener(f.srv());
  base::Status st = f.Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrClosed)) << st.error().Text();
  auto stopped = f.logs()->With("tarnwick: listener stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].Get("listener"), "admin");
  // A fatal end takes the same way out as a requested stop, which begins with the listeners.
  EXPECT_EQ(f.StoppedParts().front(), "listeners");
}

// 1 and 65535 are the ends of the range and are kept; 0 and 65536 lie just outside. The whole text
// has to be digits: "8443x" is not cut to its number, and "+5" is not read as 5.
TEST(PublicPortTest, Parse) {
  struct Case {
    std::string text;
    int port;
  } cases[] = {{"", 8443},       {"0", 8443}, {"65536", 8443}, {"word", 8443},  {"443", 443},
               {"65535", 65535}, {"1", 1},    {"-1", 8443},    {"8443x", 8443}, {"+5", 8443}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePublicPort(c.text), c.port);
  }
}

TEST(PublicSideTest, SettingsAreTrimmedAndInvalidHostFallsBack) {
  TW_PRIVATE_NETWORK();
  struct Case {
    std::string name, host, port, sslName;
    bool acme;
  } cases[] = {
      {"invalid host", "192.168.1.5", "", "tarnwick.local", false},
      {"host with a port", "print.example.com:443", "", "tarnwick.local", false},
      {"named host", "  Print.Example.COM ", "", "print.example.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    int port = testutil::FreePort();
    // The spaces around the port check the trimming. If they were not removed, the text would
    // parse as invalid and the listener would open on 8443 instead of the port expected below.
    f.SetSettings({{"public_host", c.host}, {"public_port", " " + std::to_string(port) + " "}});
    f.Start();
    ASSERT_FALSE(f.WaitServing().empty());
    auto up = f.logs()->With("app: public listener up");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].Get("acme"), c.acme ? "true" : "false");
    EXPECT_EQ(up[0].Get("port"), std::to_string(port));
    EXPECT_TRUE(certFor(peerLeaf(port), c.sslName));
    auto failed = f.logs()->With("app: TLS setup failed; using a self-signed certificate");
    // The two hosts that are no usable name still leave a listener that serves, with the
    // self-signed certificate and one warning. For the named host the warning must be absent,
    // since waiting for an authority is no failed set-up.
    EXPECT_EQ(failed.size(), c.acme ? 0u : 1u);
    if (c.acme) {
      EXPECT_EQ(up[0].Get("host"), "print.example.com");
      // The order runs in the background; starting it does not fail.
      EXPECT_EQ(f.logs()->With("app: ACME start failed").size(), 0u);
    }
    tlsmgr::CertStatus s = f.srv().tlsStatus();
    // Holds for the named host too: no authority can be reached from this namespace, so a
    // self-signed certificate for print.example.com serves while the order is open.
    EXPECT_EQ(s.issuer, "self-signed");
    EXPECT_TRUE(f.Stop());
  }
}

TEST(PublicSideTest, PortTakenLeavesNoListenerButAManager) {
  TW_PRIVATE_NETWORK();
  auto busy = net::Listen("0.0.0.0:0");
  ASSERT_TRUE(busy);
  std::string addr = (*busy)->Addr();
  // Takes what follows the last colon, so the colons of an IPv6 address would do no harm.
  std::string port = addr.substr(addr.rfind(':') + 1);
  RunFixture f;
  f.SetSettings({{"public_port", port}});
  f.Start();
  ASSERT_FALSE(f.WaitServing().empty());
  auto failed = f.logs()->With("app: public listener not started");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("port"), port);
  tlsmgr::CertStatus s = f.srv().tlsStatus();
  EXPECT_EQ(s.issuer, "self-signed");
  EXPECT_FALSE(s.err) << "the certificate card still shows the manager's status";
  // The admin pages learn that it does not serve, and why.
  publicState down = f.srv().publicSide();
  EXPECT_FALSE(down.serving);
  EXPECT_EQ(std::to_string(down.port), port);
  ASSERT_TRUE(down.err);
  EXPECT_NE(down.err.Text().find("address already in use"), std::string::npos) << down.err.Text();
  // Once the port is free, the next restart serves and says so.
  ASSERT_TRUE((*busy)->Close());
  // Returns before the restart has happened, so the outcome is awaited in the log, for up to about
  // 4 s (400 rounds of 10 ms).
  f.srv().restartPublic();
  for (int i = 0; i < 400 && f.logs()->With("app: public listener up").empty(); i++)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.logs()->With("app: public listener up").size(), 1u);
  publicState up = f.srv().publicSide();
  EXPECT_TRUE(up.serving);
  EXPECT_FALSE(up.err);
  // A restart onto a taken port closes the old listener and opens none.
  auto taken = net::Listen("0.0.0.0:0");
  ASSERT_TRUE(taken);
  std::string other = (*taken)->Addr().substr((*taken)->Addr().rfind(':') + 1);
  // The value has to be stored before the callback is called, because onSettingsChanged compares
  // the settings as they stand then with those the public side was started with.
  ASSERT_TRUE(serverTestPeer::store(f.srv()).SetSetting("public_port", other));
  f.srv().onSettingsChanged();
  for (int i = 0; i < 400 && f.logs()->With("app: public listener not started").size() < 2; i++)
    std::this_thread::sleep_for(10ms);
  down = f.srv().publicSide();
  EXPECT_FALSE(down.serving);
  EXPECT_EQ(std::to_string(down.port), other);
  EXPECT_TRUE(canListen(std::stoi(port))) << "the old listener still holds its port";
  EXPECT_TRUE(f.Stop());
}

// The enrollment link on the real public side: without a certificate from
// the authority the phone gets the profile unsigned, pointing at this host
// and port; the link then is used up. Other clients get the page.
TEST(PublicSideTest, EnrollmentLinkServesTheProfileOnce) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("python3");
  RunFixture f;
  int port = testutil::FreePort();
  f.SetSettings({{"public_port", std::to_string(port)}, {"server_id", "srv-1"}});
  devices::Enrolled e;
  {
    // This block ends before Start, so the store and the service that points into it are gone when
    // the server opens the same file. The enrollment is copied to e, because its code, key and id
    // are needed further down.
    auto st = store::Open(f.Data() + "/tarnwick.db");
    ASSERT_TRUE(st) << st.error().Text();
    model::Printer p;
    p.Slug = "office";
    p.Name = "Office";
    p.Kind = std::string(model::kKindIPP);
    p.URI = "ipp://127.0.0.1:9/ipp/print";
    p.Language = "pdf";
    p.Site = "main";
    p.Enabled = true;
    ASSERT_TRUE((*st)->UpsertPrinter(p));
    devices::Service svc{st->get(), nullptr};
    auto made = svc.Enroll("", {});
    ASSERT_TRUE(made) << made.error().Text();
    e = *made;
  }
  f.Start();
  ASSERT_FALSE(f.WaitServing().empty());
  http::Client client = insecureClient();
  auto get = [&](const std::string& ua) {
    http::Request req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/enroll/" + e.code;
    req.header.Set("User-Agent", ua);
    return client.Do(base::Context::Background(), req);
  };
  // The browser comes first on purpose: showing the page must not use up the link, or the phone's
  // request after it would get a 404.
  auto page = get("Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->statusCode, 200);
  EXPECT_EQ(page->header.Get("Content-Type"), "text/html; charset=utf-8");

  const std::string iPhone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) Mobile/15E148";
  auto profile = get(iPhone);
  ASSERT_TRUE(profile) << profile.error().Text();
  ASSERT_EQ(profile->statusCode, 200);
  EXPECT_EQ(profile->header.Get("Content-Type"), "application/x-apple-aspen-config");
  std::string body = profile->ReadBody().value_or("");
  nlohmann::json p = web::enroll::testing::ReadPlist(f.Dir(), body);
  EXPECT_EQ(p["PayloadIdentifier"], "tarnwick.srv-1." + std::to_string(e.id));
  // The address is "localhost" because the namespace has no LAN address and no public host is set.
  // The path joins the device's key with the printer's slug, so the profile is bound to this one
  // enrollment.
  nlohmann::json entry = {{"ForceTLS", true},
                          {"IPAddress", "localhost"},
                          {"Port", port},
                          {"ResourcePath", "/p/" + e.key + "/office"}};
  EXPECT_EQ(p["PayloadContent"][0]["AirPrint"], nlohmann::json::array({entry}));
  // One record for two successful requests: the page before it doesn't touch the signing, just the
  // profile does.
  EXPECT_EQ(f.logs()->With("enroll: no real certificate yet; serving an unsigned profile").size(),
            1u);

  auto again = get(iPhone);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->statusCode, 404);
  EXPECT_EQ(again->header.Get("Content-Type"), "text/html; charset=utf-8");
  // A POST to the link is no route of the page: the page of no page.
  auto post = client.Post(base::Context::Background(),
                          "https://127.0.0.1:" + std::to_string(port) + "/enroll/" + e.code,
                          "text/plain", "x");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->statusCode, 404);
  EXPECT_NE(post->ReadBody().value_or("").find("There is no page at this address"),
            std::string::npos);
  EXPECT_TRUE(f.Stop());
}

TEST(PublicSideTest, SettingsRestartMovesTheListener) {
  TW_PRIVATE_NETWORK();
  RunFixture f;
  int first = testutil::FreePort();
  f.SetSettings({{"public_port", std::to_string(first)}});
  f.Start();
  ASSERT_FALSE(f.WaitServing().empty());
  ASSERT_FALSE(peerLeaf(first).empty());

  int second = testutil::FreePort();
  int third = testutil::FreePort();
  // A second handle on the database of the running server. The server reads the settings anew at
  // each callback, so a value written here counts just as one written through its own store.
  auto st = store::Open(f.Data() + "/tarnwick.db");
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->SetSetting("public_port", std::to_string(second)));
  f.srv().onSettingsChanged();
  // (A save that the restart finds already in force restarts nothing.)
  for (int i = 0; i < 400 && f.logs()->With("app: public listener up").size() < 2; i++)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE((*st)->SetSetting("public_port", std::to_string(third)));
  f.srv().onSettingsChanged();
  for (int i = 0; i < 400 && f.logs()->With("app: public listener up").size() < 3; i++)
    std::this_thread::sleep_for(10ms);
  // Both saves changed the port, so each has its restart. With the first start that makes the
  // three "listener up" records checked next.
  EXPECT_EQ(f.logs()->With("app: settings changed; restarting the public listener").size(), 2u);
  auto ups = f.logs()->With("app: public listener up");
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[2].Get("port"), std::to_string(third));
  EXPECT_TRUE(peerLeaf(first).empty());
  EXPECT_TRUE(canListen(second)) << "the second restart stopped what the first started";
  EXPECT_FALSE(peerLeaf(third).empty());
  EXPECT_TRUE(f.Stop());
  // After shutdown nothing restarts.
  f.srv().onSettingsChanged();
  EXPECT_EQ(f.logs()->With("app: public listener up").size(), 3u);
}

// A save of the site's language (or anything else the public side is not
// made from) leaves the public listener and its connections alone; a save
// that changes one of its settings restarts it.
TEST(PublicSideTest, OnlyAChangedPublicSettingRestartsTheListener) {
  TW_PRIVATE_NETWORK();
  RunFixture f;
  int port = testutil::FreePort();
  f.SetSettings({{"public_port", std::to_string(port)}});
  f.Start();
  ASSERT_FALSE(f.WaitServing().empty());
  ASSERT_FALSE(peerLeaf(port).empty());
  store::Store& st = serverTestPeer::store(f.srv());
  const char* restart = "app: settings changed; restarting the public listener";
  struct Save {
    std::string key, value;
    bool restarts;
  };
  int other = testutil::FreePort();
  size_t restarts = 0;
  // The saves run in order against one server, so each is compared with what the saves before it
  // left. The same port, even with spaces around it, is no change. The e-mail restarts the
  // listener although no public host is set, because it belongs to the settings the public side is
  // made from.
  for (const Save& s : std::vector<Save>{{"lang", "tr", false},
                                         {"public_port", std::to_string(port), false},
                                         {"public_port", " " + std::to_string(port) + " ", false},
                                         {"admin_user", "owner", false},
                                         {"acme_email", "ops@print.example", true},
                                         {"public_port", std::to_string(other), true}}) {
    SCOPED_TRACE(s.key + "=" + s.value);
    ASSERT_TRUE(st.SetSetting(s.key, s.value));
    f.srv().onSettingsChanged();
    if (s.restarts) restarts++;
    // Waits for one record from the start plus one for each restart so far: 2 after the e-mail, 3
    // after the new port. For a save that must restart nothing the condition already holds, so the
    // loop ends at once.
    for (int i = 0; i < 400 && f.logs()->With("app: public listener up").size() < restarts + 1; i++)
      std::this_thread::sleep_for(10ms);
    // Leaves an unwanted restart time to show up in the log. Without it the checks for saves that
    // restart nothing would run before such a restart could be seen.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.logs()->With(restart).size(), restarts);
    EXPECT_EQ(f.logs()->With("app: public listener up").size(), restarts + 1);
  }
  EXPECT_FALSE(peerLeaf(other).empty());
  EXPECT_TRUE(f.Stop());
}

// The terminal hears of the printers the owner may add, not of those added
// already, which every start finds again.
TEST(FoundPrintersTest, OnlyPrintersNotYetAddedAreLogged) {
  testutil::TempDir dir("tw-found");
  auto st = store::Open(dir.Join("tarnwick.db"));
  ASSERT_TRUE(st);
  model::Printer added;
  added.Name = "Office";
  added.Slug = "office";
  added.Kind = std::string(model::kKindIPP);
  added.URI = "ipp://10.0.0.9:631/ipp/print";
  added.Language = "pdf";
  added.Site = "main";
  ASSERT_TRUE((*st)->UpsertPrinter(added));
  // Builds a printer reached over ipps, while the stored one has an ipp address on the same host
  // and port. An equal URI can therefore not be what marks Office as added already.
  auto found = [](std::string name, std::string host) {
    discovery::Found f;
    f.Key = "host:" + host;
    f.Name = std::move(name);
    f.Conn = "ipp";
    f.URI = "ipps://" + host + ":631/ipp/print";
    f.Host = host;
    f.Port = 631;
    f.Lang = "pdf";
    return f;
  };
  LogCapture logs;
  logFoundPrinters({found("Office", "10.0.0.9"), found("Hall", "10.0.0.10")}, **st);
  auto lines = logs->With("tarnwick: printer found");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Get("name"), "Hall");
  (void)(*st)->Close();
}

TEST(PublicSideTest, SilentConnectionsHoldNoPlace) {
  TW_PRIVATE_NETWORK();
  RunFixture f;
  int port = testutil::FreePort();
  f.SetSettings({{"public_port", std::to_string(port)}});
  f.Start();
  ASSERT_FALSE(f.WaitServing().empty());
  // More clients (one address each) than there are places connect and say
  // nothing: none of them holds a place a request needs.
  std::vector<int> silent;
  for (int i = 0; i < 100; i++) {
    int fd = ConnectFrom("127.0.0." + std::to_string(10 + i), port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  // Asks from an address outside that range. The 2 s leave no room for a long wait behind the
  // silent connections.
  EXPECT_EQ(getFrom("127.0.0.200", port, "/", 2s), "HTTP/1.1 404 Not Found");
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(f.Stop());
}

TEST(PublicSideTest, IdleFloodFromOneClientLeavesRoomForOthers) {
  TW_PRIVATE_NETWORK();
  // The test process holds both ends. The client side has 1000 sockets and the server keeps at
  // most 256 for one client, so about 1256 are open, with some room left for the rest.
  if (!enoughOpenFiles(1400)) GTEST_SKIP() << "needs 1400 open files";
  RunFixture f;
  int port = testutil::FreePort();
  f.SetSettings({{"public_port", std::to_string(port)}});
  f.Start();
  ASSERT_FALSE(f.WaitServing().empty());
  // One client opens a thousand connections and says nothing on any.
  std::vector<int> flood;
  for (int i = 0; i < 1000; i++) {
    // Connecting succeeds even above the client's share, because the system completes a TCP
    // connection before the server gets to refuse it. The server then closes its end, while the
    // descriptor here stays open.
    int fd = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }
  // Another client is answered.
  EXPECT_EQ(getFrom("127.0.0.3", port, "/", 30s), "HTTP/1.1 404 Not Found");
  // The flooding client's further connections are closed at once; once its
  // idle ones are gone it is served again.
  EXPECT_NE(getFrom("127.0.0.2", port, "/", 30s), "HTTP/1.1 404 Not Found");
  for (int fd : flood) ::close(fd);
  std::string again;
  // The server learns of the closed connections in its own time, so the first tries may still be
  // refused.
  for (int i = 0; i < 100 && again != "HTTP/1.1 404 Not Found"; i++) {
    again = getFrom("127.0.0.2", port, "/", 30s);
    if (again != "HTTP/1.1 404 Not Found") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(again, "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(f.Stop());
}

TEST(RunTest, AdminSideServesThirtyTwoRequestsAtOnce) {
  TW_PRIVATE_NETWORK();
  RunFixture f;
  f.SetSettings({{"public_port", std::to_string(testutil::FreePort())}});
  f.Start();
  std::string admin = f.WaitServing();
  ASSERT_FALSE(admin.empty());
  int port = std::stoi(admin.substr(admin.rfind(':') + 1));
  http::Server& adminSrv = serverTestPeer::adminServer(f.srv());
  // 32 clients post a form whose body never comes: every place is in use.
  std::vector<int> posting;
  // The head announces 100 bytes of body and one is sent, so the server goes on waiting for 99
  // more and the request keeps its place meanwhile.
  const std::string head =
      "POST /setup HTTP/1.1\r\nHost: " + admin + "\r\nCookie: tw_pre=" + std::string(32, 'a') +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nx";
  for (int i = 0; i < 32; i++) {
    // Each request comes from its own address, because one client may hold 8 of the 32 places.
    // From a single address the count would stop at 8.
    int fd = ConnectFrom("127.0.0." + std::to_string(10 + i), port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    posting.push_back(fd);
  }
  // The requests are read on the server's threads, so sending them is not enough: what follows
  // means something just when all 32 places are really taken.
  for (int i = 0; i < 3000 && adminSrv.PlacesInUse() < 32; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(adminSrv.PlacesInUse(), 32);
  // The health check needs no place: it is answered while every place is
  // held, and no holder was closed to make room for it.
  const std::string shed = "whose body makes no progress, for a waiting one";
  http::ClientOptions o;
  // Longer than the 20 s after which a body that brings nothing counts as stalled, so the request
  // that has to wait for a place doesn't give up first.
  o.timeout = 30s;
  auto health = http::Client(o).Get(base::Context::Background(), "http://" + admin + "/healthz");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->statusCode, 200);
  EXPECT_FALSE(f.logs()->Mentions(shed)) << "the health check took a place";
  EXPECT_EQ(adminSrv.PlacesInUse(), 32);
  // A 33rd request waits for a place rather than being refused: it is
  // served once a holder whose body brings nothing was closed for it, not
  // while all 32 held theirs.
  auto got =
      http::Client(o).Get(base::Context::Background(), "http://" + admin + "/static/style.css");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->statusCode, 200);
  EXPECT_TRUE(f.logs()->Mentions(shed)) << "a 33rd request was served while 32 were";
  for (int fd : posting) ::close(fd);
  EXPECT_TRUE(f.Stop());
}

TEST(PublicSideTest, PortOfAnotherListenerLeavesThePublicSideDown) {
  TW_PRIVATE_NETWORK();
  struct Case {
    std::string name;
    bool adminPort;  // else the challenge port
    std::string host;
    std::string err;
  } cases[] = {
      {"admin port", true, "", "public port {} is the admin port; choose another public port"},
      {"admin port with a public host", true, "print.example.com",
       "public port {} is the admin port; choose another public port"},
      {"challenge port with a public host", false, "print.example.com",
       "public port {} is the ACME challenge port while a public host is set; choose another "
       "public port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    int port = testutil::FreePort();
    f.SetSettings({{"public_host", c.host}, {"public_port", std::to_string(port)}});
    Options o;
    (c.adminPort ? o.AdminAddr : o.HTTPAddr) = "127.0.0.1:" + std::to_string(port);
    // Keeps an order, should one be started against expectation, on this machine. The check for
    // "app: ACME start failed" below expects that none is.
    o.ACMEDirectoryOverride = "https://127.0.0.1:1/directory";
    f.Start(o);
    std::string admin = f.WaitServing();
    ASSERT_FALSE(admin.empty()) << "the admin side did not come up";
    // The pattern comes from the table and is not known at compile time, so fmt needs it wrapped
    // in fmt::runtime.
    std::string want = fmt::format(fmt::runtime(c.err), port);
    auto conflict = f.logs()->With("app: public port conflict; public listener not started");
    ASSERT_EQ(conflict.size(), 1u);
    EXPECT_EQ(conflict[0].Get("port"), std::to_string(port));
    EXPECT_EQ(conflict[0].Get("err"), want);
    EXPECT_TRUE(f.logs()->With("app: public listener up").empty());
    EXPECT_TRUE(f.logs()->With("app: ACME start failed").empty());
    // The admin UI answers, and its certificate card says why.
    auto health = insecureClient().Get(base::Context::Background(), "http://" + admin + "/healthz");
    ASSERT_TRUE(health) << health.error().Text();
    EXPECT_EQ(health->statusCode, 200);
    // The certificate status and the public state have to give the same reason, because different
    // admin pages show them.
    tlsmgr::CertStatus s = f.srv().tlsStatus();
    ASSERT_TRUE(s.err);
    EXPECT_EQ(s.err.Text(), want);
    publicState down = f.srv().publicSide();
    EXPECT_FALSE(down.serving);
    EXPECT_EQ(down.port, port);
    EXPECT_EQ(down.err.Text(), want);
    // In the other two cases the admin listener rightly holds the port, so the check would fail
    // there. Here the port must be free: the conflict is found before the challenge listener is
    // opened.
    if (!c.adminPort) {
      EXPECT_TRUE(canListen(port)) << "the challenge listener was started";
    }
    EXPECT_TRUE(f.Stop());
  }
}

TEST(PublicSideTest, ReservedPortsOfTheOptions) {
  Options o;
  o.AdminAddr = ":8631";
  o.HTTPAddr = "127.0.0.1:0";
  store::ReservedPorts r = reservedPorts(o);
  // The address has no host, and its port is still found. A port the system chooses is not known
  // beforehand, so it reserves nothing and is reported as 0.
  EXPECT_EQ(r.admin, 8631);
  EXPECT_EQ(r.challenge, 0);
}

TEST(PublicSideTest, SilentClientIsDroppedAfterTheHandshakeBound) {
  TW_PRIVATE_NETWORK();
  RunFixture f;
  int port = testutil::FreePort();
  f.SetSettings({{"public_port", std::to_string(port)}});
  f.Start();
  ASSERT_FALSE(f.WaitServing().empty());
  auto c = net::Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c);
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto start = std::chrono::steady_clock::now();
  char buf[64];
  // Three outcomes are told apart: data from the server, the 30 s deadline of this side, and the
  // server closing the connection. Just the last one passes, and it has to come within 20 s.
  auto n = (*c)->Read(buf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n) << "the server sent something to a client that said nothing";
  EXPECT_FALSE(net::IsTimeout(n.error())) << "the server kept the connection for 30 s";
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(f.Stop());
}

TEST(OdooSupervisionTest, OnePollerPerEnabledLinkAndRestarts) {
  TW_PRIVATE_NETWORK();
  RunFixture f;
  f.SetSettings({{"public_port", std::to_string(testutil::FreePort())}});
  {
    auto st = store::Open(f.Data() + "/tarnwick.db");
    ASSERT_TRUE(st);
    model::OdooLink a, b;
    a.Name = "a";
    a.URL = b.URL = "http://127.0.0.1:1";
    a.Enabled = true;
    b.Name = "b";
    ASSERT_TRUE((*st)->UpsertOdooLink(a));
    ASSERT_TRUE((*st)->UpsertOdooLink(b));
  }
  std::mutex mu;
  std::set<std::string> running;
  std::atomic<int> started{0};
  std::atomic<bool> endedBeforeDrain{false};
  f.Start({}, [&](server& s) {
    // Stands in for the real poller and, like it, stays until its context ends. The name is
    // entered on the way in and removed on the way out, so the set shows which pollers run at the
    // moment.
    s.odooPoller = [&](const base::Context& ctx, store::Store&, queue::Queue* q,
                       model::OdooLink link) {
      EXPECT_NE(q, nullptr);
      {
        std::lock_guard<std::mutex> lock(mu);
        running.insert(link.Name);
      }
      // Counted after the name is in the set, so a test that sees the count also finds the name.
      started++;
      ctx.Wait();
      std::lock_guard<std::mutex> lock(mu);
      running.erase(link.Name);
    };
  });
  ASSERT_FALSE(f.WaitServing().empty());
  for (int i = 0; i < 400 && started.load() < 1; i++) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(running, std::set<std::string>{"a"});
  }
  auto st = store::Open(f.Data() + "/tarnwick.db");
  ASSERT_TRUE(st);
  auto links = (*st)->ListOdooLinks();
  ASSERT_TRUE(links);
  model::OdooLink b = (*links)[1];
  b.Enabled = true;
  ASSERT_TRUE((*st)->UpsertOdooLink(b));
  // The three calls are not merged into one restart. Each restart waits for the old pollers before
  // it starts new ones; otherwise a late erase of an old poller would remove the name its
  // successor had just entered.
  for (int i = 0; i < 3; i++) f.srv().onOdooChanged();
  for (int i = 0; i < 400 && started.load() < 7; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started.load(), 7) << "1 at start, then 2 for each of three restarts";
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(running, (std::set<std::string>{"a", "b"}));
  }
  EXPECT_EQ(f.logs()->With("app: Odoo links changed; restarting the pollers").size(), 3u);
  EXPECT_TRUE(f.Stop());
  std::lock_guard<std::mutex> lock(mu);
  // The pollers have to be gone by the time run() returns, because they use the store and the
  // queue, which end with the run.
  EXPECT_TRUE(running.empty());
}

TEST(ExtendWriteDeadlineTest, RequestThenBodyEnd) {
  // A writer that records every write-deadline change.
  struct Writer : http::ResponseWriter {
    http::ResponseRecorder rec;
    std::vector<base::MonoTime> deadlines;
    http::Header& Headers() override { return rec.Headers(); }
    void WriteHeader(int code) override { rec.WriteHeader(code); }
    base::Status Write(std::string_view data) override { return rec.Write(data); }
    base::Status SetWriteDeadline(base::MonoTime t) override {
      deadlines.push_back(t);
      return base::Ok();
    }
  } w;
  auto r = http::NewTestRequest("POST", "/p/k/s", "abc");
  // The handler replaces r.body with a wrapper. This keeps hold of the original, so that the end
  // of the test can show that closing the wrapper reaches it.
  auto inner = r.body;
  bool sawRead = false;
  auto before = std::chrono::steady_clock::now();
  http::Handler h =
      extendWriteDeadline(10min, 2min, [&](http::ResponseWriter&, http::ServerRequest& req) {
        // The deadline is set once before the inner handler runs: 10 min for reading plus 2 min
        // for writing make 12. The upper bound allows 5 s for a slow machine.
        ASSERT_EQ(w.deadlines.size(), 1u);
        EXPECT_GE(w.deadlines[0], before + 12min);
        EXPECT_LT(w.deadlines[0], before + 12min + 5s);
        char buf[8];
        // Takes "a" of "abc". Two bytes remain, so the next read, with room for 8, returns 2 and
        // ends the body.
        auto n = req.body->Read(std::span(buf, 1));
        ASSERT_TRUE(n);
        EXPECT_EQ(w.deadlines.size(), 1u) << "a read short of the end changes nothing";
        // The read of the last byte ends the body: a reader that stops at
        // the end of what it expects never makes the read that fails.
        auto last = req.body->Read(buf);
        ASSERT_TRUE(last);
        EXPECT_EQ(*last, 2u);
        ASSERT_EQ(w.deadlines.size(), 2u);
        // Counted from the moment the body ended, without the reading time: about 2 min from now
        // in place of the 12 set before. A client that has sent everything gets no more than the
        // writing time.
        EXPECT_GE(w.deadlines[1], before + 2min);
        EXPECT_LT(w.deadlines[1], before + 2min + 5s);
        auto end = req.body->Read(buf);
        ASSERT_FALSE(end);
        EXPECT_TRUE(base::Is(end.error(), base::ErrEOF));
        EXPECT_EQ(w.deadlines.size(), 2u) << "only the end of the body moves the deadline";
        sawRead = true;
      });
  h(w, r);
  // An ASSERT inside the handler leaves just the lambda, and the test goes on. The flag shows that
  // the handler ran to its end.
  EXPECT_TRUE(sawRead);
  EXPECT_NE(r.body, inner) << "the body is wrapped";
  EXPECT_TRUE(r.body->Close());
  char buf[1];
  auto after = inner->Read(buf);
  EXPECT_FALSE(after) << "closing the wrapper closes the body it wraps";
}

// An ACME authority on loopback that answers every request with one problem
// document, counting the connections it gets.
struct refusingAuthority {
  refusingAuthority(std::string status, std::string headers, std::string problem) {
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    // Leaves listener empty and starts no thread. The destructor allows for both, but directory()
    // needs a listener.
    if (!ln) return;
    listener = std::shared_ptr<net::Listener>(std::move(*ln));
    // The strings are captured by value, since the constructor's parameters are gone while the
    // thread still runs. The object is captured by address and must stay where it was made.
    thread = std::thread([this, status, headers, problem] {
      const std::string body =
          R"({"type":"urn:ietf:params:acme:error:)" + problem + R"(","detail":"no"})";
      for (;;) {
        auto conn = listener->Accept();
        if (!conn) return;
        // Counts connections. Each answer closes its connection, so a further request would have
        // to open a new one. An order gets no further than its refused first request, so one hit
        // stands for one order.
        ++hits;
        char buf[4096];
        (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
        (void)(*conn)->Read(buf);
        (void)(*conn)->Write("HTTP/1.1 " + status + "\r\nConnection: close\r\n" + headers +
                             "Content-Type: application/problem+json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
        (void)(*conn)->Close();
      }
    });
  }
  ~refusingAuthority() {
    // The thread blocks in Accept. Closing the listener makes that call fail and ends the loop;
    // joining first would wait for good.
    if (listener) (void)listener->Close();
    if (thread.joinable()) thread.join();
  }
  [[nodiscard]] std::string directory() const { return "http://" + listener->Addr() + "/dir"; }

  std::shared_ptr<net::Listener> listener;
  std::atomic<int> hits{0};
  std::thread thread;
};

TEST(PublicSideTest, RepeatedSavesDoNotHammerARefusingAuthority) {
  TW_PRIVATE_NETWORK();
  // Declared before the fixture, so it is destroyed after it and the server has an authority to
  // talk to until it has stopped.
  refusingAuthority authority("500 Internal Server Error", "", "serverInternal");
  auto& hits = authority.hits;
  RunFixture f;
  int port = testutil::FreePort();
  f.SetSettings({{"public_host", "print.example.com"}, {"public_port", std::to_string(port)}});
  Options o;
  o.ACMEDirectoryOverride = authority.directory();
  f.Start(o);
  ASSERT_FALSE(f.WaitServing().empty());
  auto waitFor = [&](const char* msg, size_t n) {
    for (int i = 0; i < 1000 && f.logs()->With(msg).size() < n; i++)
      std::this_thread::sleep_for(10ms);
    return f.logs()->With(msg).size() >= n;
  };
  ASSERT_TRUE(waitFor("tlsmgr: certificate order failed", 1));
  // restartPublic restarts whatever the settings are. onSettingsChanged would do nothing here, as
  // no setting has changed, and the test would prove nothing.
  for (int i = 0; i < 4; i++) f.srv().restartPublic();
  // One record from the start and one for each of the four restarts. Each restart makes a new
  // certificate manager, so the back-off after the failed order has to outlast the manager that
  // placed it.
  ASSERT_TRUE(waitFor("app: public listener up", 5));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hits.load(), 1) << "each save asked the authority again";
  EXPECT_EQ(f.logs()->With("tlsmgr: certificate order failed").size(), 1u);
  tlsmgr::CertStatus s = f.srv().tlsStatus();
  EXPECT_EQ(s.issuer, "self-signed");
  // The status still shows why the first order failed, although the present manager has placed
  // none. The text is made from the last part of the problem's type and its detail, "no".
  EXPECT_NE(s.err.Text().find("serverInternal: no"), std::string::npos) << s.err.Text();
  EXPECT_TRUE(f.Stop());
}

// An administrator who mends what made the orders fail saves the settings:
// a save that changes what the certificate is asked for orders once at
// once, unless the authority itself asked for the wait.
TEST(PublicSideTest, ChangedSettingsOrderOnceAtOnceUnlessTheAuthorityAskedToWait) {
  TW_PRIVATE_NETWORK();
  struct Case {
    std::string name;
    // The authority's answer to every request.
    std::string status, headers, problem;
    // The setting the save changes; empty: none.
    std::string key, value;
    // The orders seen in all, the first one at start-up included. A changed request adds one at
    // once and gives 2; an unchanged one, or an authority that set the wait itself, leaves it at
    // 1.
    int wantOrders;
  } cases[] = {
      {"e-mail changed", "500 Internal Server Error", "", "serverInternal", "acme_email",
       "ops@print.example.com", 2},
      {"port changed", "500 Internal Server Error", "", "serverInternal", "public_port", "", 2},
      {"nothing changed", "500 Internal Server Error", "", "serverInternal", "", "", 1},
      {"e-mail changed after a Retry-After", "503 Service Unavailable", "Retry-After: 3600\r\n",
       "serverInternal", "acme_email", "ops@print.example.com", 1},
      {"e-mail changed after a rate limit", "429 Too Many Requests", "", "rateLimited",
       "acme_email", "ops@print.example.com", 1},
      // The same name, through the relay (which is not there: the order
      // goes to the authority all the same).
      {"access mode changed", "500 Internal Server Error", "", "serverInternal", "access_mode",
       "relay", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refusingAuthority authority(c.status, c.headers, c.problem);
    auto& hits = authority.hits;
    RunFixture f;
    // relay_host equals public_host, so a switch of the access mode asks for a certificate of the
    // same name. It is the mode alone that makes the request a different one.
    f.SetSettings({{"public_host", "print.example.com"},
                   {"public_port", std::to_string(testutil::FreePort())},
                   {"relay_host", "print.example.com"}});
    Options o;
    o.ACMEDirectoryOverride = authority.directory();
    o.RelayAddr = "127.0.0.1:" + std::to_string(testutil::FreePort());
    f.Start(o);
    ASSERT_FALSE(f.WaitServing().empty());
    auto waitFor = [&](auto done) {
      for (int i = 0; i < 1000 && !done(); i++) std::this_thread::sleep_for(10ms);
      return done();
    };
    auto logged = [&](const char* msg, size_t n) {
      return waitFor([&] { return f.logs()->With(msg).size() >= n; });
    };
    ASSERT_TRUE(logged("tlsmgr: certificate order failed", 1));
    if (!c.key.empty()) {
      std::string v = c.key == "public_port" ? std::to_string(testutil::FreePort()) : c.value;
      ASSERT_TRUE(serverTestPeer::store(f.srv()).SetSetting(c.key, v));
    }
    // In relay mode there is no public listener to come up, so a different message marks the
    // restart. That message has not been logged at start-up, hence its count begins at 0 and the
    // other's at 1.
    const char* restarted = c.key == "access_mode" ? "app: relay mode" : "app: public listener up";
    size_t starts = c.key == "access_mode" ? 0 : 1;
    // (A save that changes nothing of the public side restarts nothing.)
    if (c.key.empty())
      f.srv().restartPublic();
    else
      f.srv().onSettingsChanged();
    ASSERT_TRUE(logged(restarted, ++starts)) << f.LogText();
    // A second failure is awaited just where one is due. In the other cases its absence is shown
    // by the pause and the count after it.
    if (c.wantOrders > 1) {
      EXPECT_TRUE(logged("tlsmgr: certificate order failed", 2));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(hits.load(), c.wantOrders);
    // Once: starting on the same settings again leaves the back-off in force.
    f.srv().restartPublic();
    ASSERT_TRUE(logged(restarted, ++starts));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(hits.load(), c.wantOrders);
    tlsmgr::CertStatus s = f.srv().tlsStatus();
    EXPECT_TRUE(s.err);
    // The next try is more than 30 s away in each case: an order placed at once because of a
    // changed setting, when it fails, puts the back-off in force again.
    EXPECT_GT(s.nextTry, base::Now() + 30s);
    EXPECT_TRUE(f.Stop());
  }
}

}  // namespace
}  // namespace tarnwick::app
