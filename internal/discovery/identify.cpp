// Printer identification: IPP attributes, SNMP descriptions and page
// titles, and the ZPL host identification query.
#include <zlib.h>

#include <array>
#include <charconv>

#include "internal/base/text.h"
#include "internal/discovery/internal.h"
#include "internal/http/client.h"
#include "internal/printers/usb_ipp.h"
#include "internal/usbsys/usbsys.h"

namespace tarnwick::discovery {

namespace {

// Tried in this order by identifyIPP; the first path that answers wins.
constexpr std::string_view kIPPPaths[] = {"/ipp/print", "/ipp"};
// Must be lower case, since looksNonPrinter searches lower-cased text for them. A node exporter
// listens on 9100, the same port as raw printing.
constexpr std::string_view kNonPrinterWords[] = {
    "node exporter", "node_exporter", "windows exporter", "windows_exporter", "prometheus",
    "grafana",       "netdata",       "alertmanager",     "pushgateway",      "cadvisor"};
// Bounds the body as received and, separately, the body after inflating.
constexpr size_t kTitleBodyLimit = 65536;

std::string get(const usbsys::DeviceID& id, std::string_view key) {
  auto it = id.find(key);
  // A missing field becomes an empty string, so callers test for one case only.
  return it == id.end() ? "" : it->second;
}

// Case-insensitive search for an ASCII needle.
size_t findFold(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  // Offsets refer to hay as given, so callers can cut the original text with them. A from too near
  // the end simply finds nothing.
  for (size_t i = from; i + needle.size() <= hay.size(); i++) {
    bool ok = true;
    for (size_t j = 0; j < needle.size() && ok; j++)
      ok = std::tolower(static_cast<unsigned char>(hay[i + j])) ==
           std::tolower(static_cast<unsigned char>(needle[j]));
    if (ok) return i;
  }
  return std::string_view::npos;
}

// Inflates a gzip body into at most limit bytes; what decodes before an
// error is kept.
std::string gunzip(std::string_view in, size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header; other data fails in inflate and
  // yields an empty text.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out(limit, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Ends when the output is full, the stream is complete, the data is broken or the input runs
  // out, as it does for a body cut off at the limit.
  while (z.avail_out > 0) {
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK) break;
    if (z.avail_in == 0) break;
  }
  // avail_out is the unused part: with a limit of 65536 and 65000 left, 536 bytes remain.
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

}  // namespace

std::pair<std::string, std::string> splitMakeModel(std::string_view mm) {
  mm = base::TrimSpace(mm);
  if (mm.empty()) return {};
  // The first word is the make and the rest the model: "Acme Laser 200" gives "Acme" and "Laser
  // 200". A single word is a make without a model.
  auto sp = mm.find(' ');
  if (sp == std::string_view::npos) return {std::string(mm), ""};
  return {std::string(mm.substr(0, sp)), std::string(base::TrimSpace(mm.substr(sp + 1)))};
}

std::optional<Found> identifyIPP(const base::Context& ctx, const std::string& host, int port,
                                 const std::string& conn, const std::string& source,
                                 const Options& opts) {
  for (auto path : kIPPPaths) {
    if (ctx.Done()) return std::nullopt;
    std::string uri = "ipp://" + uriHost(host) + ":" + std::to_string(port) + std::string(path);
    // Each path gets its own 3 seconds within ctx, so a slow first path does not use up the time
    // of the second.
    auto [ictx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3));
    auto info = opts.identify(ictx, uri);
    cancel();
    if (!info) continue;
    Found f;
    f.Lang = "pdf";
    f.Conn = conn;
    f.Source = source;
    f.URI = uri;
    f.Host = host;
    f.Port = port;
    auto id = usbsys::ParseDeviceID(info->DeviceID);
    f.Make = get(id, usbsys::kMFG);
    f.Model = get(id, usbsys::kMDL);
    // The device ID is preferred. The combined text is split only when the ID gives neither part,
    // so the two sources are not mixed.
    if (f.Make.empty() && f.Model.empty())
      std::tie(f.Make, f.Model) = splitMakeModel(info->MakeAndModel);
    f.Serial = get(id, usbsys::kSN);
    if (conn == "usb-ipp") f.Ident = printers::IPPIdent(*info);
    f.Name = info->MakeAndModel;
    // The name falls back from the printer's own text to make and model, and then to the host.
    if (f.Name.empty()) f.Name = std::string(base::TrimSpace(f.Make + " " + f.Model));
    if (f.Name.empty()) f.Name = host;
    // Either sign is enough for zpl: the command sets of the device ID or one of the document
    // formats.
    bool zpl = base::ToUpper(get(id, usbsys::kCMD)).find("ZPL") != std::string::npos;
    for (const auto& fmt : info->Caps.Formats)
      if (base::ToLower(fmt).find("zpl") != std::string::npos) zpl = true;
    if (zpl) f.Lang = "zpl";
    return f;
  }
  return std::nullopt;
}

