// Conversion planning: what Prepare works out before any page is produced.
// For this package and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/printer.h"
#include "internal/raster/page_header.h"

namespace tarnwick::convert {

// Output extensions by format.
inline constexpr std::string_view kExtPWG = ".pwg";
inline constexpr std::string_view kExtURF = ".urf";
inline constexpr std::string_view kExtJPEG = ".jpg";
inline constexpr std::string_view kExtPDF = ".pdf";

// Pages lo to hi (1-based, lo >= 1, hi >= lo).
struct span {
  int64_t lo = 0;
  int64_t hi = 0;
  bool operator==(const span&) const = default;
};
// A page selector; none (std::nullopt) selects every page.
using Selector = std::optional<std::vector<span>>;

// Whether page n (1-based) is selected.
[[nodiscard]] bool want(const Selector& sel, int64_t n);
// How many of pages 1..total are selected.
[[nodiscard]] int selected(const Selector& sel, int total);

// The input format: the hint when it names one of the four convertible
// formats (the file is not opened), else the file's first bytes, else a
// wrapped ErrUnsupportedFormat.
[[nodiscard]] base::Result<std::string> inputFormat(const std::string& path, std::string_view hint);

// Parses IPP page-ranges ("1-3, 5"); blank text selects every page.
[[nodiscard]] base::Result<Selector> parsePageRanges(std::string_view text);

// The resolution to convert at: 300 when none is listed or 300 is, else the
// smallest above 300, else the largest.
[[nodiscard]] int pickDPI(const std::vector<int64_t>& resolutions);
// The listed resolutions, highest first.
[[nodiscard]] std::vector<int> lowerDPIs(const std::vector<int64_t>& resolutions);
// dpi when check passes there, else the first lower listed resolution that
// passes, else an ErrPageTooLarge wrap.
[[nodiscard]] base::Result<int> fitDPI(int dpi, const std::vector<int>& lower,
                                       const std::function<bool(int)>& check);

// The output file beside input: input, ".", 12 random hex digits, ".out" and
// the format's extension; created new, owner read/write only.
[[nodiscard]] base::Result<std::pair<base::io::File, std::string>> createOut(
    const std::string& input, std::string_view format);

// The first page header of the raster file at path.
[[nodiscard]] base::Result<raster::PageHeader> firstHeader(const std::string& path);

// How the back side of a two-sided raster page is mirrored for a printer.
struct Flips {
  bool x = false;
  bool y = false;
};
[[nodiscard]] Flips backFlips(std::string_view sheetBack, bool tumble);

// The sheet: opts' media, else the caps' default, when listed with a size;
// else A4.
[[nodiscard]] model::Media pickMedia(const model::Caps& caps, std::string_view media);

}  // namespace tarnwick::convert
