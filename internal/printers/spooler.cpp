#include "internal/printers/spooler.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/printers/system_backend.h"
#include "internal/printers/system_queues.h"

namespace tarnwick::printers {

namespace dm = platform::devmode;

base::Result<std::unique_ptr<Backend>> newSystemBackend(const model::Printer& p, const Env& env) {
  if (!ValidQueue(p.Queue))
    return base::Fail(base::NewError(
        fmt::format("printers: system printer {} has no valid queue", base::Quote(p.Name))));
  return std::make_unique<winspoolBackend>(p.Queue, env);
}

std::string_view winDocKind(std::string_view format) {
  std::string f = base::ToLower(base::TrimSpace(format.substr(0, format.find(';'))));
  if (f == "application/pdf" || f == "pdf") return "gdi";
  if (isZPL(f) || f == "application/octet-stream" || f == "application/vnd.cups-raw") return "raw";
  return "";
}

bool isPWGRaster(std::string_view format) {
  return base::ToLower(base::TrimSpace(format.substr(0, format.find(';')))) ==
         platform::kDatatypePWGRaster;
}

std::string docTitle(std::string_view title) {
  std::string t;
  for (char c : title)
    if (c != '\0') t += c;
  std::string out(base::TrimSpace(t));
  if (out.empty()) return "Tarnwick";
  if (out.size() > 255) out = std::string(base::CutUTF8(out, 255));
  return out;
}

std::pair<devSettings, int64_t> settingsFor(int64_t maxCopies, bool duplexCapable,
                                            bool collateCapable, const Doc& doc) {
  devSettings s;
  int64_t loop = 1;
  if (doc.Copies >= 2) {
    if (maxCopies >= doc.Copies && doc.Copies <= 32767 && collateCapable) {
      s.copies = static_cast<uint16_t>(doc.Copies);
      s.collate = true;
    } else {
      // copies stays 1 and is written so: the backend repeats the document,
      // and a copy count that the driver keeps as its default must not
      // multiply every repetition.
      loop = doc.Copies;
    }
  }
  if (duplexCapable) {
    if (doc.Sides == "two-sided-long-edge") s.duplex = 2;
    if (doc.Sides == "two-sided-short-edge") s.duplex = 3;
  }
  if (doc.ColorMode.find("monochrome") != std::string::npos ||
      doc.ColorMode.find("bi-level") != std::string::npos)
    s.colour = 1;
  else if (doc.ColorMode == "color")
    s.colour = 2;
  return {s, loop};
}

base::Status devSettings::apply(std::span<uint8_t> b) const {
  auto too = [] { return base::Fail(base::NewError("printers: DEVMODE too short")); };
  if (b.size() <= 75) return too();
  size_t limit = std::min<size_t>(b[dm::kSize] | (b[dm::kSize + 1] << 8), b.size());
  if (limit <= 75) return too();
  uint32_t fields = static_cast<uint32_t>(b[dm::kFields]) | (b[dm::kFields + 1] << 8) |
                    (b[dm::kFields + 2] << 16) | (static_cast<uint32_t>(b[dm::kFields + 3]) << 24);
  auto put = [&](size_t off, uint16_t v, uint32_t flag) {
    if (v == 0 || off + 2 > limit) return;
    b[off] = v & 0xff;
    b[off + 1] = v >> 8;
    fields |= flag;
  };
  put(dm::kOrientation, orientation, dm::kFieldOrientation);
  put(dm::kCopies, copies, dm::kFieldCopies);
  if (collate) put(dm::kCollate, 1, dm::kFieldCollate);
  put(dm::kDuplex, duplex, dm::kFieldDuplex);
  put(dm::kColor, colour, dm::kFieldColor);
  for (int i = 0; i < 4; i++) b[dm::kFields + i] = (fields >> (8 * i)) & 0xff;
  return base::Ok();
}

winspoolBackend::winspoolBackend(std::string queue, Env env)
    : queue_(std::move(queue)),
      env_(std::move(env)),
      sp_(env_.Spooler ? env_.Spooler : platform::SystemSpooler()) {}

base::Status winspoolBackend::Print(const base::Context& ctx, const Doc& doc) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::string_view kind = winDocKind(doc.Format);
  if (kind == "gdi") return printPDF(ctx, doc);
  if (kind == "raw") return printRaw(ctx, doc);
  if (isPWGRaster(doc.Format) && sp_->TakesPWGRaster())
    return printRaw(ctx, doc, platform::kDatatypePWGRaster);
  // No later attempt can take it either.
  return base::Fail(cannotTake(doc.Format));
}

base::Error winspoolBackend::cannotTake(std::string_view format) const {
  return base::WrapErrors(fmt::format("printers: CUPS queue {} cannot take {} documents",
                                      base::Quote(queue_), base::Quote(format)),
                          {ErrFormatRefused});
}

