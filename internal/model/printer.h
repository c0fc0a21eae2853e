// A configured printer and what it accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/model/list.h"

namespace tarnwick::model {

// Printer kinds: how a printer is reached.
inline constexpr std::string_view kKindIPP = "ipp";         // URI
inline constexpr std::string_view kKindRaw = "raw";         // Host, Port
inline constexpr std::string_view kKindSystem = "system";   // Queue
inline constexpr std::string_view kKindUSBIPP = "usb-ipp";  // URI, Queue
inline constexpr std::string_view kKindUSBRaw = "usb-raw";  // URI (the USB identity)

// Printer languages.
inline constexpr std::string_view kLanguagePDF = "pdf";
inline constexpr std::string_view kLanguageZPL = "zpl";

// Document formats of jobs and of Caps::Formats.
inline constexpr std::string_view kFormatPDF = "application/pdf";
inline constexpr std::string_view kFormatURF = "image/urf";
inline constexpr std::string_view kFormatPWGRaster = "image/pwg-raster";
inline constexpr std::string_view kFormatJPEG = "image/jpeg";
inline constexpr std::string_view kFormatZPL = "zpl";

// One paper size.
struct Media {
  std::string Name;  // PWG self-describing media name, e.g. iso_a4_210x297mm
  double WidthMM = 0;
  double HeightMM = 0;

  bool operator==(const Media&) const = default;
};

// What a printer accepts; stored as JSON in the printer's row (see caps_json.h).
struct Caps {
  List<std::string> Formats;  // document formats the printer takes directly
  List<model::Media> Media;
  std::string DefaultMedia;  // name of the default paper size
  bool Color = false;
  bool Duplex = false;
  List<int64_t> Resolutions;  // dots per inch accepted for raster input
  // Back sides of two-sided raster pages: normal, flipped, rotated or
  // manual-tumble; empty when the printer does not say.
  std::string SheetBack;

  bool operator==(const Caps&) const = default;
};

// One configured printer (a row of the store's printers table).
struct Printer {
  int64_t ID = 0;
  std::string Slug;  // its name in /p/{key}/{slug}; unique among printers
  std::string Name;  // display name; Odoo jobs name their printer by it
  std::string Kind;  // one of the kinds above
  std::string URI;
  std::string Queue;
  std::string Host;
  int64_t Port = 0;
  std::string Language;  // pdf or zpl
  std::string Site;      // "main" by default
  model::Caps Caps;
  bool Enabled = false;

  bool operator==(const Printer&) const = default;
};

}  // namespace tarnwick::model
