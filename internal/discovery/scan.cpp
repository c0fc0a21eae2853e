// The subnet scan: probe the private IPv4 subnets of this machine for the
// IPP and raw printing ports, then identify every host that answered.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/discovery/internal.h"

namespace tarnwick::discovery {

namespace {

constexpr int kIdentifySlots = 16;

std::optional<uint32_t> parseV4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) == 1) return ntohl(a.s_addr);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    uint32_t v;
    std::memcpy(&v, &a6.s6_addr[12], 4);
    return ntohl(v);
  }
  return std::nullopt;
}

std::string v4Text(uint32_t v) {
  in_addr a{htonl(v)};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool privateV4(uint32_t v) {
  return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1) || (v >> 16) == ((192u << 8) | 168);
}

int maskBits(const sockaddr* m) {
  if (m == nullptr) return -1;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (m->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(m)->sin_addr);
    n = 4;
  } else if (m->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(m)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  size_t i = 0;
  for (; i < n && b[i] == 0xff; i++) bits += 8;
  if (i < n) {
    int ones = std::countl_one(b[i]);
    // The shift is done as int, so the cast drops what left the byte; a bit that stays is a one
    // after a zero. 0xfd has 6 leading ones and leaves 0x40, so the result is 0.
    if (static_cast<uint8_t>(b[i] << ones) != 0) return 0;
    bits += ones;
    for (size_t j = i + 1; j < n; j++)
      if (b[j] != 0) return 0;
  }
  return bits;
}

}  // namespace

base::Result<std::vector<Prefix>> hostPrefixes() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return base::Failf("discovery: list interfaces: {}", std::strerror(errno));
  std::vector<Prefix> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK) ||
        (a->ifa_flags & IFF_POINTOPOINT) || a->ifa_addr == nullptr)
      continue;
    int bits = maskBits(a->ifa_netmask);
    if (bits < 0) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    std::string ip = buf;
    // scanTargets drops addresses with a colon, so a mapped one is rewritten in dotted form here,
    // and its length loses the 96 bits in front: /120 becomes /24.
    if (auto v4 = parseV4(ip); v4 && ip.find(':') != std::string::npos) {
      ip = v4Text(*v4);
      if (bits >= 96) bits -= 96;
    }
    out.push_back({ip, bits});
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> scanTargets(const std::vector<Prefix>& prefixes) {
  // Own addresses are gathered over all prefixes first, as one interface's address can lie in
  // another's subnet.
  std::set<uint32_t> own;
  for (const auto& p : prefixes)
    if (p.IP.find(':') == std::string::npos)
      if (auto v = parseV4(p.IP)) own.insert(*v);
  std::set<uint32_t> targets;  // ascending, each once
  for (const auto& p : prefixes) {
    if (p.IP.find(':') != std::string::npos) continue;
    auto v = parseV4(p.IP);
    if (!v || !privateV4(*v) || p.Bits < 0 || p.Bits > 30) continue;
    // Wider subnets are scanned as the /22 around this machine: at most
    // 1022 addresses for each interface.
    int bits = std::max(p.Bits, 22);
    uint32_t mask = ~uint32_t(0) << (32 - bits);
    uint32_t net = *v & mask;
    uint32_t count = uint32_t(1) << (32 - bits);
    for (uint32_t i = 1; i + 1 < count; i++) {
      uint32_t a = net + i;
      if (!own.contains(a)) targets.insert(a);
    }
  }
  std::vector<std::string> out;
  out.reserve(targets.size());
  for (uint32_t a : targets) out.push_back(v4Text(a));
  return out;
}

namespace {

// Runs n copies of work on threads of g and waits for them. The threads the
// system refuses are left out; with none at all the work runs here, so a
// scan under a task limit is slower, never lost.
void runWorkers(base::ThreadGroup& g, size_t n, const std::function<void()>& work) {
  size_t started = 0;
  for (; started < n; started++) {
    // One refusal ends the starting; the workers that did start share out the remaining jobs
    // between them.
    if (auto st = g.Go(work); !st) {
      base::log::Warn("discovery: scan worker", {{"err", st.error()}});
      break;
    }
  }
  if (started == 0 && n > 0) work();
  g.Wait();
}

}  // namespace

