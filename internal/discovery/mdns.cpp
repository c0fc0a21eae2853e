// The multicast DNS source: three DNS-SD service types browsed at once.
#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/discovery/internal.h"
#include "internal/http/form.h"
#include "internal/platform/dnssd.h"
#include "internal/printers/backend.h"
#include "internal/printers/usb_ipp.h"

namespace tarnwick::discovery {

namespace {

// The dotted form of an IPv4-mapped IPv6 literal, else empty.
std::string mappedV4(const std::string& ip) {
  if (ip.find('%') != std::string::npos) return "";
  in6_addr a{};
  if (inet_pton(AF_INET6, ip.c_str(), &a) != 1 || !IN6_IS_ADDR_V4MAPPED(&a)) return "";
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
  return buf;
}

bool isV4(const std::string& ip) {
  in_addr a{};
  return inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

// 0.0.0.0/8 and :: reach this machine when dialled, like loopback.
bool isUnspecified(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 0;
  in6_addr a6{};
  return inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a6);
}

}  // namespace

std::atomic<bool>& noDaemonLogged() {
  static std::atomic<bool> logged{false};
  return logged;
}

std::atomic<bool>& mdnsOff() {
  static std::atomic<bool> off{false};
  return off;
}

bool MDNSOff() { return mdnsOff().load(); }

std::string txtValue(const std::vector<std::string>& txt, std::string_view key) {
  for (const auto& s : txt) {
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    if (base::EqualFold(std::string_view(s).substr(0, eq), key))
      return std::string(base::TrimSpace(std::string_view(s).substr(eq + 1)));
  }
  return "";
}

std::optional<Found> fromEntry(const entry& e) {
  // An IPv4 address wins; a link-local IPv6 address without its zone cannot
  // be dialled and is passed over.
  std::string addr;
  for (const auto& ip : e.IPs) {
    if (isV4(ip)) {
      addr = ip;
      break;
    }
    if (auto m = mappedV4(ip); !m.empty()) {
      addr = m;
      break;
    }
  }
  if (addr.empty()) {
    for (const auto& ip : e.IPs) {
      if (ip.empty() || isZonelessLinkLocal(ip) || !isIPLiteral(ip)) continue;
      addr = ip;
      break;
    }
  }
  if (addr.empty()) {
    addr = e.Host;
    if (!addr.empty() && addr.back() == '.') addr.pop_back();
    // A host "name" that is itself a zoneless link-local literal is no better.
    if (isZonelessLinkLocal(addr)) addr.clear();
  }
  if (addr.empty() || isUnspecified(addr) || e.Port < 1 || e.Port > 65535) return std::nullopt;

  Found f;
  f.Lang = "pdf";
  f.Source = "mdns";
  f.Name = e.Instance;
  f.Host = addr;
  f.Port = e.Port;
  f.UUID = base::ToLower(txtValue(e.Text, "UUID"));
  if (f.UUID.starts_with("urn:uuid:")) f.UUID.erase(0, 9);
  f.Make = txtValue(e.Text, "usb_MFG");
  f.Model = txtValue(e.Text, "usb_MDL");
  if (f.Make.empty() && f.Model.empty())
    std::tie(f.Make, f.Model) = splitMakeModel(txtValue(e.Text, "ty"));

  // An announcement that points at this machine's loopback is honoured only
  // for the local IPP-over-USB ports; anything else would let any host on
  // the link aim the server at its own local services.
  bool loopback = printers::IsLoopbackHost(addr);
  if (loopback && !printers::IsIPPUSBPort(e.Port)) return std::nullopt;

  if (e.Service.starts_with("_pdl-datastream.")) {
    if (loopback) return std::nullopt;  // raw printing over USB is not announced over mDNS
    f.Conn = "raw9100";
    f.URI = "raw://" + uriHost(addr) + ":" + std::to_string(e.Port);
    if (isZebra(f.Make) || base::ToLower(txtValue(e.Text, "pdl")).find("zpl") != std::string::npos)
      f.Lang = "zpl";
  } else {
    std::string scheme = e.Service.starts_with("_ipps.") ? "ipps" : "ipp";
    f.Conn = scheme;
    if (loopback) {
      f.Conn = "usb-ipp";
      f.Host = "localhost";
    }
    std::string rp = txtValue(e.Text, "rp");
    if (!rp.empty() && rp.front() == '/') rp.erase(0, 1);
    if (rp.empty()) rp = "ipp/print";
    f.URI = scheme + "://" + uriHost(f.Host) + ":" + std::to_string(e.Port) + "/" +
            http::EscapePath(rp);
  }
  if (f.Name.empty()) f.Name = addr;
  return f;
}

std::optional<Found> resolveHost(const base::Context& ctx, const Options& opts, Found f) {
  if (f.Host.empty() || printers::IsLoopbackHost(f.Host) || isIPLiteral(f.Host)) return f;
  auto [lctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
  auto got = opts.lookup ? opts.lookup(lctx, f.Host) : base::Result<std::vector<std::string>>{};
  cancel();
  if (!got || got->empty()) return f;
  std::string addr;
  for (const auto& a : *got)
    if (isV4(a)) {
      addr = a;
      break;
    }
  if (addr.empty())
    for (const auto& a : *got)
      if (!isZonelessLinkLocal(a) && isIPLiteral(a)) {
        addr = a;
        break;
      }
  if (addr.empty()) return f;
  // A name that leads back to this machine is no printer on the network.
  if (printers::IsLoopbackHost(addr) || isUnspecified(addr)) return std::nullopt;
  std::string old = f.Host;
  std::string oldAuth = uriHost(old) + ":" + std::to_string(f.Port);
  if (auto at = f.URI.find("://" + oldAuth); at != std::string::npos)
    f.URI.replace(at + 3, oldAuth.size(), uriHost(addr) + ":" + std::to_string(f.Port));
  if (f.Name == old) f.Name = addr;
  f.Host = addr;
  return f;
}

std::pair<std::vector<entry>, base::Error> zeroconfBrowse(const base::Context& ctx,
                                                          const std::string& service,
                                                          base::Duration wait) {
  auto [bctx, cancel] = base::WithTimeout(ctx, wait);
  std::vector<entry> got;
  auto st = platform::BrowseDNSSD(bctx, service, "local.", [&](platform::DNSSDService s) {
    entry e;
    e.Service = service;
    e.Instance = std::move(s.Instance);
    e.Host = std::move(s.Host);
    e.IPs = std::move(s.IPs);
    e.Port = s.Port;
    e.Text = std::move(s.Text);
    got.push_back(std::move(e));
  });
  bool ended = bctx.Done();
  cancel();
  if (!st) {
    if (base::Is(st.error(), platform::ErrNoDNSSDDaemon)) {
      // Not a failure of the scan: this machine has no mDNS daemon.
      if (!noDaemonLogged().exchange(true)) base::log::Info(kNoDaemonMsg, {{"err", st.error()}});
      mdnsOff() = true;
      return {std::move(got), base::Error()};
    }
    // A daemon answered, if only with a failure: the search is on.
    mdnsOff() = false;
    if (!ended) return {std::move(got), st.error()};
  }
  mdnsOff() = false;
  return {std::move(got), base::Error()};
}

std::pair<std::vector<Found>, base::Error> browseAll(const base::Context& ctx,
                                                     const Options& opts) {
  std::mutex mu;  // guards records and errs
  std::vector<Found> records;
  std::vector<base::Error> errs;
  {
    base::ThreadGroup tasks;
    std::vector<std::function<void()>> here;  // browses the system gave no thread
    for (auto type : kServiceTypes) {
      std::function<void()> browse = [&, type = std::string(type)] {
        auto [entries, err] = opts.browse(ctx, type, opts.MDNSWait);
        if (err) {
          std::lock_guard<std::mutex> lock(mu);
          errs.push_back(err);
        }
        std::vector<Found> mine;
        for (const auto& e : entries) {
          auto f = fromEntry(e);
          if (!f) continue;
          f = resolveHost(ctx, opts, std::move(*f));
          if (!f) continue;
          if (f->Conn == "usb-ipp") {
            if (auto id = identifyIPP(ctx, "localhost", f->Port, "usb-ipp", "mdns", opts)) {
              f->Ident = id->Ident;
              f->Serial = id->Serial;
              if (f->Make.empty() && f->Model.empty()) {
                f->Make = id->Make;
                f->Model = id->Model;
              }
            }
          }
          mine.push_back(std::move(*f));
        }
        std::lock_guard<std::mutex> lock(mu);
        for (auto& f : mine) records.push_back(std::move(f));
      };
      if (auto st = tasks.Go(browse); !st) {
        base::log::Warn("discovery: browse", {{"err", st.error()}});
        here.push_back(std::move(browse));
      }
    }
    for (auto& fn : here) fn();
    tasks.Wait();
  }
  if (records.empty() && !errs.empty()) {
    std::string text;
    for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Text();
    return {{}, base::WrapErrors(text, errs)};
  }
  return {std::move(records), base::Error()};
}

}  // namespace tarnwick::discovery
