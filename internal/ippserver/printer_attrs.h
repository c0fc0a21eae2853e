// The printer attributes that Get-Printer-Attributes answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/ippwire/message.h"
#include "internal/model/printer.h"

namespace tarnwick::ippserver {

// What the printer attributes are built from; the caller fills it for one
// request.
struct printerView {
  // Only Slug, Name and, of Caps, Media, DefaultMedia, Color and Duplex are read.
  model::Printer Printer;
  std::string PrinterURI;    // ipps://host:port/p/{key}/{slug}
  std::string InfoURL;       // https://host:port/p/{key}/{slug}
  std::string PrinterUUID;   // urn:uuid:...
  int32_t PrinterState = 3;  // 3 idle, 4 processing, 5 stopped
  // What the printer says holds it ("media-empty-error"); empty: "none".
  std::vector<std::string> StateReasons;
  int32_t QueuedJobs = 0;    // the printer's printing and pending jobs
  base::Time RequestTime{};  // now
  base::Time StartTime{};    // when the IPP service was built
};

// The complete printer attribute list in its fixed order: 91 attributes, 92
// when the printer has colour. Each attribute has at least one value. Pure;
// never fails; the list is new for every call.
[[nodiscard]] std::vector<ippwire::Attribute> printerAttrs(printerView v);

// Whether the attribute of the list named name changes from request to
// request: it holds the device's addresses (PrinterURI, InfoURL), the load,
// the printer's condition or the clock. Every other attribute follows from the printer, its UUID
// and the start time alone.
[[nodiscard]] bool isRequestAttr(std::string_view name);
// That attribute as printerAttrs builds it; only PrinterURI, InfoURL,
// PrinterState, StateReasons, QueuedJobs and RequestTime of v are read. name must be an
// isRequestAttr name.
[[nodiscard]] ippwire::Attribute requestAttr(std::string_view name, const printerView& v);

}  // namespace tarnwick::ippserver
