// The target fields of a printer: how the list shows them and which values
// each kind accepts.
#include <charconv>

#include "internal/printers/backend.h"
#include "internal/printers/system_queues.h"
#include "internal/printers/usb_ipp.h"
#include "internal/url/uri.h"
#include "internal/usbsys/usbsys.h"
#include "internal/web/admin/printer_view.h"

namespace tarnwick::web::admin {

namespace {

// A port written as a decimal integer from 1 to 65535, else 0.
int64_t parsePort(std::string_view s) {
  // The whole text has to be the number: "9100x" stops before the end and gives 0, as do "", "0"
  // and "65536". 0 can stand for failure because it is not an accepted port.
  int64_t port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || port < 1 || port > 65535)
    return 0;
  return port;
}

}  // namespace

// Looks for separators only, so an IPv6 address such as "::1" passes with its colons.
bool rawHostOK(std::string_view host) {
  return !host.empty() && host.find_first_of(" /\t\r\n") == std::string_view::npos;
}

std::string joinHostPort(std::string_view host, int64_t port) {
  std::string h(host);
  // Without brackets the port would run into an IPv6 address: "fe80::1" and 9100 give
  // "[fe80::1]:9100".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::string target(const model::Printer& p) {
  if (p.Kind == model::kKindRaw) return joinHostPort(p.Host, p.Port);
  if (p.Kind == model::kKindSystem) return p.Queue;
  return p.URI;
}

std::string fillTarget(model::Printer& p, std::string_view kind, std::string_view uri,
                       std::string_view queue, std::string_view host, std::string_view port,
                       std::string_view language) {
  // The views must not point into p's own strings, since these are overwritten and cleared before
  // the checks read the arguments. When a check fails, p keeps the new kind with empty target
  // fields.
  p.Kind = std::string(kind);
  p.URI.clear();
  p.Queue.clear();
  p.Host.clear();
  p.Port = 0;
  int64_t rawPort = 0;
  if (kind == model::kKindIPP) {
    auto u = url::ParseURI(uri);
    if (!u || (u->scheme != "ipp" && u->scheme != "ipps") || u->Hostname().empty())
      return "err.uri";
    if (printers::IsLoopbackHost(u->Hostname())) {
      // A URI without a port gives 0 here and skips the IPP-over-USB check.
      int64_t n = parsePort(u->Port());
      if (n != 0 && printers::IsIPPUSBPort(n)) return "err.ipp_usb_port";
    }
  } else if (kind == model::kKindRaw) {
    rawPort = parsePort(port);
    if (!rawHostOK(host) || rawPort == 0) return "err.hostport";
  } else if (kind == model::kKindSystem) {
    if (!printers::ValidQueue(queue)) return "err.queue";
  } else if (kind == model::kKindUSBIPP) {
    // Unlike plain IPP, this kind needs a loopback host and a written port; the printer's identity
    // comes in through queue.
    auto u = url::ParseURI(uri);
    if (!u || (u->scheme != "ipp" && u->scheme != "ipps") ||
        !printers::IsLoopbackHost(u->Hostname()) || u->Port().empty())
      return "err.usb_ipp";
    if (!printers::ValidIPPIdent(queue)) return "err.usb_ipp_ident";
  } else if (kind == model::kKindUSBRaw) {
    if (!usbsys::ValidID(uri)) return "err.usb_id";
  } else {
    return "err.kind";
  }
  if (kind == model::kKindIPP || kind == model::kKindUSBIPP)
    p.URI = printers::LowerHost(uri);
  else if (kind == model::kKindUSBRaw)
    p.URI = std::string(uri);
  if (kind == model::kKindSystem || kind == model::kKindUSBIPP) p.Queue = std::string(queue);
  if (kind == model::kKindRaw) {
    p.Host = std::string(host);
    p.Port = rawPort;
  }
  // Checked last, so on this error p already holds the new target but still its former language.
  if (language != model::kLanguagePDF && language != model::kLanguageZPL) return "err.language";
  p.Language = std::string(language);
  return "";
}

model::Caps defaultCaps(std::string_view language) {
  model::Caps c;
  if (language == model::kLanguageZPL) {
    // The index relies on the order of kMediaSizes; a row inserted before this one would silently
    // change the default label size.
    const mediaSize& m = kMediaSizes[7];  // 100×150 mm
    c.Formats = std::vector<std::string>{};
    c.Media = {{std::string(m.Name), m.WidthMM, m.HeightMM}};
    c.DefaultMedia = std::string(m.Name);
    c.Color = false;
    c.Resolutions = {203};
    return c;
  }
  // Reached for any language other than ZPL, an unknown one included.
  const mediaSize& a4 = kMediaSizes[0];
  c.Formats = {std::string(model::kFormatPDF)};
  c.Media = {{std::string(a4.Name), a4.WidthMM, a4.HeightMM}};
  c.DefaultMedia = std::string(a4.Name);
  c.Color = true;
  c.Resolutions = {300};
  return c;
}

}  // namespace tarnwick::web::admin
