/*
 * Asks the spooler for its queues and judges queue names, ports and drivers by their text alone.
 * SystemPrinters passes each call to one process-wide QueueLister, whose List starts enumPrinters
 * on a worker thread unless one is running, then waits until that run finishes or the context
 * ends. The worker publishes its result, the raised generation_ and the cleared running_ together
 * under mu_, then wakes the waiters.
 */
#include "internal/printers/system_queues.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/sync.h"
#include "internal/base/text.h"

namespace tarnwick::printers {

bool ValidQueue(std::string_view name) {
  if (name.empty() || name.size() > 255 || !base::ValidUTF8(name)) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == ',') return false;
  if (name.starts_with("\\\\")) {
    std::string_view rest = name.substr(2);
    auto cut = rest.find('\\');
    if (cut == std::string_view::npos) return false;
    std::string_view server = rest.substr(0, cut), printer = rest.substr(cut + 1);
    return !server.empty() && !printer.empty() && printer.find('\\') == std::string_view::npos;
  }
  return name.find('\\') == std::string_view::npos;
}

namespace {

bool isIP(const std::string& s) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

}  // namespace

bool addressPort(std::string_view p) {
  if (p.starts_with("\\\\")) return true;
  for (std::string_view prefix : {"USB", "IP_", "WSD", "LPT", "COM"})
    if (p.starts_with(prefix)) return true;
  std::string rest(p);
  if (auto u = rest.rfind('_'); u != std::string::npos && u > 0 &&
                                std::all_of(rest.begin() + static_cast<long>(u) + 1, rest.end(),
                                            [](char c) { return c >= '0' && c <= '9'; }))
    rest.resize(u);
  if (isIP(rest)) return true;
  // A host name must have a dot, so PRN.LAN passes and LABEL does not. Lower-case letters fail,
  // which is why the port must be upper-cased first.
  return rest.find('.') != std::string::npos &&
         rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
}

std::string_view WinPortKind(std::string_view queue, std::string_view ports) {
  if (base::ToLower(queue).find("(redirected") != std::string::npos) return kPortHidden;
  std::string p = base::ToUpper(base::TrimSpace(ports.substr(0, ports.find(','))));
  if (p.empty()) return kPortPrinter;
  for (std::string_view h : {"PORTPROMPT:", "NUL:", "FILE:", "CPW2:", "SHRFAX:"})
    if (p == h) return kPortHidden;
  if (p.size() > 2 && p.starts_with("TS") &&
      std::all_of(p.begin() + 2, p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kPortHidden;
  if (addressPort(p)) return kPortPrinter;
  for (std::string_view w : {"PDF", "XPS", "FAX", "ONENOTE"})
    if (p.find(w) != std::string::npos) return kPortHidden;
  return kPortOdd;
}

bool ZPLDriver(std::string_view driver) {
  std::string d = base::ToLower(driver);
  if (d.find("zpl") != std::string::npos) return true;
  if (!d.starts_with("zdesigner")) return false;
  size_t i = 0;
  // EPL is looked for as a whole word: "zdesigner x epl" is refused, while epl inside a longer
  // word is not noticed. Two spaces in a row give an empty word, which matches nothing.
  while (i < d.size()) {
    size_t j = d.find_first_of(" \t\n\r\v\f", i);
    if (j == std::string::npos) j = d.size();
    std::string_view w(d.data() + i, j - i);
    if (w == "epl" || w == "epl2") return false;
    i = j + 1;
  }
  return true;
}

base::Error winErr(std::string_view op, const base::Error& err) {
  // A call that failed without saying why.
  if (!err || err.Text().empty()) return base::NewError(fmt::format("printers: {} failed", op));
  return base::Errorf("printers: {}: {}", op, err);
}

base::Result<std::vector<SystemPrinter>> enumPrinters(platform::Spooler& sp) {
  auto recs = sp.EnumPrinters();
  if (!recs) return base::Fail(winErr("EnumPrinters", recs.error()));
  std::vector<SystemPrinter> out;
  if (recs->empty()) return out;
  std::string def = sp.GetDefaultPrinter();
  for (auto& r : *recs) {
    if (r.PrinterName.empty()) continue;
    out.push_back({r.PrinterName, r.PortName, r.DriverName, r.PrinterName == def,
                   (r.Attributes & platform::kPrinterAttributeNetwork) != 0});
  }
  return out;
}

std::string printerPort(platform::Spooler& sp, platform::PrinterHandle h) {
  std::string port = sp.GetPrinterPort(h);
  return port.substr(0, port.find(','));
}

QueueLister::QueueLister(std::shared_ptr<platform::Spooler> spooler)
    : spooler_(std::move(spooler)) {}

QueueLister::~QueueLister() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // The thread is taken out under mu_ but joined after its release, because a running worker
    // needs mu_ to finish.
    t = std::move(worker_);
  }
  if (t.joinable()) t.join();
}

base::Result<std::vector<SystemPrinter>> QueueLister::List(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::unique_lock lock(mu_);
  // A caller that arrives while enumeration 5 runs sees generation_ at 4 and wants 5, so it shares
  // that run.
  uint64_t want = generation_ + 1;
  if (!running_) {
    // The previous enumeration has finished: its thread ends at once.
    if (worker_.joinable()) worker_.join();
    // The worker cannot publish before List releases mu_, so setting running_ to true below cannot
    // overwrite the worker's false.
    auto t = base::StartThread([this] {
      auto r = enumPrinters(*spooler_);
      std::lock_guard l(mu_);
      last_ = std::move(r);
      generation_++;
      running_ = false;
      done_.notify_all();
    });
    if (!t) return base::Failf("printers: list system queues: {}", t.error());
    running_ = true;
    worker_ = std::move(*t);
  }
  lock.unlock();
  // Registered and stopped with mu_ released, since the callback locks it. It wakes the wait
  // below, which would not notice the context's end by itself.
  auto stop = base::AfterFunc(ctx, [this] {
    std::lock_guard l(mu_);
    done_.notify_all();
  });
  lock.lock();
  done_.wait(lock, [&] { return generation_ >= want || ctx.Done(); });
  std::optional<base::Result<std::vector<SystemPrinter>>> got;
  // A finished result wins over a context that ended meanwhile. It is copied, as other waiters may
  // read last_ too.
  if (generation_ >= want) got = last_;
  lock.unlock();
  stop();
  if (!got) return base::Fail(ctx.Err());
  return *got;
}

base::Result<std::vector<SystemPrinter>> SystemPrinters(const base::Context& ctx) {
  static QueueLister lister(platform::SystemSpooler());
  return lister.List(ctx);
}

}  // namespace tarnwick::printers
