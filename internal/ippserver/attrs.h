// Attribute constructors, the media and capability lists, and the byte-limited
// text cut shared by the printer attributes, the job attributes and the job
// operations of the print service.
//
// Every function here is pure: no store, no clock, no logging, no failure.
// Any number of request threads may call them at once; the fixed lists are
// constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/ippwire/message.h"
#include "internal/model/printer.h"

namespace tarnwick::ippserver {

// Document formats the service takes (it converts each for the printer).
inline constexpr std::array<std::string_view, 5> kAcceptedFormats = {
    "application/pdf", "image/urf", "image/pwg-raster", "image/jpeg", "application/octet-stream"};

// Operations the service answers, in the order printers report them.
inline constexpr std::array<int32_t, 11> kSupportedOperations = {
    0x0002, 0x0004, 0x0005, 0x0006, 0x0008, 0x0009, 0x000A, 0x000B, 0x0039, 0x003B, 0x003C};

inline constexpr std::string_view kMediaA4 = "iso_a4_210x297mm";
inline constexpr std::string_view kMediaLetter = "na_letter_8.5x11in";

// A4 and Letter: what a printer without usable media offers.
[[nodiscard]] const std::vector<model::Media>& fallbackMedia();

// True when format is one of kAcceptedFormats (byte for byte).
[[nodiscard]] bool acceptedFormat(std::string_view format);

// --- Attribute constructors (values kept in the order given) ---

// One value per text, each under tag (not an attribute).
[[nodiscard]] std::vector<ippwire::Value> sv(uint8_t tag, const std::vector<std::string>& texts);
[[nodiscard]] ippwire::Attribute strA(std::string name, uint8_t tag,
                                      const std::vector<std::string>& texts);
// keyword (0x44) values.
[[nodiscard]] ippwire::Attribute kwA(std::string name, const std::vector<std::string>& texts);
// integer (0x21) values.
[[nodiscard]] ippwire::Attribute intA(std::string name, const std::vector<int32_t>& values);
// enum (0x23) values.
[[nodiscard]] ippwire::Attribute enumA(std::string name, const std::vector<int32_t>& values);
[[nodiscard]] ippwire::Attribute boolA(std::string name, bool v);
// One dateTime value: t in UTC, cut to whole seconds (offset +0000, deci-seconds 0).
[[nodiscard]] ippwire::Attribute dateA(std::string name, base::Time t);
// One resolution value d x d dots per inch.
[[nodiscard]] ippwire::Attribute resA(std::string name, int32_t dpi);
// One out-of-band value (kUnknown, kNoValue...) with no data.
[[nodiscard]] ippwire::Attribute oob(std::string name, uint8_t tag);
// One collection value per collection.
[[nodiscard]] ippwire::Attribute colA(std::string name, std::vector<ippwire::Collection> cols);
// One rangeOfInteger value.
[[nodiscard]] ippwire::Attribute rangeA(std::string name, int32_t lo, int32_t hi);
// One octetString value holding the bytes of data.
[[nodiscard]] ippwire::Attribute octetsA(std::string name, std::string_view data);

// --- Clock values ---

// The whole seconds of t since 1970-01-01 UTC (towards the past), kept as
// their low 32 bits read as a signed 32-bit integer: what IPP's integer time
// attributes carry. Printer and job attributes use this one clock.
[[nodiscard]] int32_t unix32(base::Time t);

// --- Media and capability functions ---

// Millimetres to hundredths of a millimetre, rounded half away from zero.
// Sizes beyond what 32 bits hold are clamped to the int32 range; NaN is 0.
[[nodiscard]] int32_t hmm(double mm);
// The absolute value; the smallest int32 (whose absolute value int32 cannot
// hold) gives the largest.
[[nodiscard]] int32_t abs32(int32_t v);
// x-dimension and y-dimension of m.
[[nodiscard]] ippwire::Collection sizeCol(const model::Media& m);
// media-size, the four margins (each margin), media-source "auto",
// media-type "stationery".
[[nodiscard]] ippwire::Collection mediaCol(const model::Media& m, int32_t margin);
// The capabilities' media that have a name and a width and height above 0
// (NaN is not), in order; the fallback media when none qualifies. Never empty.
[[nodiscard]] std::vector<model::Media> mediaList(const model::Caps& caps);
// The media named defaultName, else A4, else the first of list (which must
// not be empty: pass a mediaList result).
[[nodiscard]] model::Media defaultMedia(const std::vector<model::Media>& list,
                                        std::string_view defaultName);
// The first media of list whose size in hundredths of a millimetre lies
// within 100 of x (width) and of y (height); never rotated. nullopt when none.
// The difference is taken in 64 bits, so sizes near the ends of the int32
// range never wrap into a match.
[[nodiscard]] std::optional<model::Media> mediaBySize(const std::vector<model::Media>& list,
                                                      int32_t x, int32_t y);
// "auto", "color", "monochrome" with colour; "monochrome" alone without.
[[nodiscard]] std::vector<std::string> colorModes(bool color);
// "one-sided", "two-sided-long-edge", "two-sided-short-edge" with duplex;
// "one-sided" alone without.
[[nodiscard]] std::vector<std::string> sides(bool duplex);

// --- Texts ---

// s when it has at most n bytes; else its first n bytes, moved back so that
// the cut does not fall inside a UTF-8 character (a continuation byte at the
// cut moves it back). The result has at most n bytes.
[[nodiscard]] std::string cut(std::string_view s, size_t n);

}  // namespace tarnwick::ippserver