// Works in two passes: first which ports accept a connection, then identifyHost on the hosts with
// one open. The map makes a host listed twice in targets one entry, so it is identified once.
std::vector<Found> scanHosts(const base::Context& ctx, const std::vector<std::string>& targets,
                             const Options& opts) {
  std::mutex mu;  // guards open, next and records
  std::map<std::string, std::set<int>> open;
  std::vector<Found> records;
  // Two jobs a host: job 6 is targets[3] on the IPP port, job 7 the same host on the raw port.
  size_t jobs = targets.size() * 2;
  size_t workers = std::min(jobs, static_cast<size_t>(std::max(opts.maxProbes, 1)));
  size_t next = 0;
  {
    base::ThreadGroup probes;
    auto probe = [&] {
      for (;;) {
        size_t j;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (next >= jobs || ctx.Done()) return;
          j = next++;
        }
        const std::string& host = targets[j / 2];
        int port = j % 2 == 0 ? opts.ippPort : opts.rawPort;
        auto [pctx, cancel] = base::WithTimeout(ctx, opts.probeTimeout);
        auto c = opts.dial(pctx, "tcp", joinHostPort(host, port));
        cancel();
        if (!c) continue;
        (void)(*c)->Close();
        std::lock_guard<std::mutex> lock(mu);
        open[host].insert(port);
      }
    };
    runWorkers(probes, workers, probe);
  }
  std::vector<std::pair<std::string, std::vector<int>>> hosts;
  for (auto& [h, ports] : open) hosts.emplace_back(h, std::vector<int>(ports.begin(), ports.end()));
  // No lock is needed here: runWorkers has waited for the probe threads.
  next = 0;
  {
    base::ThreadGroup ident;
    size_t n = std::min(hosts.size(), static_cast<size_t>(kIdentifySlots));
    auto identify = [&] {
      for (;;) {
        size_t i;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (next >= hosts.size() || ctx.Done()) return;
          i = next++;
        }
        // Runs without the lock, so a slow host does not hold up the others.
        auto got = identifyHost(ctx, hosts[i].first, hosts[i].second, opts);
        std::lock_guard<std::mutex> lock(mu);
        for (auto& f : got) records.push_back(std::move(f));
      }
    };
    runWorkers(ident, n, identify);
  }
  // Workers finish in varying order; the sort makes the result repeatable.
  std::sort(records.begin(), records.end(),
            [](const Found& a, const Found& b) { return a.Host + a.Conn < b.Host + b.Conn; });
  return records;
}

// IPP is tried first, and raw alone when IPP is closed or gives no record. A host that IPP
// identifies gets a second, raw record just when it is a Zebra or speaks ZPL; for others the open
// raw port is not reported.
std::vector<Found> identifyHost(const base::Context& ctx, const std::string& host,
                                const std::vector<int>& open, const Options& opts) {
  auto has = [&](int p) { return std::find(open.begin(), open.end(), p) != open.end(); };
  if (has(opts.ippPort)) {
    if (auto f = identifyIPP(ctx, host, opts.ippPort, "ipp", "scan", opts)) {
      std::vector<Found> out{*f};
      if (has(opts.rawPort) && (isZebra(f->Make) || f->Lang == "zpl")) {
        Found r;
        r.Conn = "raw9100";
        r.Lang = "zpl";
        r.Source = "scan";
        r.Name = f->Name;
        r.Make = f->Make;
        r.Model = f->Model;
        r.Serial = f->Serial;
        r.URI = "raw://" + joinHostPort(host, opts.rawPort);
        r.Host = host;
        r.Port = opts.rawPort;
        out.push_back(std::move(r));
      }
      return out;
    }
  }
  if (has(opts.rawPort) && !ctx.Done()) {
    if (auto f = identifyRaw(ctx, host, opts.rawPort, opts)) return {*f};
  }
  return {};
}

}  // namespace tarnwick::discovery
