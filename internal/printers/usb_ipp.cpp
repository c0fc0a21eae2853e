/*
 * Derives an identity string from what a printer reports about itself and uses it to find the
 * printer again on whichever loopback port it answers now. IPPIdent builds the string,
 * identMatches tests a fresh Identify answer against it, and resolveUSBIPP probes the stored
 * address and the other ports for a match. The backend's job methods resolve on every call and
 * pass the work to a temporary ippBackend at the address found. Ready and StateOf instead share
 * the address kept in readyAt_.
 */
#include "internal/printers/usb_ipp.h"

#include <fmt/format.h>

#include <vector>

#include "internal/base/text.h"
#include "internal/net/addr.h"
#include "internal/printers/ipp_internal.h"
#include "internal/url/escape.h"
#include "internal/url/uri.h"
#include "internal/usbsys/usbsys.h"

namespace tarnwick::printers {
namespace {

constexpr size_t kMaxIdentBytes = 1024;
// The limit holds for each probe, not for the search: 16 silent candidates can take about 80
// seconds unless the caller's context ends first.
constexpr base::Duration kProbeLimit = std::chrono::seconds(5);

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// urn:uuid: and 8-4-4-4-12 lower-case hexadecimal digits.
bool isUUIDURN(std::string_view s) {
  constexpr std::string_view kPrefix = "urn:uuid:";
  if (!s.starts_with(kPrefix)) return false;
  s.remove_prefix(kPrefix.size());
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // The 36 characters are 32 digits and 4 dashes; groups of 8, 4, 4 and 4 put the dashes at 8,
    // 13, 18 and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isLowerHex(s[i])) return false;
  }
  return true;
}

bool isEscapedChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' ||
         c == '+' || c == '.' || c == '_' || c == '*' || c == '~' || c == '-';
}

bool allEscapedChars(std::string_view s) {
  for (char c : s)
    if (!isEscapedChar(c)) return false;
  return true;
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string valueOr(const usbsys::DeviceID& id, std::string_view key) {
  auto it = id.find(key);
  return it == id.end() ? std::string() : it->second;
}

}  // namespace

std::string IPPIdent(const Info& info) {
  // Lower-cased and trimmed first because isUUIDURN accepts only the lower-case form. A value such
  // as "urn:uuid:1234" fails the check and the device id decides instead.
  std::string uuid = base::ToLower(base::TrimSpace(info.UUID));
  if (isUUIDURN(uuid)) return uuid;
  usbsys::DeviceID id = usbsys::ParseDeviceID(info.DeviceID);
  if (auto sn = id.find(usbsys::kSN); sn != id.end()) return "sn:" + sn->second;
  // One of the two fields is enough. The semicolon is written even when a side is empty, since
  // ValidIPPIdent requires it.
  if (id.contains(usbsys::kMFG) || id.contains(usbsys::kMDL)) {
    return "ieee1284:" + url::QueryEscape(valueOr(id, usbsys::kMFG)) + ";" +
           url::QueryEscape(valueOr(id, usbsys::kMDL));
  }
  if (!info.MakeAndModel.empty()) return "mm:" + url::QueryEscape(info.MakeAndModel);
  return "";
}

bool ValidIPPIdent(std::string_view ident) {
  // The limit counts the prefix too, so a serial number may have at most 1021 bytes.
  if (ident.size() > kMaxIdentBytes) return false;
  if (isUUIDURN(ident)) return true;
  if (ident.starts_with("sn:")) {
    std::string_view sn = ident.substr(3);
    if (sn.empty()) return false;
    for (char c : sn)
      if (isSpaceByte(c)) return false;
    return true;
  }
  if (ident.starts_with("ieee1284:")) {
    std::string_view rest = ident.substr(9);
    size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return false;
    // The split is at the first semicolon and isEscapedChar refuses that character, so a second
    // one makes the identity invalid. Either half may be empty.
    return allEscapedChars(rest.substr(0, semi)) && allEscapedChars(rest.substr(semi + 1));
  }
  if (ident.starts_with("mm:")) {
    std::string_view mm = ident.substr(3);
    return !mm.empty() && allEscapedChars(mm);
  }
  return false;
}

bool WeakIPPIdent(std::string_view ident) {
  return ident.starts_with("ieee1284:") || ident.starts_with("mm:");
}

bool IsIPPUSBPort(int64_t port) {
  // Comparing with the two ends is enough only while ippUSBPorts stays ascending and without gaps.
  return port >= ippUSBPorts.front() && port <= ippUSBPorts.back();
}

bool identMatches(std::string_view ident, const Info& info) {
  if (ident.starts_with("sn:")) {
    usbsys::DeviceID id = usbsys::ParseDeviceID(info.DeviceID);
    // A printer without a serial number compares as "sn:", which differs from any identity that
    // carries one.
    return base::EqualFold("sn:" + valueOr(id, usbsys::kSN), ident);
  }
  if (WeakIPPIdent(ident)) {
    // Rebuilds the identity from the weak sources alone. The UUID is left out because IPPIdent
    // would prefer it, and for "mm:" the device id is left out for the same reason. A serial
    // number in the device id still counts for "ieee1284:", so such a printer yields "sn:..." and
    // does not match. The comparison is exact, letter case included.
    Info own;
    own.MakeAndModel = info.MakeAndModel;
    if (!ident.starts_with("mm:")) own.DeviceID = info.DeviceID;
    return IPPIdent(own) == ident;
  }
  return !info.UUID.empty() && base::EqualFold(info.UUID, ident);
}

