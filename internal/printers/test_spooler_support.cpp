/*
 * Plays the spooler in tests: it keeps queues, handles and documents in memory and records what it
 * is asked to do. Procedures that can be made to fail first pass through fault, which counts the
 * call and returns the error set by Fail once it is due. Raw data goes from OpenPrinter through
 * StartDocPrinter to WritePrinter, drawn pages from CreateDC through StartDoc and StartPage to
 * StretchDIBits. The later steps work on the last document, so a start must have succeeded before
 * them. A small PDF writer builds the test files.
 */
#include "internal/printers/test_spooler_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tarnwick::printers::testsupport {

namespace dm = platform::devmode;

void FaultySpooler::Fail(const std::string& proc, base::Error err, int after) {
  // Replaces an earlier fault of the same procedure. The count compared with after runs from the
  // object's creation, not from this call, so calls already made use it up.
  faults_[proc] = {std::move(err), after};
}

void FaultySpooler::Block() {
  std::lock_guard l(mu_);
  blocked_ = true;
}

void FaultySpooler::Release() {
  std::lock_guard l(mu_);
  blocked_ = false;
  cv_.notify_all();
}

base::Error FaultySpooler::fault(const std::string& proc) {
  // With after = 2, n is 0 and 1 for the calls that succeed; the third call and those after it
  // fail, as the fault stays set.
  int n = calls[proc]++;
  auto it = faults_.find(proc);
  if (it == faults_.end() || n < it->second.after) return {};
  return it->second.err;
}

bool FaultySpooler::known(const std::string& name) const {
  return std::any_of(queues.begin(), queues.end(), [&](const auto& q) { return q.first == name; });
}

namespace {
base::Error noQueue() {
  return platform::SpoolerError(platform::kErrorInvalidPrinterName, "The printer name is invalid.");
}
// Handles are positions + 1 in the record lists; a printer handle with no
// document yet is 1 << 20 + queue position.
constexpr platform::PrinterHandle kNoDoc = 1 << 20;
}  // namespace

base::Result<std::vector<platform::PrinterInfo2>> FaultySpooler::EnumPrinters() {
  int now = ++enumerating;
  int prev = maxEnumerating.load();
  // Raises the maximum without a lock: a failed exchange reloads prev, and the loop stops once
  // another call has stored a value at least as high.
  while (now > prev && !maxEnumerating.compare_exchange_weak(prev, now)) {
  }
  {
    // The call is already counted in enumerating here, so a test can see it while it hangs. The
    // wait gives up mu_, which Release needs.
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !blocked_; });
  }
  --enumerating;
  std::lock_guard l(mu_);
  if (auto e = fault("EnumPrinters")) return base::Fail(e);
  std::vector<platform::PrinterInfo2> out;
  for (const auto& [name, q] : queues) out.push_back({name, q.port, q.driver, q.attributes});
  return out;
}

std::string FaultySpooler::GetDefaultPrinter() { return defaultQueue; }

base::Result<platform::PrinterHandle> FaultySpooler::OpenPrinter(const std::string& name) {
  if (auto e = fault("OpenPrinter")) return base::Fail(e);
  for (size_t i = 0; i < queues.size(); i++)
    if (queues[i].first == name) {
      openHandles++;
      // The third queue gets 1048576 + 2. GetPrinterPort and StartDocPrinter subtract kNoDoc to
      // find the queue again, so queues must not be reordered while a handle is open.
      return kNoDoc + i;
    }
  return base::Fail(noQueue());
}

std::string FaultySpooler::GetPrinterPort(platform::PrinterHandle h) {
  if (fault("GetPrinterPort")) return "";
  if (h >= kNoDoc) return queues[h - kNoDoc].second.port;
  return "";
}

void FaultySpooler::ClosePrinter(platform::PrinterHandle) { openHandles--; }

// A raw document's handle: the printer handle is kept, the document is the
// last one in raw.
base::Status FaultySpooler::StartDocPrinter(platform::PrinterHandle h, const std::string& docName,
                                            const std::string& datatype) {
  if (auto e = fault("StartDocPrinter")) return base::Fail(e);
  raw.push_back({queues[h - kNoDoc].first, docName, datatype, "", false, false});
  return base::Ok();
}

base::Status FaultySpooler::StartPagePrinter(platform::PrinterHandle) {
  if (auto e = fault("StartPagePrinter")) return base::Fail(e);
  return base::Ok();
}

