/*
 * Turns a stored printer record into the backend that talks to it, and sorts the errors that
 * printing gives back. Env::For branches on the printer's kind and validates the address or
 * identity that kind needs before building anything, so a bad record fails with a message instead
 * of yielding a backend. Permanent and Unreachable classify an error by searching its whole chain
 * of wrapped errors, which is why PartialError wraps both a sentinel and its cause. The remaining
 * helpers normalize or test hosts, URIs and format names.
 */
#include "internal/printers/backend.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/text.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/raw.h"
#include "internal/printers/system_backend.h"
#include "internal/printers/usb_ipp.h"
#include "internal/url/uri.h"
#include "internal/usbsys/usbsys.h"

namespace tarnwick::printers {

namespace {
// The key of a context's CancelTaken.
const char kCancelTakenKey = 0;
}  // namespace

// The key is the address of kCancelTakenKey, not its value, so no other variable's address can
// collide with it.
base::Context WithCancelTaken(const base::Context& ctx, std::shared_ptr<CancelTaken> c) {
  return base::WithValue(ctx, &kCancelTakenKey, std::move(c));
}

// The cast back from void is unchecked. It is valid because the value stored under this key by
// WithCancelTaken is a shared_ptr to CancelTaken; storing another type there would be undefined
// behaviour.
std::shared_ptr<CancelTaken> CancelTakenOf(const base::Context& ctx) {
  return std::static_pointer_cast<CancelTaken>(
      std::const_pointer_cast<void>(ctx.Value(&kCancelTakenKey)));
}

using base::Quote;

base::Result<std::unique_ptr<Backend>> Env::For(const model::Printer& p) const {
  if (p.Kind == model::kKindIPP) {
    TW_RETURN_IF_ERROR(checkIPPURI(p.URI));
    return std::make_unique<ippBackend>(p.URI, IPP);
  }
  if (p.Kind == model::kKindRaw) {
    // ForRaw reports an unusable host or port as null, which becomes the error below.
    if (auto b = ForRaw(p.Host, p.Port)) return b;
    return base::Fail(base::NewError(
        fmt::format("printers: raw printer {} needs a host and port", Quote(p.Name))));
  }
  if (p.Kind == model::kKindSystem) return newSystemBackend(p, *this);
  if (p.Kind == model::kKindUSBIPP) {
    TW_RETURN_IF_ERROR(checkIPPURI(p.URI));
    // checkIPPURI has parsed it already.
    std::string host = url::ParseURI(p.URI).value().Hostname();
    // The check works on the host text alone, without a name lookup, so another name for this
    // machine is refused.
    if (!IsLoopbackHost(host)) {
      return base::Fail(base::NewError(
          fmt::format("printers: usb-ipp printer {} must be on this machine (localhost), not {}",
                      Quote(p.Name), host)));
    }
    if (!ValidIPPIdent(p.Queue)) {
      return base::Fail(base::NewError(fmt::format(
          "printers: usb-ipp printer {} has no valid identity; add it again from “Printers found”",
          Quote(p.Name))));
    }
    return std::make_unique<usbIPPBackend>(p.URI, p.Queue, IPP);
  }
  if (p.Kind == model::kKindUSBRaw) {
    if (!usbsys::ValidID(p.URI)) {
      return base::Fail(base::NewError(
          fmt::format("printers: usb-raw printer {} has no valid USB identity", Quote(p.Name))));
    }
    return newUSBRaw(p.URI);
  }
  return base::Fail(
      base::NewError(fmt::format("printers: unknown printer kind {}", Quote(p.Kind))));
}

BackendFactory Env::Factory() const {
  // The lambda keeps a pointer to this Env, so the Env must outlive the factory and every copy of
  // it.
  return [this](const model::Printer& p) { return For(p); };
}

base::Result<std::unique_ptr<Backend>> newUSBRaw(const std::string& /*id*/) {
  return base::Fail(base::NewError("printers: usb-raw printers are only supported on Linux"));
}

std::unique_ptr<Backend> ForRaw(const std::string& host, int64_t port) {
  // The range is checked on the 64-bit value before narrowing to int; ports 0 and 65536 both give
  // null.
  if (host.empty() || port < 1 || port > 65535) return nullptr;
  return std::make_unique<rawBackend>(host, static_cast<int>(port));
}

// With Done 2 and Total 5 the text begins "printers: 2 of 5 copies printed, then:".
std::string PartialError::Text() const {
  return fmt::format("printers: {} of {} copies printed, then: {}", Done, Total, Err.Text());
}

base::Error PartialError::ToError() const {
  // Wrapping the sentinel makes Is(err, ErrPartlyPrinted) hold for every
  // partial print, and wrapping Err keeps its own chain searchable.
  return base::NewTypedError(Text(), *this, {ErrPartlyPrinted, Err});
}

base::Error PartialError::Make(int64_t done, int64_t total, base::Error err) {
  return PartialError{done, total, std::move(err)}.ToError();
}

bool Permanent(const base::Error& err) {
  return base::Is(err, ErrPartlyPrinted) || base::Is(err, ErrRawRefused) ||
         base::Is(err, ErrFormatRefused) || base::Is(err, ErrEndedAtPrinter);
}

namespace {

// Depth first, testing an error before the ones it wraps. An empty error matches nothing.
bool anyInChain(const base::Error& err, const auto& pred) {
  if (!err) return false;
  if (pred(err)) return true;
  for (const auto& w : err.Wrapped())
    if (anyInChain(w, pred)) return true;
  return false;
}

}  // namespace

bool Unreachable(const base::Error& err) {
  // Cancellation is ruled out first, so a dial that was cancelled does not count as an unreachable
  // printer.
  if (!err || base::Is(err, base::ErrCanceled)) return false;
  static const std::string hostUnreach = base::ErrnoText(EHOSTUNREACH);
  static const std::string netUnreach = base::ErrnoText(ENETUNREACH);
  return anyInChain(err, [](const base::Error& e) {
    const std::string& t = e.Text();
    // A failed dial reads "dial tcp <addr>: ..." like a network operation
    // error of that operation; the system's refusals keep their identity
    // (refused) or their text (unreachable host or network).
    if (t.starts_with("dial ")) return true;
    if (e == base::ErrConnRefused) return true;
    // The system text must be the whole message or its ending after ": ". The same words in the
    // middle of a message do not match.
    return t == hostUnreach || t.ends_with(": " + hostUnreach) || t == netUnreach ||
           t.ends_with(": " + netUnreach);
  });
}

std::string LowerHost(std::string_view uri) {
  std::string out(uri);
  size_t at = out.find("://");
  if (at == std::string::npos) return out;
  at += 3;
  size_t end = out.find_first_of("/?#", at);
  if (end == std::string::npos) end = out.size();
  // Takes the last '@' before the path, since user text could hold one too. The lower bound
  // ignores an '@' that stands before the authority.
  if (size_t user = out.rfind('@', end); user != std::string::npos && user >= at) at = user + 1;
  bool zone = false;
  for (size_t i = at; i < end; i++) {
    // An IPv6 zone names a network interface, where case can matter, so "[FE80::1%Eth0]" becomes
    // "[fe80::1%Eth0]". The closing bracket ends the zone.
    if (out[i] == '%') zone = true;
    if (out[i] == ']') zone = false;
    if (!zone) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  // inet_pton takes only the full dotted quad (no "127.1", no octal).
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
    return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

base::Status checkIPPURI(std::string_view uri) {
  auto u = url::ParseURI(uri);
  if (u && (u->scheme == "ipp" || u->scheme == "ipps") && !u->host.empty()) return base::Ok();
  return base::Fail(
      base::NewError(fmt::format("printers: {} is not an ipp:// or ipps:// URI", Quote(uri))));
}

bool isZPL(std::string_view format) {
  // Matches "zpl" anywhere in the name in either case, so "x-ZPL" counts.
  return base::ToLower(format).find("zpl") != std::string::npos;
}

}  // namespace tarnwick::printers
