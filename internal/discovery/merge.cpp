// The merge of one scan's findings into one entry per physical printer, with
// a stable identity key.
//
// Findings that are one device seen several ways (an IPP service and its
// raw port, an SNMP answer, the same serial) are joined by their host. Two
// IPP services on one host at different ports or resource paths are two
// printers (a computer or a print server sharing several), unless a serial,
// the UUID of their announcements or, where that is missing, their
// announced name joins them (a printer announcing IPP on 631 and IPPS on 443
// is one printer).
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/discovery/internal.h"
#include "internal/printers/backend.h"

namespace tarnwick::discovery {

namespace {

int connRank(const Found& f) {
  int r = 7;
  if (f.Conn == "usb-ipp")
    r = 1;
  else if (f.Conn == "ipps")
    r = 2;
  else if (f.Conn == "ipp")
    r = 3;
  else if (f.Conn == "usb-raw")
    r = 4;
  else if (f.Conn == "raw9100")
    r = 5;
  else if (f.Conn == "system")
    r = 6;
  if (f.Lang == "zpl") r -= 10;
  return r;
}

bool netHost(const std::string& h) { return !h.empty() && !printers::IsLoopbackHost(h); }

// An IPP service on a network host: the findings that can stand for one of
// several printers on that host.
bool ippService(const Found& f) { return (f.Conn == "ipp" || f.Conn == "ipps") && netHost(f.Host); }

// The service's address without its scheme ("10.0.0.5:631/ipp/print"): the
// same printer announced over IPP and IPPS has one.
std::string serviceAddr(const Found& f) {
  std::string_view u = f.URI;
  if (size_t at = u.find("://"); at != std::string_view::npos) u.remove_prefix(at + 3);
  size_t slash = u.find('/');
  std::string authority = base::ToLower(u.substr(0, slash));
  return slash == std::string_view::npos ? authority : authority + std::string(u.substr(slash));
}

// The authority alone ("10.0.0.5:631").
std::string serviceHostPort(const Found& f) {
  std::string a = serviceAddr(f);
  return a.substr(0, a.find('/'));
}

// Union-find over entry positions; finding a root halves the path.
struct Sets {
  std::vector<size_t> parent;
  explicit Sets(size_t n) : parent(n) {
    for (size_t i = 0; i < n; i++) parent[i] = i;
  }
  size_t find(size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void join(size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The earlier entry stays the root, so a group is named by its first member.
    if (b < a) std::swap(a, b);
    parent[b] = a;
  }
};

// Joins the findings on each network host as one device, except where the
// host has several IPP services of its own: then each service stays a
// printer, and the host's other findings (a raw port, which could belong to
// any of them) one more entry. A service only the subnet probe found (its
// resource path a guess) is the announced one on its port when there is
// exactly one, or the host's only announced one when none is on its port.
// Returns the hosts that keep several IPP services apart.
std::set<std::string> joinHosts(const std::vector<Found>& fs, Sets& sets) {
  std::vector<std::string> hosts;  // in order of first appearance
  std::unordered_map<std::string, std::vector<size_t>> onHost;
  for (size_t i = 0; i < fs.size(); i++) {
    if (!netHost(fs[i].Host)) continue;
    std::string h = base::ToLower(fs[i].Host);
    auto [it, fresh] = onHost.try_emplace(h);
    if (fresh) hosts.push_back(h);
    it->second.push_back(i);
  }
  std::set<std::string> several;
  for (const std::string& h : hosts) {
    const std::vector<size_t>& members = onHost[h];
    // The IPP services' groups, with whether one of their services was
    // announced and the ports they were seen on.
    struct svc {
      bool announced = false;
      std::set<std::string> ports;
    };
    auto services = [&] {
      std::map<size_t, svc> out;
      for (size_t i : members) {
        if (!ippService(fs[i])) continue;
        svc& s = out[sets.find(i)];
        if (fs[i].Source != "scan") s.announced = true;
        s.ports.insert(serviceHostPort(fs[i]));
      }
      return out;
    };
    std::map<size_t, svc> groups = services();
    std::vector<size_t> announced;
    for (const auto& [root, s] : groups)
      if (s.announced) announced.push_back(root);
    for (const auto& [root, s] : groups) {
      if (s.announced) continue;
      std::vector<size_t> same;
      for (size_t other : announced) {
        for (const auto& p : s.ports)
          if (groups[other].ports.contains(p)) {
            same.push_back(other);
            break;
          }
      }
      if (same.empty() && announced.size() == 1) same = announced;
      if (same.size() == 1) sets.join(root, same[0]);
    }
    groups = services();
    if (groups.size() <= 1) {
      for (size_t i : members) sets.join(members[0], i);
      continue;
    }
    several.insert(h);
    std::optional<size_t> rest;
    for (size_t i : members) {
      if (groups.contains(sets.find(i))) continue;
      if (rest)
        sets.join(*rest, i);
      else
        rest = i;
    }
  }
  return several;
}

std::string key(const Found& result, const std::vector<const Found*>& ranked,
                const std::set<std::string>& several) {
  if (!result.Serial.empty()) return "sn:" + base::ToUpper(result.Serial);
  // One of several printers on its host: its service names it. Of the
  // group's services on that host, the smallest announced one (else the
  // smallest), so that the key does not depend on the order findings came in.
  for (const Found* m : ranked) {
    if (!ippService(*m) || !several.contains(base::ToLower(m->Host))) continue;
    std::string host = base::ToLower(m->Host);
    std::string best;
    bool announced = false;
    for (const Found* o : ranked) {
      if (!ippService(*o) || base::ToLower(o->Host) != host) continue;
      bool a = o->Source != "scan";
      std::string addr = serviceAddr(*o);
      if (best.empty() || (a && !announced) || (a == announced && addr < best)) {
        best = addr;
        announced = a;
      }
    }
    return "net:" + best;
  }
  if (netHost(result.Host)) return "net:" + base::ToLower(result.Host);
  for (const Found* m : ranked)
    if (netHost(m->Host)) return "net:" + base::ToLower(m->Host);
  return result.Conn + ":" + result.URI;
}

// An announced IPP service's instance name ("10.0.0.5/Front"), when it has
// one of its own: the services of one printer share it across service types.
std::string announcedName(const Found& f) {
  if (!ippService(f) || f.Source != "mdns" || f.Name.empty() || f.Name == f.Host) return "";
  return base::ToLower(f.Host) + "/" + f.Name;
}

}  // namespace

std::vector<Found> merge(std::vector<Found> fs) {
  Sets sets(fs.size());
  // The UUIDs announced under each name on a host: a service without one is
  // joined by its name, and so is one with a UUID when no other UUID shares
  // that name (else the name cannot tell which printer it is).
  std::unordered_map<std::string, std::set<std::string>> uuidsOf;
  for (const Found& f : fs)
    if (std::string n = announcedName(f); !n.empty()) {
      auto& ids = uuidsOf[n];
      if (!f.UUID.empty()) ids.insert(f.UUID);
    }
  std::unordered_map<std::string, size_t> first;
  for (size_t i = 0; i < fs.size(); i++) {
    const Found& f = fs[i];
    std::vector<std::string> keys;
    if (ippService(f)) {
      keys.push_back("svc:" + serviceAddr(f));
      if (!f.UUID.empty()) keys.push_back("uuid:" + base::ToLower(f.Host) + "/" + f.UUID);
      if (std::string n = announcedName(f); !n.empty() && (f.UUID.empty() || uuidsOf[n].size() == 1))
        keys.push_back("name:" + n);
    }
    if (!f.Serial.empty()) keys.push_back("sn:" + base::ToUpper(f.Serial));
    keys.push_back(f.Conn + ":" + f.URI);
    for (auto& k : keys) {
      auto [it, fresh] = first.emplace(std::move(k), i);
      if (!fresh) sets.join(it->second, i);
    }
  }
  const std::set<std::string> several = joinHosts(fs, sets);
  // Groups in the order of their first member; members in list order.
  std::vector<std::vector<size_t>> groups;
  std::unordered_map<size_t, size_t> groupOf;
  for (size_t i = 0; i < fs.size(); i++) {
    size_t root = sets.find(i);
    auto [it, fresh] = groupOf.emplace(root, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  static constexpr std::string_view kSourceOrder[] = {"mdns", "usb", "scan", "system"};
  std::vector<Found> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    std::vector<const Found*> ranked;
    for (size_t i : g) ranked.push_back(&fs[i]);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Found* a, const Found* b) { return connRank(*a) < connRank(*b); });
    Found r = *ranked[0];
    const Found& best = *ranked[0];
    if (r.Name.empty() || r.Name == r.Host) {
      bool done = false;
      for (auto src : kSourceOrder) {
        for (const Found* m : ranked)
          if (m->Source == src && !m->Name.empty() && m->Name != m->Host) {
            r.Name = m->Name;
            done = true;
            break;
          }
        if (done) break;
      }
    }
    std::vector<std::string> alt;
    for (const Found* m : ranked)
      if (!m->URI.empty()) alt.push_back(m->URI);
    std::sort(alt.begin(), alt.end());
    alt.erase(std::unique(alt.begin(), alt.end()), alt.end());
    r.Alt = std::move(alt);
    for (size_t i = 1; i < ranked.size(); i++) {
      const Found& m = *ranked[i];
      if (r.Make.empty() && r.Model.empty()) {
        r.Make = m.Make;
        r.Model = m.Model;
      }
      if (r.Serial.empty()) r.Serial = m.Serial;
      if (r.UUID.empty()) r.UUID = m.UUID;
      if (m.Conn == best.Conn) {
        if (r.Ident.empty()) r.Ident = m.Ident;
        if (r.Device.empty()) r.Device = m.Device;
      }
    }
    if (r.Name.empty()) r.Name = std::string(base::TrimSpace(r.Make + " " + r.Model));
    r.Key = key(r, ranked, several);
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Key < b.Key;
  });
  return out;
}

}  // namespace tarnwick::discovery