base::Result<size_t> FaultySpooler::WritePrinter(platform::PrinterHandle,
                                                 std::span<const uint8_t> data) {
  if (auto e = fault("WritePrinter")) {
    // An error whose text is "zero" is not returned: it makes the call succeed with no byte taken,
    // the case of a spooler that accepts nothing.
    if (e.Text() == "zero") return size_t{0};
    return base::Fail(e);
  }
  // With writeLimit 100, a call with 250 bytes stores and reports 100, and the caller has to send
  // the other 150 itself.
  size_t n = writeLimit ? std::min(writeLimit, data.size()) : data.size();
  raw.back().bytes.append(reinterpret_cast<const char*>(data.data()), n);
  return n;
}

base::Status FaultySpooler::EndPagePrinter(platform::PrinterHandle) {
  if (auto e = fault("EndPagePrinter")) return base::Fail(e);
  return base::Ok();
}

base::Status FaultySpooler::EndDocPrinter(const base::Context&, platform::PrinterHandle) {
  if (auto e = fault("EndDocPrinter")) return base::Fail(e);
  raw.back().ended = true;
  return base::Ok();
}

void FaultySpooler::AbortPrinter(platform::PrinterHandle) {
  // Counted directly and not through fault, so an abort cannot be made to fail. It may come before
  // a document exists, when StartDocPrinter was the call that failed.
  calls["AbortPrinter"]++;
  if (!raw.empty()) raw.back().aborted = true;
}

int FaultySpooler::DocumentProperties(platform::PrinterHandle, const std::string&,
                                      std::span<uint8_t> out, std::span<const uint8_t> in,
                                      int mode) {
  if (fault("DocumentProperties")) return -1;
  if (mode == 0) return static_cast<int>(dm::kDevModeWSize);
  if (out.size() < dm::kDevModeWSize) return -1;
  // Copied before out is cleared, since a caller may pass the same buffer for both.
  std::vector<uint8_t> merged(in.begin(), in.end());
  std::fill(out.begin(), out.end(), 0);
  out[dm::kSize] = dm::kDevModeWSize & 0xff;
  out[dm::kSize + 1] = dm::kDevModeWSize >> 8;
  // Stored low byte first: 300 copies become 0x2c, 0x01.
  out[dm::kCopies] = defaultCopies & 0xff;
  out[dm::kCopies + 1] = defaultCopies >> 8;
  out[dm::kFields + 1] = 0x01;  // copies
  // The caller's DEVMODE overwrites the defaults from the first byte on, size and field flags
  // included; one larger than out is ignored and the defaults stand.
  if ((mode & platform::kDMInBuffer) && merged.size() <= out.size())
    std::memcpy(out.data(), merged.data(), merged.size());
  return platform::kIDOK;
}

int FaultySpooler::DeviceCapabilities(const std::string&, const std::string&, int index) {
  if (fault("DeviceCapabilities")) return -1;
  switch (index) {
    case platform::kDCCopies:
      return maxCopies;
    case platform::kDCDuplex:
      return duplexCap;
    case platform::kDCCollate:
      return collateCap;
    default:
      return -1;
  }
}

base::Result<platform::DeviceContext> FaultySpooler::CreateDC(const std::string&,
                                                              const std::string& device,
                                                              std::span<const uint8_t> devMode) {
  if (auto e = fault("CreateDC")) return base::Fail(e);
  if (!known(device)) return base::Fail(noQueue());
  dcDevMode.assign(devMode.begin(), devMode.end());
  openDCs++;
  return platform::DeviceContext{1};
}

void FaultySpooler::DeleteDC(platform::DeviceContext) { openDCs--; }

int FaultySpooler::GetDeviceCaps(platform::DeviceContext, int index) {
  switch (index) {
    case platform::kLogPixelsX:
    case platform::kLogPixelsY:
      return dpi;
    case platform::kHorzRes:
      return printW;
    case platform::kVertRes:
      return printH;
    case platform::kPhysicalWidth:
      return physW;
    case platform::kPhysicalHeight:
      return physH;
    case platform::kPhysicalOffsetX:
      return offX;
    case platform::kPhysicalOffsetY:
      return offY;
    default:
      return 0;
  }
}

int FaultySpooler::SetStretchBltMode(platform::DeviceContext, int) { return 0; }

base::Status FaultySpooler::StartDoc(platform::DeviceContext, const std::string& docName) {
  if (auto e = fault("StartDoc")) return base::Fail(e);
  drawn.push_back({docName, {}, false, false});
  return base::Ok();
}

