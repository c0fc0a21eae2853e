// The real executable under cheap connection floods, inside a private
// network namespace: clients that open connections and stay silent, or send
// half a request, must not keep a phone or the health check waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "cmd/tarnwick/test_serve.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPublicPort = 8443;

// Connections from many addresses that send nothing, each opened again as
// soon as the server closes it. Runs on a thread of its own until destroyed.
class SilentFlood {
 public:
  SilentFlood(int port, int addresses, int perAddress) : port_(port) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < perAddress; ++i)
        socks_.push_back({"127.0.0." + std::to_string(a + 10), -1});
    for (auto& s : socks_) open(s);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentFlood() {
    stop_ = true;
    thread_.join();
    for (auto& s : socks_)
      if (s.fd >= 0) ::close(s.fd);
  }
  // Connections the server has closed so far (each opened again).
  int Reopened() const { return reopened_.load(); }

 private:
  struct Sock {
    std::string from;
    int fd;
  };
  void open(Sock& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, s.from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
      ::close(s.fd);
      s.fd = -1;
    }
  }
  void run() {
    std::vector<pollfd> fds(socks_.size());
    while (!stop_) {
      for (size_t i = 0; i < socks_.size(); ++i) {
        if (socks_[i].fd < 0) open(socks_[i]);
        fds[i] = {socks_[i].fd, POLLIN, 0};
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < socks_.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char b[64];
        if (::read(fds[i].fd, b, sizeof b) > 0) continue;
        ::close(socks_[i].fd);
        socks_[i].fd = -1;
        ++reopened_;
      }
    }
  }

  const int port_;
  std::vector<Sock> socks_;  // used by the flood's thread only once it runs
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// A kept-alive HTTPS connection to the public side from a chosen address.
class Phone {
 public:
  // Connects and completes the TLS handshake within the limit.
  Phone(const std::string& from, base::Duration limit) {
    int fd = testutil::ConnectFrom(from, kPublicPort);
    if (fd < 0) {
      err_ = "connect from " + from + " failed";
      return;
    }
    auto cfg = std::make_shared<net::TLSConfig>();
    cfg->insecureSkipVerify = true;
    cfg->serverName = "tarnwick.local";
    conn_ = net::TLSClient(net::NewTCPConn(fd), cfg);
    (void)conn_->SetDeadline(Clock::now() + limit);
    if (auto st = conn_->Handshake(base::Context::Background()); !st) {
      err_ = "handshake: " + st.error().Text();
      conn_.reset();
    }
  }
  [[nodiscard]] const std::string& Err() const { return err_; }

  // Fetches path within the limit; the status line and headers, or "" with
  // Err set.
  std::string Get(const std::string& path, base::Duration limit) {
    if (!conn_) return "";
    (void)conn_->SetDeadline(Clock::now() + limit);
    if (auto st = conn_->Write("GET " + path + " HTTP/1.1\r\nHost: tarnwick.local\r\n\r\n"); !st) {
      err_ = "write: " + st.error().Text();
      return "";
    }
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return "";
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 16));
    while (buf_.size() < length)
      if (!fill()) return "";
    buf_.erase(0, length);
    return head;
  }

 private:
  bool fill() {
    char b[16384];
    auto n = conn_->Read(b);
    if (!n) {
      err_ = "read: " + n.error().Text();
      return false;
    }
    buf_.append(b, *n);
    return true;
  }
  std::unique_ptr<net::TLSConn> conn_;
  std::string buf_;
  std::string err_;
};

constexpr const char* kAsset = "/static/favicon-32.png";

// serve with its admin side on a free port and its public side on 8443.
struct Served {
  explicit Served(const std::string& dir)
      : admin(testutil::FreePort()),
        srv(dir, {"--admin-addr", adminArg(admin), "--http-addr", "127.0.0.1:0"}) {}
  bool Up() {
    if (!srv.WaitFor("msg=\"app: public listener up\"")) return false;
    // The listener is up once the certificate is made; wait until it answers.
    for (int i = 0; i < 100; ++i) {
      Phone p("127.0.0.1", 2s);
      if (p.Err().empty() && p.Get(kAsset, 2s).starts_with("HTTP/1.1 200")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int admin;
  ServeProcess srv;
};

TEST(ServeFloodTest, PhoneIsAnsweredWhileFortyAddressesHoldSilentConnections) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-flood");
  Served s(dir.path());
  ASSERT_TRUE(s.Up()) << s.srv.Log();

  SilentFlood flood(kPublicPort, 40, 8);
  std::this_thread::sleep_for(500ms);  // every flood connection is in
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto began = Clock::now();
    Phone phone("127.0.0.2", 2s);
    ASSERT_EQ(phone.Err(), "") << "the phone's connection was not taken in";
    std::string head = phone.Get(kAsset, 2s);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << phone.Err() << head;
    EXPECT_LT(Clock::now() - began, 2s);
    std::this_thread::sleep_for(100ms);
  }
}

TEST(ServeFloodTest, KeptConnectionsOfOneAddressLeaveRoomForItsNextOne) {
  TW_PRIVATE_NETWORK();
  testutil::TempDir dir("tw-flood");
  Served s(dir.path());
  ASSERT_TRUE(s.Up()) << s.srv.Log();

  // Phones behind one address, each connection kept alive after its answer.
  std::vector<std::unique_ptr<Phone>> kept;
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    auto& p = kept.emplace_back(std::make_unique<Phone>("127.0.0.3", 2s));
    ASSERT_EQ(p->Err(), "");
    std::string head = p->Get(kAsset, 2s);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << p->Err() << head;
  }
  // Every one of them is still open and served again.
  for (auto& p : kept) EXPECT_TRUE(p->Get(kAsset, 2s).starts_with("HTTP/1.1 200 ")) << p->Err();
}

TEST(ServeFloodTest, HealthIsAnsweredWhileTheAdminSideHoldsHalfSentRequests) {
  TW_PRIVATE_NETWORK();
  TW_REQUIRE_PROGRAM("curl");
  testutil::TempDir dir("tw-flood");
  Served s(dir.path());
  ASSERT_TRUE(s.srv.WaitFor("msg=\"tarnwick: serving\"")) << s.srv.Log();

  // One LAN host: half of its requests stop inside the head, the other half
  // inside a form body that the handler waits for.
  std::vector<int> half;
  for (int i = 0; i < 200; ++i) {
    int fd = testutil::ConnectFrom("127.0.0.4", s.admin);
    ASSERT_GE(fd, 0);
    half.push_back(fd);
    std::string part =
        i % 2 == 0 ? "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: half"
                   : "POST /setup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Cookie: tw_pre=0123456789abcdef0123456789abcdef\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 1000\r\n\r\npassword=";
    ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  }
  std::this_thread::sleep_for(300ms);  // the server has read what was sent

  auto curl = testutil::RunProcess({"curl", "-s", "--max-time", "1", "-o", "/dev/null", "-w",
                                    "%{http_code}", "http://" + adminArg(s.admin) + "/healthz"});
  EXPECT_EQ(curl.out, "200") << "no answer within 1 s";
  auto hc = testutil::RunProcess({TW_TARNWICK_EXE, "healthcheck", "--addr", adminArg(s.admin)});
  EXPECT_EQ(hc.exitCode, 0) << hc.out;
  EXPECT_EQ(hc.out, "ok 2.2.0\n");
  for (int fd : half) ::close(fd);
}

}  // namespace
}  // namespace tarnwick::cmd
