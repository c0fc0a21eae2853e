/*
 * Slows down clients that fail too often: ClientKey reduces a remote address to a key, and a table
 * under one mutex keeps recent failures and block history for each key. Allowed only compares the
 * clock with the end of a block. Fail also does the upkeep: it clears idle entries, makes room
 * before adding a key, drops aged failures and starts a block at the tenth. Success erases the
 * entry with its history, so the next block lasts 15 minutes again.
 */
#include "internal/devices/guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tarnwick::devices {

namespace {

constexpr base::Duration kFailWindow = std::chrono::minutes(10);
constexpr size_t kThreshold = 10;
constexpr base::Duration kFirstBlock = std::chrono::minutes(15);
constexpr base::Duration kLongestBlock = std::chrono::hours(24);
constexpr base::Duration kIdleAge = std::chrono::hours(24);
constexpr base::Duration kSweepInterval = std::chrono::seconds(60);
constexpr int64_t kEvictBatch = 1000;

// host:port split as Go's net.SplitHostPort: "[h]:p" or "h:p" with one colon.
bool SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
    return port.find(':') == std::string_view::npos && host.find('[') == std::string_view::npos;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  // An IPv6 address without brackets leaves colons in host and is refused here, so ClientKey
  // returns its whole text.
  return host.find(':') == std::string_view::npos && port.find(']') == std::string_view::npos;
}

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

}  // namespace

std::string ClientKey(std::string_view remote) {
  std::string_view host, port;
  if (SplitHostPort(remote, host, port)) {
    bool bracketed = !remote.empty() && remote[0] == '[';
    std::string h(host);
    if (bracketed) {
      if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);
    }
    if (ValidPort(port)) {
      in_addr v4{};
      in6_addr v6{};
      if (!bracketed && inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &v4, buf, sizeof buf);
        return buf;
      }
      if (bracketed && inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) {
          std::memcpy(&v4, v6.s6_addr + 12, 4);
          char buf[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &v4, buf, sizeof buf);
          return buf;
        }
        std::memset(v6.s6_addr + 8, 0, 8);
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &v6, buf, sizeof buf);
        return std::string(buf) + "/64";
      }
    }
    if (!host.empty()) return std::string(host);
  }
  return std::string(remote);
}

Guard::Guard(base::Clock now, int64_t maxIPs) : now_(std::move(now)), maxIPs_(maxIPs) {}

std::unique_ptr<Guard> NewGuard() { return std::make_unique<Guard>(base::Now); }

bool Guard::Allowed(const std::string& key) {
  std::lock_guard lk(mu);
  auto it = m.find(key);
  if (it == m.end()) return true;
  return !(now_() < it->second.blockedUntil);
}

void Guard::Success(const std::string& key) {
  std::lock_guard lk(mu);
  m.erase(key);
}

size_t Guard::Size() {
  std::lock_guard lk(mu);
  return m.size();
}

int64_t Guard::Sweeps() {
  std::lock_guard lk(mu);
  return sweeps;
}

void Guard::sweep(base::Time now) {
  if (m.empty() || now - lastSweep < kSweepInterval) return;
  lastSweep = now;
  sweeps++;
  std::erase_if(m, [&](const auto& kv) { return now - kv.second.last >= kIdleAge; });
}

void Guard::makeRoom(base::Time now) {
  if (static_cast<int64_t>(m.size()) < maxIPs_) return;
  int64_t removed = 0;
  for (auto it = m.begin(); it != m.end() && removed < kEvictBatch;) {
    if (!(now < it->second.blockedUntil)) {
      it = m.erase(it);
      removed++;
    } else {
      ++it;
    }
  }
  // If fewer than a batch were unblocked, blocked entries go too: with 300 unblocked, up to 700
  // blocked ones are dropped, so the new key always finds room.
  for (auto it = m.begin(); it != m.end() && removed < kEvictBatch; removed++) it = m.erase(it);
}

void Guard::Fail(const std::string& key) {
  std::lock_guard lk(mu);
  base::Time now = now_();
  sweep(now);
  auto it = m.find(key);
  // The sweep runs at most once a minute, so an idle entry may still be here. Dropping it now
  // keeps the outcome independent of sweep timing.
  if (it != m.end() && now - it->second.last >= kIdleAge) {
    m.erase(it);
    it = m.end();
  }
  if (it == m.end()) {
    makeRoom(now);
    it = m.emplace(key, guardEntry{}).first;
  }
  guardEntry& e = it->second;
  if (now < e.blockedUntil) return;
  std::erase_if(e.fails, [&](base::Time t) { return now - t >= kFailWindow; });
  e.fails.push_back(now);
  e.last = now;
  if (e.fails.size() >= kThreshold) {
    base::Duration length = kFirstBlock;
    // After three earlier blocks 15 minutes doubles to 120. Stopping at the limit keeps the
    // duration from overflowing however large blocks grows; the eighth block reaches 32 hours and
    // is cut to 24.
    for (int64_t i = 0; i < e.blocks && length < kLongestBlock; i++) length *= 2;
    length = std::min(length, kLongestBlock);
    e.blocks++;
    e.fails.clear();
    e.blockedUntil = now + length;
    // Idle time counts from the end of the block. Otherwise a 24-hour block would make its own
    // entry idle as it ended, and the doubling would start over.
    e.last = e.blockedUntil;
  }
}

}  // namespace tarnwick::devices