base::Result<platform::PrinterHandle> winspoolBackend::openPrinter() {
  auto h = sp_->OpenPrinter(queue_);
  if (!h) return base::Fail(winErr("OpenPrinter " + queue_, h.error()));
  return *h;
}

base::Status winspoolBackend::writePrinter(platform::PrinterHandle h,
                                           std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = sp_->WritePrinter(h, data);
    if (!n) return base::Fail(winErr("WritePrinter", n.error()));
    if (*n == 0 || *n > data.size())
      return base::Fail(base::NewError("printers: WritePrinter took no data"));
    data = data.subspan(*n);
  }
  return base::Ok();
}

base::Status winspoolBackend::printRaw(const base::Context& ctx, const Doc& doc,
                                       const std::string& datatype) {
  const bool pwg = datatype == platform::kDatatypePWGRaster;
  auto f = base::io::File::OpenRead(doc.Path);
  if (!f) return base::Fail(f.error());
  auto h = openPrinter();
  if (!h) return base::Fail(h.error());
  struct Closer {
    platform::Spooler& sp;
    platform::PrinterHandle h;
    ~Closer() { sp.ClosePrinter(h); }
  } closer{*sp_, *h};

  if (auto st = sp_->StartDocPrinter(*h, docTitle(doc.Title), datatype); !st) {
    uint32_t code = platform::SpoolerErrorCode(st.error());
    if (code == platform::kErrorInvalidDatatype || code == platform::kErrorNotSupported) {
      if (pwg) return base::Fail(cannotTake(doc.Format));
      return base::Failf("printers: {}: {} ({})", queue_, ErrRawRefused, st.error().Text());
    }
    return base::Fail(winErr("StartDocPrinter " + queue_, st.error()));
  }
  // Until the document has ended, every way out takes it off the queue.
  bool ended = false;
  struct Aborter {
    platform::Spooler& sp;
    platform::PrinterHandle h;
    bool& ended;
    ~Aborter() {
      if (!ended) sp.AbortPrinter(h);
    }
  } aborter{*sp_, *h, ended};

  if (auto st = sp_->StartPagePrinter(*h); !st)
    return base::Fail(winErr("StartPagePrinter", st.error()));
  std::vector<char> buf(65536);
  for (int64_t c = 0; c < std::max<int64_t>(1, doc.Copies); c++) {
    // A PWG raster stream has one synchronization word, at its start: each
    // further copy repeats only the pages.
    if (auto st = f->Seek(pwg && c > 0 ? 4 : 0); !st) return st;
    for (;;) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      auto n = f->Read(buf);
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF)) break;
        return base::Fail(n.error());
      }
      if (*n == 0) break;
      TW_RETURN_IF_ERROR(
          writePrinter(*h, std::span(reinterpret_cast<const uint8_t*>(buf.data()), *n)));
    }
  }
  if (auto st = sp_->EndPagePrinter(*h); !st)
    return base::Fail(winErr("EndPagePrinter", st.error()));
  auto id = sp_->FinishDocPrinter(*h);
  if (!id) return base::Fail(winErr("EndDocPrinter", id.error()));
  // From here the job is the spooler's: waitSpooled takes it off when it
  // must go.
  ended = true;
  if (*id > 0) {
    // The spooler holds the whole document from here; with its id kept, a
    // stop leaves the job to print and the next start follows it.
    const bool kept = doc.Accepted && doc.Accepted(*id);
    return waitSpooled(ctx, *sp_, queue_, *id, kept, doc, "EndDocPrinter");
  }
  return base::Ok();
}

namespace {

// The error of a job that ended at the spooler without printing; none for
// any other failed wait.
base::Error endedAtSpooler(const std::string& queue, const base::Error& err) {
  if (base::Is(err, platform::ErrSpoolerJobCancelled))
    return base::WrapErrors(fmt::format("printers: CUPS queue {}: cancelled at the spooler, not "
                                        "sent again: {}",
                                        base::Quote(queue), err.Text()),
                            {ErrEndedAtPrinter, err});
  if (base::Is(err, platform::ErrSpoolerJobAborted))
    return base::WrapErrors(fmt::format("printers: CUPS queue {}: aborted at the spooler: {}",
                                        base::Quote(queue), err.Text()),
                            {ErrEndedAtPrinter, err});
  return {};
}

}  // namespace