std::optional<Found> identifyRaw(const base::Context& ctx, const std::string& host, int port,
                                 const Options& opts) {
  // Starts as a pdf printer named after its host, and evidence only improves on that. A host that
  // gives no description and no title is still returned; only one that looks like another kind of
  // service is dropped.
  Found f;
  f.Conn = "raw9100";
  f.Lang = "pdf";
  f.Source = "scan";
  f.Name = host;
  f.URI = "raw://" + joinHostPort(host, port);
  f.Host = host;
  f.Port = port;

  auto [dev, sys] = snmpDescr(ctx, host, opts);
  std::string evidence = dev + " " + sys;
  std::string candidate = dev.empty() ? sys : dev;
  bool zebra = looksZebra(evidence);
  if (!zebra) {
    // Only the web port is asked: whatever is sent to the printing port
    // of a printer comes out on paper.
    std::string title = httpPageTitle(ctx, host, opts.httpPort, opts);
    if (!title.empty()) {
      evidence += " " + title;
      zebra = looksZebra(title);
      // A title replaces the SNMP text only if it looks like a Zebra itself; otherwise it just
      // fills a gap.
      if (candidate.empty() || zebra) candidate = title;
    }
  }
  // Signs of a Zebra outweigh the words of other services, so such a printer is kept even if one
  // of them appears.
  if (!zebra && looksNonPrinter(evidence)) return std::nullopt;
  if (!candidate.empty()) f.Name = candidate;
  if (zebra) {
    f.Make = "Zebra";
    f.Model = candidate;
    f.Lang = "zpl";
  }
  return f;
}

std::string httpPageTitle(const base::Context& ctx, const std::string& host, int port,
                          const Options&) {
  http::ClientOptions co;
  co.timeout = std::chrono::seconds(3);
  co.connectTimeout = std::chrono::seconds(3);
  // With no redirects and no proxy, the title comes from the host that was asked and not from
  // somewhere else.
  co.redirects = http::RedirectMode::kNone;
  co.proxyFromEnvironment = false;
  co.maxIdleConns = 0;
  co.maxIdleConnsPerHost = 0;
  // Built on the first call and shared by later ones, which works because co has the same values
  // each time. No idle connections are kept.
  static const http::Client base(co);
  http::Request req;
  req.url = "http://" + uriHost(host) + ":" + std::to_string(port) + "/";
  req.header.Set("User-Agent", "Tarnwick");
  req.header.Set("Connection", "close");
  req.header.Set("Accept-Encoding", "gzip");
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3));
  auto resp = base.Do(tctx, std::move(req));
  if (!resp) {
    cancel();
    return "";
  }
  std::string body;
  // A read error keeps what came before it.
  for (;;) {
    if (body.size() >= kTitleBodyLimit) break;
    char buf[8192];
    // The last read is shortened to what is left, so body cannot grow past the limit.
    size_t want = std::min(sizeof buf, kTitleBodyLimit - body.size());
    auto n = resp->Body().Read(std::span<char>(buf, want));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  bool gz =
      base::EqualFold(std::string(base::TrimSpace(resp->header.Get("Content-Encoding"))), "gzip");
  resp->Close();
  cancel();
  // A body cut off at the limit still inflates up to the cut, which is enough if the title stands
  // near the top.
  if (gz) body = gunzip(body, kTitleBodyLimit);
  return pageTitle(body);
}

std::string pageTitle(std::string_view html) {
  // <title[^>]*>(.*?)</title>, without a regular-expression engine whose
  // backtracking could run deep on a hostile page.
  size_t at = 0;
  for (;;) {
    size_t open = findFold(html, "<title", at);
    if (open == std::string_view::npos) return "";
    // 6 is the length of "<title"; attributes up to the '>' are skipped.
    size_t gt = html.find('>', open + 6);
    if (gt == std::string_view::npos) return "";
    size_t close = findFold(html, "</title>", gt + 1);
    if (close == std::string_view::npos) {
      at = open + 1;
      continue;
    }
    // References are decoded before cleaning, so that a line break written as "&#10;" is folded
    // into a space like a real one.
    return cleanText(unescapeHTML(html.substr(gt + 1, close - gt - 1)));
  }
}

