// A printer row for tests and benchmarks that start a real server.
#pragma once

#include <string>
#include <vector>

#include "internal/model/printer.h"

namespace tarnwick::model {

// An enabled IPP printer at uri that takes PDF on A4 at 300 dpi.
inline Printer TestIPPPrinter(std::string slug, std::string uri) {
  Printer p;
  p.Slug = std::move(slug);
  p.Name = "Office";
  p.Kind = std::string(kKindIPP);
  p.URI = std::move(uri);
  p.Language = "pdf";
  p.Site = "main";
  p.Caps.Formats = std::vector<std::string>{"application/pdf"};
  p.Caps.Media = std::vector<Media>{{"iso_a4_210x297mm", 210, 297}};
  p.Caps.DefaultMedia = "iso_a4_210x297mm";
  p.Caps.Resolutions = std::vector<int64_t>{300};
  p.Enabled = true;
  return p;
}

}  // namespace tarnwick::model
