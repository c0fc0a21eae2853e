// The print spooler and printer drawing procedures, in the terms the spooler
// backend uses: list the queues, open one, send a raw document in pages of
// bytes, read and merge the driver's device mode (DEVMODE bytes), ask the
// driver what it can do, and draw pages on a printer device context as
// bitmaps stretched to the device's resolution.
//
// A failed call returns an error that carries its spooler code (SpoolerCode,
// reach it with SpoolerErrorCode); code 0 means the call failed without
// saying why. A Spooler is shared by the whole process: every method may be
// called from any thread, and one handle or device context is used by one
// thread at a time.
//
// This machine's implementation (NewCUPSSpooler, SystemSpooler) runs on CUPS:
// queues are CUPS destinations, a raw document is a CUPS job of the raw
// format, and the pages drawn on a device context are sent as one PWG raster
// document with the copies, sides and colour mode of its device mode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarnwick::platform {

// Spooler codes (the values Windows gives them).
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorPrintCancelled = 63;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidPrinterName = 1801;
inline constexpr uint32_t kErrorInvalidDatatype = 1804;

// The typed detail of every error a Spooler returns.
struct SpoolerCode {
  uint32_t Code = 0;
};
// An error whose text is the spooler's own message.
[[nodiscard]] base::Error SpoolerError(uint32_t code, std::string text);
// The spooler code of err or of the first error it wraps that has one; 0 when none.
[[nodiscard]] uint32_t SpoolerErrorCode(const base::Error& err);

// One queue as the enumeration (local and connected queues, level 2) gives it.
struct PrinterInfo2 {
  std::string PrinterName;
  std::string PortName;  // may be a comma-separated list
  std::string DriverName;
  uint32_t Attributes = 0;
};
inline constexpr uint32_t kPrinterAttributeNetwork = 0x10;

// Wrapped by the error of a wait for a job (WaitJob, EndDocPrinter, EndDoc)
// that was cancelled at the spooler, by whoever cancelled it: it will not
// print.
inline const base::Error ErrSpoolerJobCancelled =
    base::NewError("spooler: the job was cancelled there");
// The same for a job the spooler aborted; the error's text holds the
// spooler's reason.
inline const base::Error ErrSpoolerJobAborted = base::NewError("spooler: the job was aborted there");

// Called while a followed job waits at the spooler, each time what holds it
// changes: the spooler's reasons and message ("connecting-to-device (The
// printer may not exist or is unavailable at this time.)"), or the empty
// text when nothing holds it but the printing itself.
using SpoolerWaiting = std::function<void(std::string_view reasons)>;

// Where a job of the spooler stands, for one that an earlier process left
// with it (GetJobState).
enum class SpoolerJobState {
  kUnknown,    // no such job (or the spooler keeps none it can tell of)
  kActive,     // pending, held or printing: its outcome is still to come
  kCompleted,  // printed
  kEnded,      // cancelled or aborted: it will not print
};

// Opaque handles; 0 is none.
using PrinterHandle = uintptr_t;
using DeviceContext = uintptr_t;

// DocumentProperties modes and answers.
inline constexpr int kDMOutBuffer = 2;
inline constexpr int kDMInBuffer = 8;
inline constexpr int kIDOK = 1;

// The DEVMODEW layout: byte offsets of the members the backend reads and
// writes, the flags of dmFields, and the size of a DEVMODEW without driver
// extra bytes.
namespace devmode {
inline constexpr size_t kSize = 68, kDriverExtra = 70, kFields = 72, kOrientation = 76,
                        kCopies = 86, kColor = 92, kDuplex = 94, kCollate = 100;
inline constexpr uint32_t kFieldOrientation = 0x1, kFieldCopies = 0x100, kFieldCollate = 0x8000,
                          kFieldDuplex = 0x1000, kFieldColor = 0x800;
inline constexpr size_t kDevModeWSize = 220;
}  // namespace devmode

// DeviceCapabilities indexes.
inline constexpr int kDCDuplex = 7, kDCCopies = 18, kDCCollate = 22;
// GetDeviceCaps indexes.
inline constexpr int kHorzRes = 8, kVertRes = 10, kLogPixelsX = 88, kLogPixelsY = 90,
                     kPhysicalWidth = 110, kPhysicalHeight = 111, kPhysicalOffsetX = 112,
                     kPhysicalOffsetY = 113;