std::string unescapeHTML(std::string_view s) {
  static const std::pair<std::string_view, char32_t> kNamed[] = {
      {"amp", '&'},      {"lt", '<'},        {"gt", '>'},      {"quot", '"'},     {"apos", '\''},
      {"nbsp", 0xA0},    {"copy", 0xA9},     {"reg", 0xAE},    {"trade", 0x2122}, {"ndash", 0x2013},
      {"mdash", 0x2014}, {"hellip", 0x2026}, {"laquo", 0xAB},  {"raquo", 0xBB},   {"middot", 0xB7},
      {"bull", 0x2022},  {"euro", 0x20AC},   {"auml", 0xE4},   {"ouml", 0xF6},    {"uuml", 0xFC},
      {"Auml", 0xC4},    {"Ouml", 0xD6},     {"Uuml", 0xDC},   {"szlig", 0xDF},   {"eacute", 0xE9},
      {"egrave", 0xE8},  {"agrave", 0xE0},   {"ccedil", 0xE7},
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // A semicolon more than 12 characters on belongs to other text, so the '&' is copied as it is
    // and the scan goes on with the next character.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    char32_t r = 0;
    bool ok = false;
    if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t v = 0;
      auto [p, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      // The whole number must parse: "&#12x;" and a value too large for 32 bits are left as text.
      if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty()) {
        ok = true;
        // Zero, surrogates and values past the last code point have no valid character and become
        // U+FFFD, as for "&#xD800;".
        r = (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFD : v;
      }
    } else {
      // Names are matched with their case, since "auml" and "Auml" are different letters.
      for (const auto& [name, rune] : kNamed)
        if (ref == name) {
          r = rune;
          ok = true;
        }
    }
    if (!ok) {
      out += s[i++];
      continue;
    }
    base::AppendRune(out, r);
    // Continues after the semicolon, so decoded text is not decoded again: "&amp;lt;" gives
    // "&lt;".
    i = semi + 1;
  }
  return out;
}

std::string cleanText(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  size_t runes = 0;
  for (size_t i = 0; i < s.size() && runes < 100;) {
    auto [r, len] = base::DecodeRune(s.substr(i));
    i += len;
    if (r < 32 || r == 127 || base::IsSpaceRune(r)) {
      // Runs of spaces and control characters fold into one space, written only once a visible
      // character follows; at the start of the text they are dropped.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) {
      out += ' ';
      pendingSpace = false;
      // The space counts towards the 100 characters too.
      if (++runes >= 100) break;
    }
    base::AppendRune(out, r);
    runes++;
  }
  return out;
}

bool looksZebra(std::string_view s) {
  std::string l = base::ToLower(s);
  if (l.find("zebra") != std::string::npos || l.find("zpl") != std::string::npos ||
      l.find("ztc") != std::string::npos)
    return true;
  // Looks for a model number: "zd" or "zt", then a digit, at the start of a word. "ZD42" and
  // "x-zt4" match; "abzd42" does not, because a letter comes before it.
  for (size_t i = 0; i + 2 < l.size(); i++) {
    if (l[i] != 'z' || (l[i + 1] != 'd' && l[i + 1] != 't') ||
        !std::isdigit(static_cast<unsigned char>(l[i + 2])))
      continue;
    if (i == 0 || !std::isalnum(static_cast<unsigned char>(l[i - 1]))) return true;
  }
  return false;
}

bool isZebra(std::string_view make) {
  // Stricter than looksZebra: the make has to contain the name itself, and a model number does not
  // count.
  return base::ToLower(make).find("zebra") != std::string::npos;
}

bool looksNonPrinter(std::string_view s) {
  std::string l = base::ToLower(s);
  for (auto w : kNonPrinterWords)
    if (l.find(w) != std::string::npos) return true;
  return false;
}

std::string queryHI(const base::Context& ctx, const std::string& addr, const Options& opts) {
  // This limit covers the connect alone; the exchange after it runs under hiTimeout, set as a
  // deadline on the connection.
  auto [dctx, cancel] = base::WithTimeout(ctx, opts.probeTimeout);
  auto conn = opts.dial(dctx, "tcp", addr);
  cancel();
  if (!conn) return "";
  net::Conn& c = **conn;
  (void)c.SetDeadline(base::MonoTime::clock::now() + opts.hiTimeout);
  // A blocked Read does not watch ctx. When ctx ends, the deadline is moved into the past, which
  // makes the Read return at once.
  auto stop = base::AfterFunc(
      ctx, [&c] { (void)c.SetDeadline(base::MonoTime::clock::now() - std::chrono::seconds(1)); });
  std::string reply;
  // A printer that does not understand ~HI may print it, so this is for hosts already thought to
  // speak ZPL.
  if (c.Write("~HI")) {
    char buf[256];
    // ETX ends a full answer. The size is checked before each read, so a reply can reach 1023 +
    // 256 = 1279 bytes. What came before an error or timeout is returned as well, and parseHI
    // decides whether it is complete.
    while (reply.size() < 1024 && reply.find('\x03') == std::string::npos) {
      auto n = c.Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      reply.append(buf, *n);
    }
  }
  (void)stop();
  (void)c.Close();
  return reply;
}

std::optional<std::string> parseHI(std::string_view reply) {
  size_t stx = reply.find('\x02');
  if (stx == std::string_view::npos) return std::nullopt;
  size_t etx = reply.find('\x03', stx + 1);
  if (etx == std::string_view::npos) return std::nullopt;
  // The answer stands between STX and the next ETX, with the model before the first comma: a body
  // of "M200,V1,8" gives "M200".
  std::string_view body = reply.substr(stx + 1, etx - stx - 1);
  size_t comma = body.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string model(base::TrimSpace(body.substr(0, comma)));
  // An empty model, or nothing after the comma, is not taken as an identification.
  if (model.empty() || comma + 1 >= body.size()) return std::nullopt;
  return model;
}

}  // namespace tarnwick::discovery
