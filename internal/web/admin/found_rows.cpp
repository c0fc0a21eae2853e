// Which found printers are already configured (their identity keys), and
// the rows the found-printers card shows for the others.
#include <optional>
#include <set>

#include "internal/base/text.h"
#include "internal/printers/backend.h"
#include "internal/url/uri.h"
#include "internal/usbsys/usbsys.h"
#include "internal/web/admin/printer_view.h"
#include "internal/web/admin/same_uuid.h"

namespace tarnwick::web::admin {

namespace {

void addHost(std::vector<std::string>& keys, std::string_view host) {
  if (!host.empty() && !printers::IsLoopbackHost(host))
    keys.push_back("host:" + base::ToLower(host));
}

// An IPP printer's service without its scheme and with its port
// ("svc:10.0.0.9:631/ipp/print"): a printer added over IPP is the one found
// over IPPS.
void addService(std::vector<std::string>& keys, const url::URI& u) {
  if (u.scheme != "ipp" && u.scheme != "ipps") return;
  std::string port = u.Port().empty() ? "631" : u.Port();
  keys.push_back("svc:" + base::ToLower(u.Hostname()) + ":" + port + u.path);
}

// Discovery names an entry by its service ("net:host:port/path") only when
// it is one of several printers on its host: a printer stored for that
// host is then not this one unless its address is.
bool oneOfSeveral(const discovery::Found& f) {
  return f.Key.starts_with("net:") && f.Key.find('/') != std::string::npos;
}

}  // namespace

std::string foundRowID(std::string_view key) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string id = "found-";
  for (unsigned char c : key) {
    id += kHex[c >> 4];
    id += kHex[c & 0xf];
  }
  return id;
}

bool weakUSB(std::string_view kind, std::string_view ident) {
  if (kind == model::kKindUSBIPP) return ident.starts_with("ieee1284:") || ident.starts_with("mm:");
  if (kind == model::kKindUSBRaw) return usbsys::WeakID(ident);
  return false;
}

std::vector<std::string> printerIDs(const model::Printer& p) {
  std::vector<std::string> keys;
  std::string_view ident = p.Kind == model::kKindUSBIPP ? p.Queue : p.URI;
  if (weakUSB(p.Kind, ident)) {
    // A weak identity cannot tell two printers of one model apart: only
    // the same local address of a usb-ipp printer matches.
    if (p.Kind == model::kKindUSBIPP && !p.URI.empty()) keys.push_back("uri:" + p.URI);
  } else {
    if (!p.URI.empty()) keys.push_back("uri:" + p.URI);
    if (p.Kind == model::kKindSystem) keys.push_back("queue:" + p.Queue);
    if (p.Kind == model::kKindUSBIPP && !p.Queue.empty()) keys.push_back("ident:" + p.Queue);
    if (p.Kind == model::kKindUSBRaw) keys.push_back("ident:" + p.URI);
  }
  std::string host = p.Host;
  if (p.Kind == model::kKindIPP) {
    if (auto u = url::ParseURI(p.URI)) {
      host = u->Hostname();
      addService(keys, *u);
    }
  }
  addHost(keys, host);
  return keys;
}

std::vector<std::string> foundIDs(const discovery::Found& f) {
  std::vector<std::string> keys;
  if (f.Conn == "system") {
    keys.push_back("queue:" + f.URI);
    return keys;
  }
  bool weak = weakUSB(f.Conn, f.Ident);
  bool byHost = !oneOfSeveral(f);
  std::vector<std::string> uris{f.URI};
  uris.insert(uris.end(), f.Alt.begin(), f.Alt.end());
  for (const auto& u : uris) {
    if (u.empty() || (weak && (u == f.Ident || usbsys::ValidID(u)))) continue;
    keys.push_back("uri:" + u);
    if (auto parsed = url::ParseURI(u)) {
      addService(keys, *parsed);
      if (byHost) addHost(keys, parsed->Hostname());
    }
  }
  if (!f.Ident.empty() && !weak) keys.push_back("ident:" + f.Ident);
  if (byHost) addHost(keys, f.Host);
  return keys;
}