base::Status FaultySpooler::StartPage(platform::DeviceContext) {
  if (auto e = fault("StartPage")) return base::Fail(e);
  drawn.back().pagePixels.push_back(0);
  return base::Ok();
}

base::Status FaultySpooler::EndPage(platform::DeviceContext) {
  if (auto e = fault("EndPage")) return base::Fail(e);
  return base::Ok();
}

base::Status FaultySpooler::EndDoc(const base::Context&, platform::DeviceContext) {
  if (auto e = fault("EndDoc")) return base::Fail(e);
  drawn.back().ended = true;
  return base::Ok();
}

void FaultySpooler::AbortDoc(platform::DeviceContext) {
  calls["AbortDoc"]++;
  if (!drawn.empty()) drawn.back().aborted = true;
}

base::Status FaultySpooler::StretchDIBits(platform::DeviceContext, int, int, int wDest, int hDest,
                                          int, int, int, int, const uint8_t*,
                                          std::span<const uint8_t>, uint32_t, uint32_t) {
  if (auto e = fault("StretchDIBits")) return base::Fail(e);
  // Adds the target area, so a full default page gives 850 * 1100 = 935000. Overlaps count twice
  // and nothing is clipped to the page; the cast keeps large products from overflowing int.
  drawn.back().pagePixels.back() += static_cast<int64_t>(wDest) * hDest;
  return base::Ok();
}

namespace {

// Objects numbered from 1; Finish writes the cross-reference table.
struct PDF {
  std::vector<std::string> objs;
  int Add(std::string body) {
    objs.push_back(std::move(body));
    return static_cast<int>(objs.size());
  }
  void Set(int n, std::string body) { objs[static_cast<size_t>(n) - 1] = std::move(body); }
  std::string Finish(int root) {
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offs;
    for (size_t i = 0; i < objs.size(); i++) {
      // The offset is taken before the object is written: the first one follows the 9 bytes of the
      // header line and is listed as 0000000009.
      offs.push_back(out.size());
      out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
    }
    size_t xref = out.size();
    // Entry 0 is the head of the free list, hence the + 1 here and in Size. An entry must be
    // exactly 20 bytes, which is why a space stands before the line feed.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
    for (size_t o : offs) out += fmt::format("{:010} 00000 n \n", o);
    out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n",
                       objs.size() + 1, root, xref);
    return out;
  }
};

std::string stream(const std::string& data) {
  return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", data.size(), data);
}

}  // namespace

std::string MakePagesPDF(int n) {
  PDF b;
  // Catalog and page tree are added empty to reserve their numbers: a page names its parent tree,
  // while the tree lists the pages, which do not exist yet. For n = 2 the pages are objects 4 and
  // 5.
  int catalog = b.Add("");
  int tree = b.Add("");
  int content = b.Add(stream("0.5 g 72 72 468 648 re f"));
  std::string kids;
  for (int i = 0; i < n; i++)
    kids += fmt::format("{} 0 R ",
                        b.Add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] "
                                          "/Contents {} 0 R /Resources << >> >>",
                                          tree, content)));
  b.Set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  b.Set(tree, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  return b.Finish(catalog);
}

std::string MakeBrokenThirdPagePDF() {
  PDF b;
  int catalog = b.Add("");
  int tree = b.Add("");
  int branch = b.Add("");
  int content = b.Add(stream("0.5 g 72 72 468 648 re f"));
  auto page = [&] {
    return b.Add(fmt::format(
        "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Contents {} 0 R /Resources << >> "
        ">>",
        tree, content));
  };
  int p1 = page(), p2 = page(), p3 = page();
  // The branch claims pages it does not hold: looking up the third page
  // walks into it and finds nothing.
  b.Set(branch, fmt::format("<< /Type /Pages /Parent {} 0 R /Kids [] /Count 5 >>", tree));
  b.Set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  // Kids reads 5, 6, 3, 7: object 3, the empty branch, stands before the real third page, object
  // 7, and its Count of 5 draws the lookup for page three into it. The tree's own Count stays 3,
  // so a reader still expects a third page.
  b.Set(tree, fmt::format("<< /Type /Pages /Kids [{} 0 R {} 0 R {} 0 R {} 0 R] /Count 3 >>", p1, p2,
                          branch, p3));
  return b.Finish(catalog);
}

}  // namespace tarnwick::printers::testsupport
