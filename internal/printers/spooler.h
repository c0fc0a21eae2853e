// The backend of printers of kind system: a print queue of this machine,
// reached through its spooler (platform::Spooler). ZPL and other raw data go
// to the queue unchanged; a PDF is drawn page by page for the queue's own
// driver (gdi_print.h), with the job's settings in the driver's device mode.
//
// A winspoolBackend is used by one thread for one Print, like every backend.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/spooler.h"
#include "internal/printers/backend.h"

namespace tarnwick::printers {

// What a job asks of the driver, by device mode member. Zero leaves a
// member as the driver has it (collate: false).
struct devSettings {
  uint16_t orientation = 1;
  uint16_t copies = 1;  // copies the driver makes; 1 when the backend repeats them
  bool collate = false;
  uint16_t duplex = 1;  // 1 simplex, 2 long edge, 3 short edge
  uint16_t colour = 0;  // 0 the driver's setting, 1 monochrome, 2 colour

  // Writes the members into DEVMODE bytes and sets their dmFields flags;
  // "printers: DEVMODE too short" when it cannot hold the fixed members.
  [[nodiscard]] base::Status apply(std::span<uint8_t> devMode) const;
  bool operator==(const devSettings&) const = default;
};

// The settings for a driver and a document, and how many times the backend
// itself repeats the document (1 when the driver makes the copies).
[[nodiscard]] std::pair<devSettings, int64_t> settingsFor(int64_t maxCopies, bool duplexCapable,
                                                          bool collateCapable, const Doc& doc);
// "gdi" (draw it), "raw" (spool it unchanged) or "" (refuse it).
[[nodiscard]] std::string_view winDocKind(std::string_view format);
// The document's name in the queue: no zero characters, trimmed, at most
// 255 bytes of whole UTF-8 characters, "Tarnwick" when nothing is left.
[[nodiscard]] std::string docTitle(std::string_view title);
// Whether format (parameters after ";" aside, any letter case) is PWG raster.
[[nodiscard]] bool isPWGRaster(std::string_view format);

// The device mode of a job: bytes (empty when the driver gave none), the
// settings in it and the backend's own copy count.
struct jobMode {
  std::vector<uint8_t> devMode;
  devSettings settings;
  int64_t loop = 1;
};

// Follows job id of queue once the spooler holds the whole document (op
// names the call for the error: "EndDocPrinter", "EndDoc"). No error when
// it printed. A job cancelled or aborted at the spooler fails for good: it
// is never sent again. ctx ending leaves a kept job to print. Any other
// failed wait takes the job off the queue and, once the spooler has let it
// go, tells accepted (id 0) that no job of ours is left there, so that the
// next attempt sends the document again rather than find its own cancel.
[[nodiscard]] base::Status waitSpooled(const base::Context& ctx, platform::Spooler& sp,
                                       const std::string& queue, int64_t id, bool kept,
                                       const Doc& doc, std::string_view op);

class winspoolBackend : public Backend {
 public:
  winspoolBackend(std::string queue, Env env);

  base::Status Print(const base::Context& ctx, const Doc& doc) override;
  base::Result<Resumed> Resume(const base::Context& ctx, const KeptJob& kept) override;
  base::Status Withdraw(const base::Context& ctx, int64_t id) override;

  [[nodiscard]] const std::string& queue() const { return queue_; }

  // Steps of Print, public for the package's tests.
  // datatype: "RAW", or platform::kDatatypePWGRaster for a PWG raster
  // document on a spooler that prints those itself.
  [[nodiscard]] base::Status printRaw(const base::Context& ctx, const Doc& doc,
                                      const std::string& datatype = "RAW");
  [[nodiscard]] base::Status printPDF(const base::Context& ctx, const Doc& doc);
  // Never fails: without the driver's device mode the backend prints with
  // the driver's defaults and repeats the copies itself.
  [[nodiscard]] jobMode jobDevMode(const Doc& doc);

 private:
  [[nodiscard]] int deviceCap(const std::string& port, int index);
  [[nodiscard]] base::Result<platform::PrinterHandle> openPrinter();
  // "printers: CUPS queue %q cannot take %q documents", wrapping
  // ErrFormatRefused (permanent).
  [[nodiscard]] base::Error cannotTake(std::string_view format) const;
  [[nodiscard]] base::Status writePrinter(platform::PrinterHandle h, std::span<const uint8_t> data);

  // Constant after construction.
  const std::string queue_;
  const Env env_;
  const std::shared_ptr<platform::Spooler> sp_;
};

}  // namespace tarnwick::printers