base::Status waitSpooled(const base::Context& ctx, platform::Spooler& sp, const std::string& queue,
                         int64_t id, bool kept, const Doc& doc, std::string_view op) {
  auto st = sp.WaitJob(ctx, queue, id, doc.Waiting);
  if (st) return base::Ok();
  if (base::Error e = endedAtSpooler(queue, st.error())) return base::Fail(e);
  const base::Error failed = winErr(op, st.error());
  if (kept && ctx.Done()) return base::Fail(failed);
  // Held, or the queue stopped: this copy is taken back, and a later
  // attempt sends the document afresh. The cancel is ours: a kept id is
  // forgotten, or that attempt would take it for the operator's.
  if (sp.CancelJob(queue, id) && kept && doc.Accepted) (void)doc.Accepted(0);
  return base::Fail(failed);
}

base::Result<Resumed> winspoolBackend::Resume(const base::Context& ctx, const KeptJob& kept) {
  const int64_t id = kept.ID;
  auto now = sp_->GetJobState(queue_, id);
  if (!now) return base::Fail(winErr("GetJob " + queue_, now.error()));
  switch (*now) {
    case platform::SpoolerJobState::kCompleted:
      return Resumed::kPrinted;
    case platform::SpoolerJobState::kUnknown:
      // Purged, or a spool of a new install: nothing says it printed.
      return Resumed::kSendAgain;
    case platform::SpoolerJobState::kEnded:  // the wait tells cancelled from aborted
    case platform::SpoolerJobState::kActive:
      break;
  }
  auto st = sp_->WaitJob(ctx, queue_, id, kept.Waiting);
  if (st) return Resumed::kPrinted;
  if (base::Error e = endedAtSpooler(queue_, st.error())) return base::Fail(e);
  // As after a fresh send: a job that cannot print here is taken off the
  // queue and sent again; one cut short by a stop is left to print.
  if (!ctx.Done() && sp_->CancelJob(queue_, id)) return Resumed::kSendAgain;
  return base::Fail(winErr("EndDocPrinter", st.error()));
}

base::Status winspoolBackend::Withdraw(const base::Context& ctx, int64_t id) {
  (void)ctx;
  auto cancelled = sp_->CancelJob(queue_, id);
  if (cancelled) return base::Ok();
  // A refusal may mean that the job ended already; only one that printed
  // (or the spooler's silence) is more than a job gone.
  auto now = sp_->GetJobState(queue_, id);
  if (!now) return base::Fail(winErr("SetJob " + queue_, cancelled.error()));
  switch (*now) {
    case platform::SpoolerJobState::kUnknown:
    case platform::SpoolerJobState::kEnded:
      return base::Ok();
    case platform::SpoolerJobState::kCompleted:
      return base::Fail(base::WrapErrors(
          fmt::format("printers: CUPS queue {}: job {} printed before it could be cancelled",
                      base::Quote(queue_), id),
          {ErrPastCancelling, ErrPrintedBeforeCancel}));
    case platform::SpoolerJobState::kActive:
      break;
  }
  return base::Fail(winErr("SetJob " + queue_, cancelled.error()));
}

int winspoolBackend::deviceCap(const std::string& port, int index) {
  int v = sp_->DeviceCapabilities(queue_, port, index);
  return v < 1 ? 0 : v;
}

jobMode winspoolBackend::jobDevMode(const Doc& doc) {
  jobMode fallback;
  std::tie(fallback.settings, fallback.loop) = settingsFor(0, false, false, doc);
  fallback.loop = std::max<int64_t>(1, doc.Copies);
  auto h = sp_->OpenPrinter(queue_);
  if (!h) return fallback;
  struct Closer {
    platform::Spooler& sp;
    platform::PrinterHandle h;
    ~Closer() { sp.ClosePrinter(h); }
  } closer{*sp_, *h};
  std::string port = printerPort(*sp_, *h);
  int size = sp_->DocumentProperties(*h, queue_, {}, {}, 0);
  if (size < 76 || size > 1048576) return fallback;
  jobMode m;
  m.devMode.assign((static_cast<size_t>(size) + 7) & ~size_t{7}, 0);
  if (sp_->DocumentProperties(*h, queue_, m.devMode, {}, platform::kDMOutBuffer) != platform::kIDOK)
    return fallback;
  int maxCopies = deviceCap(port, platform::kDCCopies);
  bool duplex = deviceCap(port, platform::kDCDuplex) == 1;
  bool collate = deviceCap(port, platform::kDCCollate) == 1;
  std::tie(m.settings, m.loop) = settingsFor(maxCopies, duplex, collate, doc);
  if (!m.settings.apply(m.devMode)) return fallback;
  std::vector<uint8_t> in = m.devMode;
  if (sp_->DocumentProperties(*h, queue_, m.devMode, in,
                              platform::kDMOutBuffer | platform::kDMInBuffer) != platform::kIDOK)
    return fallback;
  return m;
}

}  // namespace tarnwick::printers
