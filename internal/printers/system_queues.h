// The machine's own print queues (printers of kind system): listing them,
// classifying a queue by its port, telling a label printer's driver by its
// name, checking a queue name, and the wording of failed spooler calls.
//
// The pure functions may be called from any thread. SystemPrinters may be
// called by several scans at once; they share one enumeration at a time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/spooler.h"

namespace tarnwick::printers {

// One print queue of this machine.
struct SystemPrinter {
  std::string Name;    // the queue's name, by which it is opened
  std::string Port;    // its port name; may be a comma-separated list
  std::string Driver;  // the driver's name (on CUPS: the queue's make and model)
  bool Default = false;
  bool Network = false;

  bool operator==(const SystemPrinter&) const = default;
};

// The local and connected queues, or the context's error when it ends first.
// Called by discovery on each scan, with the scan's deadline in ctx.
[[nodiscard]] base::Result<std::vector<SystemPrinter>> SystemPrinters(const base::Context& ctx);

// Port kinds.
inline constexpr std::string_view kPortHidden = "hidden";
inline constexpr std::string_view kPortPrinter = "printer";
inline constexpr std::string_view kPortOdd = "odd";

// "hidden" (no printer, or none to offer), "printer" or "odd" (a port of no
// known form) for a queue and its port text.
[[nodiscard]] std::string_view WinPortKind(std::string_view queue, std::string_view ports);
// Whether the driver takes ZPL.
[[nodiscard]] bool ZPLDriver(std::string_view driver);
// Whether name can name a queue: 1 to 255 bytes of UTF-8, no control
// character, no comma, and a backslash only in the form \\server\printer.
[[nodiscard]] bool ValidQueue(std::string_view name);

// Runs the spooler's enumeration on a thread of its own and waits for it or
// for the caller's context. A hung enumeration is shared: while one runs, no
// other is started, and later callers wait for the same one, so a spooler
// that never answers costs one thread, not one per scan. The thread is
// joined by the next enumeration that starts and by the destructor (this
// machine's spooler bounds each of its requests, so the join is bounded).
class QueueLister {
 public:
  explicit QueueLister(std::shared_ptr<platform::Spooler> spooler);
  QueueLister(const QueueLister&) = delete;
  QueueLister& operator=(const QueueLister&) = delete;
  ~QueueLister();

  [[nodiscard]] base::Result<std::vector<SystemPrinter>> List(const base::Context& ctx);

 private:
  // Constant after construction.
  const std::shared_ptr<platform::Spooler> spooler_;

  std::mutex mu_;  // guards everything below
  std::condition_variable done_;
  std::thread worker_;  // the enumeration thread, running or finished
  bool running_ = false;
  uint64_t generation_ = 0;  // counts finished enumerations
  std::optional<base::Result<std::vector<SystemPrinter>>> last_;
};

// ---- inside the package
// The queue list of the spooler (enumeration plus the default queue's name).
[[nodiscard]] base::Result<std::vector<SystemPrinter>> enumPrinters(platform::Spooler& sp);
// The first port of an open queue, or "".
[[nodiscard]] std::string printerPort(platform::Spooler& sp, platform::PrinterHandle h);
// "printers: <op> failed" when the spooler gave no code, else
// "printers: <op>: <err>" wrapping err.
[[nodiscard]] base::Error winErr(std::string_view op, const base::Error& err);
// Whether an upper-cased port names a device or an address.
[[nodiscard]] bool addressPort(std::string_view p);

}  // namespace tarnwick::printers
