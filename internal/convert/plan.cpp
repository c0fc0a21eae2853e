/*
 * Settles what a conversion needs before pages are drawn: the input format, the selected pages,
 * the resolution, the sheet, the mirroring of backs and the output file. The functions share no
 * state and hand results on by value: parsePageRanges builds the selector that want and selected
 * read, and lowerDPIs gives the descending list that fitDPI expects. Only inputFormat, createOut
 * and firstHeader touch the file system. Bad input comes back as an error in the Result, while
 * pickDPI, backFlips and pickMedia always fall back to a usable value.
 */
#include "internal/convert/plan.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/convert/convert.h"
#include "internal/model/printer.h"
#include "internal/raster/reader.h"

namespace tarnwick::convert {

using base::Fail;
using base::Failf;
using base::Result;

std::string_view Sniff(std::string_view head) {
  if (head.size() >= 4 && head.starts_with("%PDF")) return model::kFormatPDF;
  // The length is spelled out because the magic ends in a zero byte; a view built from the pointer
  // alone would stop at seven characters and let "UNIRASTX" through.
  if (head.size() >= 8 && head.starts_with(std::string_view("UNIRAST\0", 8)))
    return model::kFormatURF;
  if (head.size() >= 4 && head.starts_with("RaS2")) return model::kFormatPWGRaster;
  if (head.size() >= 3 && head.starts_with("\xFF\xD8\xFF")) return model::kFormatJPEG;
  return {};
}

Result<std::string> inputFormat(const std::string& path, std::string_view hint) {
  // Without a ';' find gives npos and substr keeps the whole hint. "Application/PDF; version=1.7"
  // becomes "application/pdf".
  std::string lowered = base::ToLower(base::TrimSpace(hint.substr(0, hint.find(';'))));
  for (std::string_view known :
       {model::kFormatPDF, model::kFormatJPEG, model::kFormatPWGRaster, model::kFormatURF}) {
    if (lowered == known) return lowered;
  }
  TW_ASSIGN_OR_RETURN(base::io::File f, base::io::File::OpenRead(path));
  char head[16];
  size_t n = 0;
  // One read may return fewer bytes than asked for, so reading goes on until 16 bytes or the end
  // of the file. A shorter file is fine, since Sniff checks the length.
  while (n < sizeof head) {
    auto got = f.Read(std::span<char>(head + n, sizeof head - n));
    if (!got) {
      if (base::Is(got.error(), base::ErrEOF)) break;
      return Fail(got.error());
    }
    n += *got;
  }
  std::string_view sniffed = Sniff(std::string_view(head, n));
  if (!sniffed.empty()) return std::string(sniffed);
  return Failf("{}: {}", ErrUnsupportedFormat, base::Quote(lowered));
}

namespace {

// A whole decimal number of digits only; false on anything else or overflow.
bool parseNumber(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  // from_chars takes a leading minus sign, so the digits are checked first.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<Selector> parsePageRanges(std::string_view text) {
  if (base::TrimSpace(text).empty()) return Selector();
  std::vector<span> spans;
  auto bad = [&] { return Failf("{}: {}", ErrBadPageRanges, base::Quote(text)); };
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    // Only the outside of an item is trimmed: "1-3, 5" passes, but "1 - 3" leaves "1 " as the low
    // bound and fails. A trailing comma gives an empty last item, which fails too.
    std::string_view item =
        base::TrimSpace(text.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    size_t dash = item.find('-');
    span s;
    if (!parseNumber(item.substr(0, dash), s.lo) || s.lo < 1) return bad();
    if (dash == std::string_view::npos) {
      s.hi = s.lo;
    } else if (!parseNumber(item.substr(dash + 1), s.hi) || s.hi < s.lo) {
      return bad();
    }
    // Spans stay in the order given and may overlap; want needs just one match.
    spans.push_back(s);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return Selector(std::move(spans));
}

bool want(const Selector& sel, int64_t n) {
  if (!sel) return true;
  return std::any_of(sel->begin(), sel->end(),
                     [n](const span& s) { return s.lo <= n && n <= s.hi; });
}

int selected(const Selector& sel, int total) {
  if (!sel) return std::max(total, 0);
  int n = 0;
  // Asking page by page counts an overlapped page once and ignores spans past the end: "1-3, 5" of
  // 4 pages gives 3.
  for (int i = 1; i <= total; ++i)
    if (want(sel, i)) ++n;
  return n;
}

int pickDPI(const std::vector<int64_t>& resolutions) {
  if (resolutions.empty()) return 300;
  // Zero in above means nothing over 300 was seen yet. For 360, 720, 600 it settles on 360; for
  // 150, 200 it stays 0 and largest gives 200.
  int64_t above = 0, largest = resolutions.front();
  for (int64_t r : resolutions) {
    if (r == 300) return 300;
    if (r > 300 && (above == 0 || r < above)) above = r;
    largest = std::max(largest, r);
  }
  return static_cast<int>(above != 0 ? above : largest);
}

std::vector<int> lowerDPIs(const std::vector<int64_t>& resolutions) {
  std::vector<int> out;
  out.reserve(resolutions.size());
  // Clamping keeps an oversized value from wrapping in the narrowing cast.
  for (int64_t r : resolutions)
    out.push_back(static_cast<int>(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX)));
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

Result<int> fitDPI(int dpi, const std::vector<int>& lower, const std::function<bool(int)>& check) {
  if (check(dpi)) return dpi;
  // The first pass wins, so lower must run from highest to lowest for the result to be the best
  // one that fits.
  for (int d : lower)
    if (d < dpi && check(d)) return d;
  return Failf("{} at every supported resolution", ErrPageTooLarge);
}

Result<std::pair<base::io::File, std::string>> createOut(const std::string& input,
                                                         std::string_view format) {
  std::string_view ext;
  if (format == model::kFormatPWGRaster) {
    ext = kExtPWG;
  } else if (format == model::kFormatURF) {
    ext = kExtURF;
  } else if (format == model::kFormatJPEG) {
    ext = kExtJPEG;
  } else if (format == model::kFormatPDF) {
    ext = kExtPDF;
  } else {
    return Failf("{}: no output extension for {}", ErrInternal, base::Quote(format));
  }
  for (int i = 0; i < 10; ++i) {
    TW_ASSIGN_OR_RETURN(std::string hex, base::RandomHex(6));
    std::string name = fmt::format("{}.{}.out{}", input, hex, ext);
    // O_EXCL makes the open fail when the name is taken, so an existing file is never overwritten.
    // That failure alone leads to another random name; other errors return at once.
    auto f = base::io::File::Open(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (f) return std::pair{std::move(*f), std::move(name)};
    if (!base::Is(f.error(), base::ErrExist)) return Fail(f.error());
  }
  return Fail(base::NewError("convert: cannot create output file"));
}

Result<raster::PageHeader> firstHeader(const std::string& path) {
  TW_ASSIGN_OR_RETURN(base::io::File f, base::io::File::OpenRead(path));
  return raster::FirstHeader(f);
}

// The names are matched exactly, case included. "flipped" mirrors one axis, chosen by tumble;
// "rotated" mirrors both without tumble and "manual-tumble" both with it; other values mirror
// nothing.
Flips backFlips(std::string_view sheetBack, bool tumble) {
  if (sheetBack == "flipped") return {tumble, !tumble};
  if (sheetBack == "rotated") return {!tumble, !tumble};
  if (sheetBack == "manual-tumble") return {tumble, tumble};
  return {};
}

model::Media pickMedia(const model::Caps& caps, std::string_view media) {
  for (std::string_view name : {media, std::string_view(caps.DefaultMedia)}) {
    if (name.empty()) continue;
    // An entry without a positive size is passed over, so a listed name can still fall through to
    // the default and then to A4.
    for (const model::Media& m : caps.Media)
      if (m.Name == name && m.WidthMM > 0 && m.HeightMM > 0) return m;
  }
  return model::Media{"iso_a4_210x297mm", 210, 297};
}

}  // namespace tarnwick::convert