inline constexpr int kColorOnColor = 3;
inline constexpr uint32_t kDIBRGBColors = 0;
inline constexpr uint32_t kSrcCopy = 0xCC0020;

// The data type of a PWG raster document for StartDocPrinter.
inline constexpr char kDatatypePWGRaster[] = "image/pwg-raster";

class Spooler {
 public:
  virtual ~Spooler() = default;

  // ---- queues
  // The local and connected queues, in the spooler's order.
  [[nodiscard]] virtual base::Result<std::vector<PrinterInfo2>> EnumPrinters() = 0;
  // The default queue's name; empty when there is none.
  [[nodiscard]] virtual std::string GetDefaultPrinter() = 0;
  [[nodiscard]] virtual base::Result<PrinterHandle> OpenPrinter(const std::string& name) = 0;
  // The port list of an open queue (level 5); empty when unreadable.
  [[nodiscard]] virtual std::string GetPrinterPort(PrinterHandle h) = 0;
  virtual void ClosePrinter(PrinterHandle h) = 0;

  // ---- raw documents
  // datatype: "RAW" (the bytes go to the printer unchanged), or, on a
  // spooler whose TakesPWGRaster is true, kDatatypePWGRaster (a PWG raster
  // document the spooler prints itself). Another data type fails with
  // kErrorInvalidDatatype.
  [[nodiscard]] virtual base::Status StartDocPrinter(PrinterHandle h, const std::string& docName,
                                                     const std::string& datatype) = 0;
  // Whether StartDocPrinter takes kDatatypePWGRaster (this machine's
  // spooler, CUPS, prints PWG raster on any queue; Windows' does not).
  [[nodiscard]] virtual bool TakesPWGRaster() const { return false; }
  [[nodiscard]] virtual base::Status StartPagePrinter(PrinterHandle h) = 0;
  // The bytes the spooler took (at most data.size()).
  [[nodiscard]] virtual base::Result<size_t> WritePrinter(PrinterHandle h,
                                                          std::span<const uint8_t> data) = 0;
  [[nodiscard]] virtual base::Status EndPagePrinter(PrinterHandle h) = 0;
  // Ends the document. This machine's spooler also waits for the job's
  // outcome (a stopped queue or a cancelled job fails it); ctx ends the wait.
  [[nodiscard]] virtual base::Status EndDocPrinter(const base::Context& ctx, PrinterHandle h) = 0;
  // Removes the document being written from the queue.
  virtual void AbortPrinter(PrinterHandle h) = 0;

  // ---- following a job
  // Ends the document like EndDocPrinter but without waiting for its
  // outcome, and returns the id of its job (0: the spooler gives none to
  // follow, and the document has been waited for as EndDocPrinter does).
  // Until the handle closes, AbortPrinter still removes that job.
  [[nodiscard]] virtual base::Result<int64_t> FinishDocPrinter(PrinterHandle h) {
    TW_RETURN_IF_ERROR(EndDocPrinter(base::Context::Background(), h));
    return int64_t{0};
  }
  // Waits for the outcome of job id of the queue as EndDocPrinter does: no
  // error when it printed; a cancelled, aborted or held job and a stopped
  // queue are failures (a cancelled one wraps ErrSpoolerJobCancelled, an
  // aborted one ErrSpoolerJobAborted); ctx ends the wait (its error) and
  // leaves the job as it is. waiting (may be empty) hears what holds the
  // job meanwhile.
  [[nodiscard]] virtual base::Status WaitJob(const base::Context& ctx, const std::string& queue,
                                             int64_t id, const SpoolerWaiting& waiting) {
    (void)ctx;
    (void)queue;
    (void)waiting;
    return base::Fail(
        SpoolerError(kErrorNotSupported, "no job " + std::to_string(id) + " to follow"));
  }
  // Where job id of the queue stands now, without waiting. An error means
  // the spooler could not be asked.
  [[nodiscard]] virtual base::Result<SpoolerJobState> GetJobState(const std::string& queue,
                                                                  int64_t id) {
    (void)queue;
    (void)id;
    return SpoolerJobState::kUnknown;
  }
  // Cancels job id of the queue. No error when the spooler cancelled it or
  // no longer holds it; an error when it could not be asked or refused (a
  // job that printed already cannot be cancelled: ask GetJobState).
  [[nodiscard]] virtual base::Status CancelJob(const std::string& queue, int64_t id) {
    (void)queue;
    (void)id;
    return base::Ok();
  }

