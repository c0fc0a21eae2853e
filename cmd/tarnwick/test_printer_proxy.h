// A small HTTP proxy in front of an ippeveprinter that gives it the oddities
// of real printers in its IPP answers: a clock without a battery (it starts
// again from the same time at each boot), an up-time of a printer that has
// been on a while, no job history (a completed job is gone at once).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/ippwire/ippwire.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {

struct PrinterOddities {
  // printer-current-time and the job's times run from this Unix time at
  // each boot of the printer, as a clock without a battery does; 0: the
  // printer's own clock.
  int64_t bootClock = 0;
  // Added to every up-time (printer-up-time, job-printer-up-time, and the
  // job's times counted in it).
  int64_t upOffset = 0;
  // A job the printer completed is not found any more.
  bool noHistory = false;
};

class PrinterProxy {
 public:
  // Listens on 127.0.0.1 at a free port and passes every connection on to
  // 127.0.0.1:upstream, whatever listens there at the time (a printer that
  // is restarted on the same port).
  PrinterProxy(int upstream, PrinterOddities odd) : upstream_(upstream), odd_(odd) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 20 && port_ == 0; tries++) {
      const int p = testutil::FreePort();
      a.sin_port = htons(static_cast<uint16_t>(p));
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port_ = p;
    }
    if (port_ == 0 || ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "the printer proxy could not listen";
      return;
    }
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~PrinterProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
  }
  PrinterProxy(const PrinterProxy&) = delete;
  PrinterProxy& operator=(const PrinterProxy&) = delete;

  [[nodiscard]] std::string uri() const {
    return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print";
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void track(int fd, bool add) {
    std::lock_guard lock(mu_);
    if (add) {
      open_.push_back(fd);
      if (stopping_) ::shutdown(fd, SHUT_RDWR);
    } else {
      std::erase(open_, fd);
    }
  }

  static bool writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int client) {
    track(client, true);
    const int up = testutil::ConnectFrom("127.0.0.1", upstream_);
    if (up >= 0) {
      track(up, true);
      // The requests go through as they are; the answers are read whole.
      std::thread requests([&] {
        char buf[16384];
        for (;;) {
          const ssize_t n = ::recv(client, buf, sizeof buf, 0);
          if (n <= 0 || !writeAll(up, std::string_view(buf, static_cast<size_t>(n)))) break;
        }
        ::shutdown(up, SHUT_WR);
      });
      answers(up, client);
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(up, SHUT_RDWR);
      requests.join();
      track(up, false);
      ::close(up);
    }
    track(client, false);
    ::close(client);
  }

  // Reads from fd into in until it holds n bytes; false at its end.
  static bool fill(int fd, std::string& in, size_t n) {
    char buf[16384];
    while (in.size() < n) {
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      in.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  void answers(int up, int client) {
    std::string in;
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos)
        if (!fill(up, in, in.size() + 1)) return;
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      if (head.starts_with("HTTP/1.1 1")) {  // 100 Continue
        if (!writeAll(client, head)) return;
        continue;
      }
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string body;
      if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        for (;;) {
          size_t eol;
          while ((eol = in.find("\r\n")) == std::string::npos)
            if (!fill(up, in, in.size() + 1)) return;
          const size_t size = std::strtoul(in.c_str(), nullptr, 16);
          in.erase(0, eol + 2);
          if (!fill(up, in, size + 2)) return;
          body += in.substr(0, size);
          in.erase(0, size + 2);
          if (size == 0) break;
        }
      } else if (size_t at = lower.find("content-length:"); at != std::string::npos) {
        const size_t size = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
        if (!fill(up, in, size)) return;
        body = in.substr(0, size);
        in.erase(0, size);
      }
      if (lower.find("application/ipp") != std::string::npos) body = rewrite(body);
      // The head again, with the length of the body as it now is.
      std::string out;
      size_t pos = 0;
      while (pos < head.size()) {
        const size_t eol = head.find("\r\n", pos);
        const std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        std::string l = line;
        for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (line.empty() || l.starts_with("content-length:") || l.starts_with("transfer-encoding:"))
          continue;
        out += line + "\r\n";
      }
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (!writeAll(client, out)) return;
    }
  }

  std::string rewrite(const std::string& body) {
    base::io::StringReader r(body);
    auto msg = ippwire::Decode(r);
    if (!msg) return body;
    const std::string rest = body.substr(body.size() - r.Remaining());
    const int64_t now = base::ToUnix(base::Now());
    std::lock_guard lock(clockMu_);
    // When the printer booted by our clock, from any up-time it gives.
    for (const auto& g : msg->Groups)
      for (const auto& a : g.Attrs)
        if ((a.Name == "printer-up-time" || a.Name == "job-printer-up-time") && !a.Values.empty())
          if (const auto* v = std::get_if<int32_t>(&a.Values[0].V)) bootWall_ = now - *v;
    bool completed = false;
    int jobs = 0;
    for (const auto& g : msg->Groups) jobs += g.Tag == ippwire::kJobAttributes;
    for (auto& g : msg->Groups) {
      for (auto& a : g.Attrs) {
        for (auto& v : a.Values) {
          if (auto* i = std::get_if<int32_t>(&v.V)) {
            if (a.Name == "job-state" && *i == 9) completed = true;
            const bool upTime = a.Name == "printer-up-time" || a.Name == "job-printer-up-time";
            const bool jobTime = a.Name.starts_with("time-at-") && *i > 0;
            if (upTime || (jobTime && *i < 1'000'000'000)) {
              *i += static_cast<int32_t>(odd_.upOffset);
            } else if (jobTime && odd_.bootClock != 0 && bootWall_) {
              *i = static_cast<int32_t>(odd_.bootClock + odd_.upOffset + (*i - *bootWall_));
            }
          } else if (auto* d = std::get_if<ippwire::DateTime>(&v.V);
                     d && odd_.bootClock != 0 && bootWall_ &&
                     (a.Name == "printer-current-time" || a.Name.starts_with("date-time-at-"))) {
            const int64_t since = base::ToUnix(d->At) - *bootWall_;
            d->At = base::FromUnix(odd_.bootClock + odd_.upOffset + since);
            d->Offset = 0;
          }
        }
      }
    }
    if (odd_.noHistory && completed && jobs == 1 && msg->Code < 0x0400) {
      // Gone at once, as from a printer that keeps no job history.
      msg->Code = 0x0406;
      std::erase_if(msg->Groups,
                    [](const ippwire::Group& g) { return g.Tag != ippwire::kOperationAttributes; });
    }
    auto out = msg->EncodeToString();
    return out ? *out + rest : body;
  }

  const int upstream_;
  const PrinterOddities odd_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex clockMu_;               // guards bootWall_
  std::optional<int64_t> bootWall_;  // when the printer booted, by our clock
  std::thread accepter_;
  std::mutex mu_;  // guards conns_ and open_
  std::vector<std::thread> conns_;
  std::vector<int> open_;
};

}  // namespace tarnwick::cmd