base::Result<std::string> ResolveUSBIPP(const base::Context& ctx, const std::string& storedURI,
                                        const std::string& ident) {
  return resolveUSBIPP(IPPClient::Default(), ctx, storedURI, ident);
}

base::Result<std::string> resolveUSBIPP(IPPClient& c, const base::Context& ctx,
                                        const std::string& storedURI, const std::string& ident) {
  if (ident.empty()) {
    return base::Fail(base::NewError(
        "printers: this USB printer has no stored identity; add it again from “Printers found”"));
  }
  // A failed Identify counts as no match, so a silent port does not stop the search.
  auto probe = [&](const std::string& uri) {
    auto [probeCtx, cancel] = base::WithTimeout(ctx, kProbeLimit);
    auto info = c.Identify(probeCtx, uri);
    cancel();
    return info && identMatches(ident, *info);
  };

  bool strong = !WeakIPPIdent(ident);
  // A strong identity found at its stored address needs no search and gets the stored text back
  // unchanged, before it is even parsed. A weak one cannot stop here, because a second printer may
  // match as well.
  if (strong && probe(storedURI)) return storedURI;

  TW_ASSIGN_OR_RETURN(url::URI u, url::ParseURI(storedURI));
  std::vector<std::string> candidates = {storedURI};
  std::string host = u.Hostname();
  std::string storedPort = u.Port();
  for (int port : ippUSBPorts) {
    std::string p = std::to_string(port);
    // The stored address is already a candidate. Listing its port twice would count one printer as
    // two and make a weak identity look ambiguous.
    if (p == storedPort) continue;
    url::URI moved = u;
    moved.host = net::JoinHostPort(host, p);
    candidates.push_back(moved.String());
  }

  std::vector<std::string> matches;
  for (size_t i = 0; i < candidates.size(); i++) {
    // probe reports a cancelled request as no match, so without this check an ended context would
    // come out as "not connected".
    if (auto err = ctx.Err()) return base::Fail(err);
    if (strong && i == 0) continue;
    if (!probe(candidates[i])) continue;
    if (strong) return candidates[i];
    matches.push_back(candidates[i]);
  }
  // Only weak identities collect matches; a strong one that gets this far matched nothing and
  // takes the last error.
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    return base::Fail(base::NewError(fmt::format(
        "printers: {} identical USB printers without serial numbers match {}: unplug all but one "
        "of them",
        matches.size(), ident)));
  }
  return base::Fail(base::NewError(
      fmt::format("printers: the USB printer {} is not connected (not found on ipp-usb)", ident)));
}

base::Status usbIPPBackend::Print(const base::Context& ctx, const Doc& doc) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  TW_ASSIGN_OR_RETURN(std::string uri, resolveUSBIPP(client, ctx, uri_, ident_));
  return ippBackend(uri, client_).Print(ctx, doc);
}

base::Result<Resumed> usbIPPBackend::Resume(const base::Context& ctx, const KeptJob& kept) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  // The printer may have changed ports since it accepted the job, so the job is looked up at the
  // present address.
  TW_ASSIGN_OR_RETURN(std::string uri, resolveUSBIPP(client, ctx, uri_, ident_));
  return ippBackend(uri, client_).Resume(ctx, kept);
}

base::Status usbIPPBackend::Withdraw(const base::Context& ctx, int64_t id) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  TW_ASSIGN_OR_RETURN(std::string uri, resolveUSBIPP(client, ctx, uri_, ident_));
  return ippBackend(uri, client_).Withdraw(ctx, id);
}

base::Status usbIPPBackend::WithdrawKept(const base::Context& ctx, const KeptJob& kept) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  TW_ASSIGN_OR_RETURN(std::string uri, resolveUSBIPP(client, ctx, uri_, ident_));
  return ippBackend(uri, client_).WithdrawKept(ctx, kept);
}

base::Result<bool> usbIPPBackend::Ready(const base::Context& ctx) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  // A failed search leaves readyAt_ empty, so the next call searches again. Once set, the address
  // is kept even if the printer moves.
  if (readyAt_.empty()) {
    TW_ASSIGN_OR_RETURN(readyAt_, resolveUSBIPP(client, ctx, uri_, ident_));
  }
  return client.Ready(ctx, readyAt_);
}

base::Result<Condition> usbIPPBackend::StateOf(const base::Context& ctx) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  if (readyAt_.empty()) {
    TW_ASSIGN_OR_RETURN(readyAt_, resolveUSBIPP(client, ctx, uri_, ident_));
  }
  return client.StateOf(ctx, readyAt_);
}

}  // namespace tarnwick::printers