  // ---- device mode and capabilities
  // mode 0: the size of the queue's DEVMODE in bytes. kDMOutBuffer: writes
  // the queue's DEVMODE, with in (kDMInBuffer) merged into it, to out and
  // answers kIDOK. A negative answer is a failure.
  [[nodiscard]] virtual int DocumentProperties(PrinterHandle h, const std::string& device,
                                               std::span<uint8_t> out, std::span<const uint8_t> in,
                                               int mode) = 0;
  // A capability of the queue's driver (kDC...); -1 when unknown.
  [[nodiscard]] virtual int DeviceCapabilities(const std::string& device, const std::string& port,
                                               int index) = 0;

  // ---- drawing
  // A device context for the queue with the job settings of devMode (empty:
  // the queue's defaults). driver is "WINSPOOL".
  [[nodiscard]] virtual base::Result<DeviceContext> CreateDC(const std::string& driver,
                                                             const std::string& device,
                                                             std::span<const uint8_t> devMode) = 0;
  virtual void DeleteDC(DeviceContext dc) = 0;
  [[nodiscard]] virtual int GetDeviceCaps(DeviceContext dc, int index) = 0;
  virtual int SetStretchBltMode(DeviceContext dc, int mode) = 0;
  [[nodiscard]] virtual base::Status StartDoc(DeviceContext dc, const std::string& docName) = 0;
  [[nodiscard]] virtual base::Status StartPage(DeviceContext dc) = 0;
  [[nodiscard]] virtual base::Status EndPage(DeviceContext dc) = 0;
  // Ends the document; waits for the job's outcome like EndDocPrinter.
  [[nodiscard]] virtual base::Status EndDoc(const base::Context& ctx, DeviceContext dc) = 0;
  // Ends the document like EndDoc but without waiting for its outcome, and
  // returns the id of its job (0: the spooler gives none to follow, and the
  // document has been waited for as EndDoc does). WaitJob follows it.
  [[nodiscard]] virtual base::Result<int64_t> FinishDoc(DeviceContext dc) {
    TW_RETURN_IF_ERROR(EndDoc(base::Context::Background(), dc));
    return int64_t{0};
  }
  virtual void AbortDoc(DeviceContext dc) = 0;
  // Draws a top-down bitmap of srcW x srcH pixels (bitmapInfo: a 40-byte
  // BITMAPINFOHEADER, 24-bit BGR or 8-bit with its 256-entry palette after
  // it) into the destination rectangle, relative to the printable area.
  [[nodiscard]] virtual base::Status StretchDIBits(DeviceContext dc, int xDest, int yDest,
                                                   int wDest, int hDest, int xSrc, int ySrc,
                                                   int wSrc, int hSrc, const uint8_t* bits,
                                                   std::span<const uint8_t> bitmapInfo,
                                                   uint32_t usage, uint32_t rop) = 0;
};

struct CUPSOptions {
  // "host:port", "host" (port 631) or a socket path; empty: libcups' default
  // server (CUPS_SERVER, client.conf, the local socket).
  std::string server;
  // How long one request to cupsd may stay silent before it fails.
  base::Duration timeout = std::chrono::seconds(30);
  // How often a finished document's job state is read back.
  base::Duration poll = std::chrono::milliseconds(250);
  // Where the pages drawn on a device context are collected; empty: TMPDIR or /tmp.
  std::string tempDir;
};

[[nodiscard]] std::shared_ptr<Spooler> NewCUPSSpooler(CUPSOptions opts = {});
// The process's spooler: CUPS at libcups' default server.
[[nodiscard]] std::shared_ptr<Spooler> SystemSpooler();

// The port name this machine gives a CUPS queue with this device URI
// ("usb://..." -> "USB001", "socket://10.0.0.5:9100" -> "IP_10.0.0.5" ...).
[[nodiscard]] std::string PortNameForDeviceURI(const std::string& uri);

}  // namespace tarnwick::platform
