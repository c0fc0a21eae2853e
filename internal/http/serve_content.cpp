/*
 * Answers a request from a body held in memory, deciding between the whole content, one byte
 * range, 304, 412 and 416. ServeContent checks the preconditions first, then settles the content
 * type, by name ending before sniffing, and last the range, which ParseRange turns into offsets
 * within the content. The caller sets an Etag, and any Content-Type or Content-Encoding of its
 * own, on the writer before the call, since these steer the outcome.
 */
#include "internal/http/serve_content.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "internal/base/text.h"

namespace tarnwick::http {
namespace {

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Only upper-case letters in sig match either case, so sig must be written in upper case. Clearing
// bit 0x20 turns 'h' (0x68) into 'H' (0x48); other characters, such as '<', must match exactly.
bool HasPrefixFold(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    if (sig[i] >= 'A' && sig[i] <= 'Z') d &= 0xDF;
    if (d != static_cast<unsigned char>(sig[i])) return false;
  }
  return true;
}

// Go's htmlSig: the tag, case-insensitive, then a space or '>'.
bool HTMLSig(std::string_view data, std::string_view tag) {
  if (!HasPrefixFold(data, tag)) return false;
  // Data that ends right after the tag has no closing character to check and does not count. That
  // character also keeps "<B" from matching "<BODY>".
  if (data.size() <= tag.size()) return false;
  unsigned char c = static_cast<unsigned char>(data[tag.size()]);
  return c == ' ' || c == '>';
}

// A range from ParseRange lies within the content: start is below size, length is at least 1, and
// start + length is at most size.
struct Int64Range {
  int64_t start, length;
};

// Parses "bytes=a-b[,c-d]"; nullopt when malformed, an empty list when no
// range overlaps the content.
std::optional<std::vector<Int64Range>> ParseRange(std::string_view s, int64_t size,
                                                  bool& noOverlap) {
  noOverlap = false;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  std::vector<Int64Range> out;
  std::string_view rest = s.substr(kPrefix.size());
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view ra = base::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty items are skipped, so "bytes=" or "bytes=," gives an empty list with noOverlap false,
    // which is not an error.
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = base::TrimSpace(ra.substr(0, dash));
    std::string_view b = base::TrimSpace(ra.substr(dash + 1));
    auto num = [](std::string_view t) -> std::optional<int64_t> {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole text must be a number: trailing characters, or a value too large for int64_t,
      // make the header malformed.
      if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 0) return std::nullopt;
      return v;
    };
    Int64Range r{};
    if (a.empty()) {
      // "-N": the last N bytes.
      auto n = num(b);
      if (!n || b.empty()) return std::nullopt;
      // With size 1000, "-200" gives start 800 and length 200, and "-5000" is cut to the whole
      // content. "-0", or empty content, leaves nothing to send.
      int64_t len = std::min(*n, size);
      if (len == 0) {
        noOverlap = true;
        continue;
      }
      r = {size - len, len};
    } else {
      auto start = num(a);
      if (!start) return std::nullopt;
      if (*start >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *start;
      if (b.empty()) {
        r.length = size - r.start;
      } else {
        auto end = num(b);
        if (!end || *start > *end) return std::nullopt;
        // Both ends are inclusive, hence the + 1. With size 1000, "900-2000" gives min(2000, 999)
        // - 900 + 1 = 100 bytes.
        r.length = std::min(*end, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // One usable range is enough: "0-9,5000-" on 1000 bytes keeps the first and reports no failure.
  if (!out.empty()) noOverlap = false;
  return out;
}

}  // namespace

// Markup is looked for after leading white space, while the other signatures must stand at the
// very first byte. Checks run in order and the first match wins; empty data falls through to plain
// text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view trimmed = data.substr(ws);
  for (std::string_view tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (tag == "<!--" ? trimmed.starts_with("<!--") : HTMLSig(trimmed, tag))
      return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("%!PS-Adobe-")) return "application/postscript";
  // Byte order marks are tested before the scan for binary bytes, because UTF-16 text often holds
  // zero bytes that the scan would take for binary data.
  if (data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE"))
    return "text/plain; charset=utf-16";
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // The size check comes first because substr throws when its start lies beyond the end of short
  // data.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP")
    return "image/webp";
  // The length is given explicitly, since a plain literal would end at its first zero byte.
  if (data.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (data.starts_with("wOFF")) return "font/woff";
  if (data.starts_with("wOF2")) return "font/woff2";
  if (data.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  if (data.starts_with("PK\x03\x04")) return "application/zip";
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text; the other control
  // bytes below 0x20 mark the data as binary.
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// ext includes its dot and may be in any case; the table is in lower case.
std::string TypeByExtension(std::string_view ext) {
  std::string e = base::ToLower(ext);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".avif", "image/avif"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
  };
  for (const auto& [k, v] : kTypes)
    if (k == e) return std::string(v);
  return {};
}

void ServeContent(ResponseWriter& w, ServerRequest& r, std::string_view name, base::Time modtime,
                  std::string_view content) {
  Header& h = w.Headers();
  const int64_t size = static_cast<int64_t>(content.size());
  // A time at or before the Unix epoch counts as unknown: it yields no Last-Modified and switches
  // off the date conditions.
  bool haveTime = !base::IsZero(modtime) && base::ToUnix(modtime) > 0;
  // Whole seconds: that is all an HTTP date holds.
  base::Time mod = haveTime ? base::TruncateSeconds(modtime) : base::Time{};
  std::string etag = h.Get("Etag");

  // Preconditions, in Go's order.
  auto etagMatch = [&](std::string_view list, bool weak) {
    if (etag.empty()) return false;
    std::string_view want = etag;
    // In a weak comparison the "W/" mark is dropped on both sides, so W/"a" matches "a".
    if (weak && want.starts_with("W/")) want.remove_prefix(2);
    for (auto part : base::Split(list, ",")) {
      std::string_view p = base::TrimSpace(part);
      if (p == "*") return true;
      if (weak && p.starts_with("W/")) p.remove_prefix(2);
      if (p == want) return true;
    }
    return false;
  };
  std::string im = r.header.Get("If-Match");
  // If-Unmodified-Since counts only when If-Match is absent, and a date that does not parse is
  // ignored.
  if ((!im.empty() && !etagMatch(im, false)) ||
      (im.empty() && haveTime && !r.header.Get("If-Unmodified-Since").empty() && [&] {
        auto t = ParseHTTPTime(r.header.Get("If-Unmodified-Since"));
        return t && mod > *t;
      }())) {
    w.WriteHeader(412);
    return;
  }
  std::string inm = r.header.Get("If-None-Match");
  bool notModified = false;
  if (!inm.empty()) {
    // For a reading method a match means the client's copy is current; for other methods the
    // condition has failed, hence 412.
    if (etagMatch(inm, true)) {
      if (r.method == "GET" || r.method == "HEAD") {
        notModified = true;
      } else {
        w.WriteHeader(412);
        return;
      }
    }
  } else if (haveTime && (r.method == "GET" || r.method == "HEAD")) {
    if (auto t = ParseHTTPTime(r.header.Get("If-Modified-Since")); t && mod <= *t)
      notModified = true;
  }
  if (notModified) {
    // A 304 has no body, so headers describing one are removed before the status is sent.
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    if (haveTime) h.Set("Last-Modified", FormatHTTPTime(mod));
    w.WriteHeader(304);
    return;
  }
  if (haveTime) h.Set("Last-Modified", FormatHTTPTime(mod));

  // Settled before the range is cut, so that sniffing sees the start of the content and not the
  // middle of it.
  if (!h.Has("Content-Type")) {
    std::string ct;
    // A dot in a directory does no harm: "v1.2/readme" yields ".2/readme", which is not in the
    // table, and the content is sniffed.
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos)
      ct = TypeByExtension(name.substr(dot));
    if (ct.empty()) ct = DetectContentType(content);
    h.Set("Content-Type", ct);
  }

  int code = 200;
  std::string_view body = content;
  std::string rangeHeader = r.header.Get("Range");
  bool rangeOK = !rangeHeader.empty();
  // If-Range guards against joining parts of different versions. Unless the tag is equal and not
  // weak, or the date equals the modification second exactly, the range is ignored and the whole
  // content goes out with 200.
  if (rangeOK && !r.header.Get("If-Range").empty()) {
    std::string ir = r.header.Get("If-Range");
    if (ir.starts_with('"') || ir.starts_with("W/")) {
      rangeOK = !etag.empty() && ir == etag && !ir.starts_with("W/");
    } else {
      auto t = ParseHTTPTime(ir);
      rangeOK = haveTime && t && *t == mod;
    }
  }
  if (rangeOK) {
    bool noOverlap = false;
    auto ranges = ParseRange(rangeHeader, size, noOverlap);
    if (!ranges) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      Error(w, "invalid range", 416);
      return;
    }
    if (ranges->empty() && noOverlap) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
    }
    // An empty list or several ranges leave body and code as they are: the whole content with 200.
    if (ranges->size() == 1) {
      const auto& ra = ranges->front();
      body = content.substr(static_cast<size_t>(ra.start), static_cast<size_t>(ra.length));
      code = 206;
      // The last position is inclusive: start 900 and length 100 give "bytes 900-999/1000".
      h.Set("Content-Range",
            fmt::format("bytes {}-{}/{}", ra.start, ra.start + ra.length - 1, size));
    }
  }
  h.Set("Accept-Ranges", "bytes");
  // The length is that of the part chosen, not of the content. HEAD gets the same figure as GET,
  // though no body follows.
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(code);
  if (r.method != "HEAD") (void)w.Write(body);
}

}  // namespace tarnwick::http