bool rowFor(const discovery::Found& f, foundRow& row) {
  row = foundRow{};
  static_cast<discovery::Found&>(row) = f;
  row.Labels = f.Lang == model::kLanguageZPL;
  row.Target = f.URI;
  if (f.Conn == "ipp" || f.Conn == "ipps") {
    row.Kind = "ipp";
  } else if (f.Conn == "system") {
    row.Kind = "system";
    row.USB = base::ToUpper(f.QueuePort).starts_with("USB");
  } else if (f.Conn == "raw9100") {
    row.Kind = "raw";
    row.Target = joinHostPort(f.Host, f.Port);
    row.Identify = true;
  } else if (f.Conn == "usb-ipp") {
    row.Kind = "usb-ipp";
    row.USB = true;
  } else if (f.Conn == "usb-raw") {
    row.Kind = "usb-raw";
    row.USB = true;
    if (!f.Device.empty()) row.Target = f.Device;
  } else {
    return false;
  }
  if (row.Lang != model::kLanguageZPL) row.Lang = std::string(model::kLanguagePDF);
  row.Weak = weakUSB(row.Kind, f.Ident);
  bool rawOrSystem = row.Kind == "raw" || row.Kind == "system";
  std::string queue = row.Kind == "system" ? f.URI : row.Kind == "usb-ipp" ? f.Ident : "";
  model::Printer probe;
  return fillTarget(probe, row.Kind, rawOrSystem ? "" : f.URI, queue, f.Host,
                    std::to_string(f.Port), row.Lang)
      .empty();
}

std::vector<foundRow> unadded(const std::vector<discovery::Found>& found,
                              const std::vector<model::Printer>& stored,
                              const std::map<int64_t, std::string>& uuids) {
  std::set<std::string, std::less<>> have;
  for (const auto& p : stored)
    for (auto& k : printerIDs(p)) have.insert(std::move(k));
  std::set<std::string, std::less<>> added;
  for (const auto& [id, uuid] : uuids) added.insert(uuid);
  std::vector<foundRow> rows;
  for (const auto& f : found) {
    if (!f.UUID.empty() && added.contains(uuidKey(f.UUID))) continue;
    bool configured = false;
    for (const auto& k : foundIDs(f)) {
      if (have.contains(k)) {
        configured = true;
        break;
      }
    }
    if (configured) continue;
    foundRow row;
    if (rowFor(f, row)) rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The keys that name a printer's address, not only its host: the same
// printer reached over ipp:// and ipps://, and a raw printer's host and port.
std::set<std::string, std::less<>> addressKeys(const model::Printer& p) {
  std::set<std::string, std::less<>> keys;
  for (auto& k : printerIDs(p))
    if (!k.starts_with("host:")) keys.insert(std::move(k));
  if (p.Kind == model::kKindRaw)
    keys.insert("raw:" + base::ToLower(p.Host) + ":" + std::to_string(p.Port));
  return keys;
}

bool meets(const std::set<std::string, std::less<>>& keys, const std::vector<std::string>& ids) {
  for (const auto& k : ids)
    if (!k.starts_with("host:") && keys.contains(k)) return true;
  return false;
}

}  // namespace

std::optional<model::Printer> samePrinter(const model::Printer& p,
                                          const std::vector<model::Printer>& stored,
                                          const std::vector<discovery::Found>& found) {
  std::set<std::string, std::less<>> keys = addressKeys(p);
  // A printer that announces one UUID over several services is one printer
  // at each of their addresses.
  std::set<std::string, std::less<>> uuids;
  for (const auto& f : found)
    if (!f.UUID.empty() && meets(keys, foundIDs(f))) uuids.insert(f.UUID);
  for (const auto& f : found) {
    if (f.UUID.empty() || !uuids.contains(f.UUID)) continue;
    for (auto& k : foundIDs(f))
      if (!k.starts_with("host:")) keys.insert(std::move(k));
  }
  for (const auto& q : stored) {
    if (q.ID == p.ID && p.ID != 0) continue;
    for (const auto& k : addressKeys(q))
      if (keys.contains(k)) return q;
  }
  return std::nullopt;
}

bool fromFound(const std::vector<discovery::Found>& found, const model::Printer& p) {
  std::string_view ident = p.Kind == model::kKindUSBIPP ? p.Queue : p.URI;
  for (const auto& f : found) {
    if (f.Conn != p.Kind || f.Ident != ident) continue;
    if (p.Kind != model::kKindUSBIPP) return true;
    if (f.URI == p.URI) return true;
    for (const auto& a : f.Alt)
      if (a == p.URI) return true;
  }
  return false;
}

}  // namespace tarnwick::web::admin
