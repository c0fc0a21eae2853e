// The spooler procedures on CUPS (libcups2).
//
// Every call opens its own connection to cupsd (a printer handle and a
// device context keep one for their job), with a time limit on every
// request, so that no call hangs on a silent cupsd. Raw documents are CUPS
// jobs of the raw format, written while the caller writes them. Pages drawn
// on a device context are collected in a temporary PWG raster file and sent
// as one document when the document ends, so that an aborted document never
// reaches the queue at all.
#include <cups/cups.h>
#include <cups/pwg.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/io.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/platform/spooler.h"
#include "internal/raster/image.h"
#include "internal/raster/pwg.h"

namespace tarnwick::platform {

// The code travels as a typed detail beside the text, so SpoolerErrorCode can still find it after
// another error has wrapped this one.
base::Error SpoolerError(uint32_t code, std::string text) {
  return base::NewTypedError(std::move(text), SpoolerCode{code});
}

// Searches depth first. A SpoolerCode on err itself ends the search even when its code is 0;
// otherwise the wrapped errors are tried in order until one yields a code other than 0.
uint32_t SpoolerErrorCode(const base::Error& err) {
  if (!err) return 0;
  if (const auto* c = err.Detail<SpoolerCode>()) return c->Code;
  for (const auto& w : err.Wrapped())
    if (uint32_t c = SpoolerErrorCode(w)) return c;
  return 0;
}

std::string PortNameForDeviceURI(const std::string& uri) {
  if (uri.empty()) return "";
  auto colon = uri.find(':');
  // Text without a colon has no scheme, so the whole of it becomes the name: "abc" gives "ABC:".
  if (colon == std::string::npos) return base::ToUpper(uri) + ":";
  // Lowered once here because the scheme comparisons below are exact.
  std::string scheme = base::ToLower(uri.substr(0, colon));
  std::string rest = uri.substr(colon + 1);
  // The host of scheme://[user@]host[:port]/...
  std::string host;
  if (rest.starts_with("//")) {
    // The closing slash is searched from index 2, past the leading "//", and 2 is subtracted
    // because substr takes a length. In "//printhost:631/ipp" the slash is at 16, so 14
    // characters, "printhost:631", are kept. Without a slash the rest is taken whole.
    std::string auth = rest.substr(
        2, rest.find('/', 2) == std::string::npos ? std::string::npos : rest.find('/', 2) - 2);
    // The last "@" is the separator, so a user part that itself contains one is still dropped
    // completely.
    if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
    // A bracketed IPv6 address contains colons, so it must be cut at the bracket and not at the
    // first colon: "[::1]:631" gives "::1".
    if (auth.starts_with("[")) {
      host = auth.substr(
          1, auth.find(']') == std::string::npos ? std::string::npos : auth.find(']') - 1);
    } else {
      host = auth.substr(0, auth.find(':'));
    }
  }
  // These names are fixed and ignore the host, so two USB queues both get "USB001" and the port
  // name alone cannot tell them apart.
  if (scheme == "usb" || scheme == "ippusb") return "USB001";
  if (scheme == "parallel") return "LPT1:";
  if (scheme == "serial") return "COM1:";
  if (scheme == "file") return "FILE:";
  // The host keeps its case here, unlike in the "IP_" names. EnumPrinters recognises network
  // queues by the prefixes "WSD" and "IP_", so a change to either must be made there too.
  if (scheme == "dnssd" || scheme == "mdns") return "WSD-" + host;
  if (scheme == "ipp" || scheme == "ipps" || scheme == "http" || scheme == "https" ||
      scheme == "socket" || scheme == "lpd" || scheme == "smb" || scheme == "implicitclass") {
    if (base::EqualFold(host, "localhost") || host.starts_with("127.") || host == "::1") {
      // A printer on this machine's own loopback is an IPP-over-USB one.
      if (scheme == "ipp" || scheme == "ipps") return "USB001";
    }
    return "IP_" + base::ToUpper(host);
  }
  // A backend of no known form (cups-pdf:/, fax:/, a vendor's own).
  return base::ToUpper(scheme) + ":";
}

namespace {

// A connection that ends every request silent for longer than its limit.
struct Conn {
  // Stays null until connect succeeds, and the destructor closes it, so an early return cannot
  // leak a connection.
  http_t* http = nullptr;
  ~Conn() {
    if (http) httpClose(http);
  }
};

// The timeout callback given to httpSetTimeout. Returning 0 tells libcups to fail the request; a
// nonzero answer would make it go on waiting.
int giveUp(http_t*, void*) { return 0; }

// The target of httpConnect2. A socket path is kept in host with port 0.
struct Server {
  std::string host;
  int port = 0;
};

// Splits the configured server into host and port. "printhost:8631" gives printhost and 8631,
// "[::1]:8631" gives ::1 and 8631, and a name without a port keeps the default chosen below.
Server serverOf(const std::string& configured) {
  std::string s = configured.empty() ? cupsServer() : configured;
  if (s.starts_with("/")) return {s, 0};
  // libcups' own port goes only with libcups' own server; a configured host without a port gets
  // 631.
  int port = configured.empty() ? ippPort() : 631;
  std::string host = s;
  auto colon = s.rfind(':');
  // Accepts only text with a single colon. A bare IPv6 address such as "fe80::1" has several and
  // stays whole, since its last group would otherwise be read as a port.
  if (colon != std::string::npos && (s.front() != '[' || s[colon - 1] == ']') &&
      s.find(':') == colon) {
    host = s.substr(0, colon);
    port = std::atoi(s.c_str() + colon + 1);
  } else if (s.front() == '[' && colon != std::string::npos && s[colon - 1] == ']') {
    host = s.substr(1, colon - 2);
    port = std::atoi(s.c_str() + colon + 1);
  }
  return {host, port};
}

// The spooler code for a failed IPP request.
uint32_t codeOf(ipp_status_t st) {
  // Statuses that no caller needs to tell apart fall to 0, and the reason is then only in the
  // error's text.
  switch (st) {
    case IPP_STATUS_ERROR_NOT_FOUND:
      return kErrorInvalidPrinterName;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
    case IPP_STATUS_ERROR_BUSY:
      return kErrorNotReady;
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED:
      return kErrorInvalidDatatype;
    default:
      return 0;
  }
}

// libcups keeps the last error per thread and later requests overwrite it, so this has to run
// before any other CUPS call, including the one that cancels a job.
base::Error lastError(std::string_view what) {
  return SpoolerError(codeOf(cupsLastError()),
                      fmt::format("CUPS: {}: {}", what, cupsLastErrorString()));
}

// Names the queue inside cupsd, so the host is localhost whichever server the connection goes to.
// The coding flag escapes characters of the name that a URI cannot hold.
std::string printerURI(const std::string& name) {
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                   "/printers/%s", name.c_str());
  return uri;
}

// Owns an IPP answer and frees it at the end of the scope. Attributes returned by find point into
// that answer and must not outlive it.
struct Response {
  ipp_t* ipp = nullptr;
  ~Response() {
    if (ipp) ippDelete(ipp);
  }
  ipp_attribute_t* find(const char* name, ipp_tag_t tag = IPP_TAG_ZERO) const {
    return ippFindAttribute(ipp, name, tag);
  }
  // Reads the first value only, and answers def when the attribute is missing.
  int integer(const char* name, int def) const {
    auto* a = find(name);
    return a ? ippGetInteger(a, 0) : def;
  }
  // Copies the string, because the pointer from libcups lives only as long as the answer. A
  // missing attribute and an empty one both give the empty text.
  std::string text(const char* name) const {
    auto* a = find(name);
    const char* s = a ? ippGetString(a, 0, nullptr) : nullptr;
    return s ? s : "";
  }
};

// Media size and margins in hundredths of millimetres.
struct MediaSize {
  // Starts as A4, 210 by 297 mm without margins, and holds for any value the queue does not
  // report.
  int width = 21000, length = 29700;
  int left = 0, right = 0, top = 0, bottom = 0;
};

// What stands behind a DeviceContext handle. CreateDC allocates it and DeleteDC frees it; in
// between StartDoc, StartPage, EndPage and FinishDoc move the document part along.
struct DeviceState {
  std::string queue;
  // Constant after CreateDC.
  int dpi = 300;
  // All in pixels at dpi: the whole sheet, the left and top margins, and the area left between the
  // margins.
  int physW = 0, physH = 0, offX = 0, offY = 0, printW = 0, printH = 0;
  bool gray = false;
  int copies = 1;
  bool collate = false;
  int duplex = 0;  // 0: the device mode says nothing, the queue's default holds
  // 0 when the device mode says nothing, 1 for monochrome and 2 for colour.
  int color = 0;
  // The document being drawn.
  std::string tmpPath;
  base::io::File tmp;
  // Set exactly while a document is open for drawing, which is how StartPage and FinishDoc tell.
  // It is declared after tmp so that it is destroyed before the file it was made for.
  std::unique_ptr<raster::PWGWriter> writer;
  // Covers the whole sheet, margins included, and is kept from page to page so that equal pages
  // share one allocation.
  raster::Image page;
  bool inPage = false;
  int pages = 0;
  std::string title;
};

// What stands behind a PrinterHandle. The connection belongs to the handle because a document is
// written over it across several calls.
struct PrinterState {
  std::string name;
  Conn conn;
  // 0 until a document is started. It stays set after the document is finished, so that
  // AbortPrinter can still cancel the job.
  int jobID = 0;
};

// Reads little-endian, and answers 0 past the end. An empty device mode therefore reads as one
// with no fields set, which the callers take as "use the defaults".
uint16_t get16(std::span<const uint8_t> b, size_t off) {
  return off + 2 <= b.size() ? static_cast<uint16_t>(b[off] | (b[off + 1] << 8)) : 0;
}
uint32_t get32(std::span<const uint8_t> b, size_t off) {
  return off + 4 <= b.size() ? static_cast<uint32_t>(b[off] | (b[off + 1] << 8) |
                                                     (b[off + 2] << 16) | (b[off + 3] << 24))
                             : 0;
}
// Writes past the end are dropped silently, as get16 answers 0 there.
void put16(std::span<uint8_t> b, size_t off, uint16_t v) {
  if (off + 2 > b.size()) return;
  b[off] = v & 0xff;
  b[off + 1] = v >> 8;
}
void put32(std::span<uint8_t> b, size_t off, uint32_t v) {
  if (off + 4 > b.size()) return;
  for (int i = 0; i < 4; i++) b[off + i] = (v >> (8 * i)) & 0xff;
}

// Turns the Spooler calls into IPP requests. Raw documents stream over the printer handle's
// connection from StartDocPrinter to FinishDocPrinter, while drawn pages go to a temporary file
// that FinishDoc sends. Both paths create their job with createJob and end in waitJob when the
// caller wants the outcome. Handles are plain pointers to the state structs, so a handle must not
// be used after it is closed or deleted.
class CUPSSpooler final : public Spooler {
 public:
  explicit CUPSSpooler(CUPSOptions opts) : opts_(std::move(opts)) {}

  base::Result<std::vector<PrinterInfo2>> EnumPrinters() override {
    Conn c;
    if (!connect(c)) {
      // No cupsd runs: this machine has no queues.
      return std::vector<PrinterInfo2>{};
    }
    ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    static const char* const kAttrs[] = {"printer-name", "device-uri", "printer-make-and-model",
                                         "printer-type"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr,
                  kAttrs);
    Response r{cupsDoRequest(c.http, req, "/")};
    // cupsDoRequest can return an answer that carries an IPP error, so a non-null answer is not
    // enough and the status has to be checked too.
    if (!r.ipp || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
      // cupsd answers not-found when it has no queues, which is an empty list and not a failure.
      if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<PrinterInfo2>{};
      return base::Fail(lastError("list the queues"));
    }
    std::vector<PrinterInfo2> out;
    PrinterInfo2 cur;
    bool have = false;
    // Stores the queue collected so far, if there is one, and clears cur so that no attribute
    // carries over to the next queue.
    auto flush = [&] {
      if (have) out.push_back(std::move(cur));
      cur = {};
      have = false;
    };
    for (auto* a = ippFirstAttribute(r.ipp); a; a = ippNextAttribute(r.ipp)) {
      const char* n = ippGetName(a);
      // An attribute without a name separates one group from the next. The one before the first
      // queue finds have still false and stores nothing.
      if (!n) {
        flush();
        continue;
      }
      // Skips the operation attributes at the head of the answer, such as the charset, which
      // belong to no queue.
      if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
      have = true;
      std::string name = n;
      const char* s = ippGetString(a, 0, nullptr);
      if (name == "printer-name" && s) cur.PrinterName = s;
      if (name == "device-uri" && s) {
        cur.PortName = PortNameForDeviceURI(s);
        if (cur.PortName.starts_with("IP_") || cur.PortName.starts_with("WSD"))
          cur.Attributes |= kPrinterAttributeNetwork;
      }
      if (name == "printer-make-and-model" && s) cur.DriverName = s;
      // Also catches a remote queue whose device URI did not give a network port name.
      if (name == "printer-type" && (ippGetInteger(a, 0) & CUPS_PRINTER_REMOTE))
        cur.Attributes |= kPrinterAttributeNetwork;
    }
    // No separator follows the last queue, so without this call it would be missing from the list.
    flush();
    return out;
  }

  std::string GetDefaultPrinter() override {
    Conn c;
    if (!connect(c)) return "";
    Response r{cupsDoRequest(c.http, ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/")};
    // Every failure gives the same answer as having no default queue.
    if (!r.ipp || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return "";
    return r.text("printer-name");
  }

  base::Result<PrinterHandle> OpenPrinter(const std::string& name) override {
    auto p = std::make_unique<PrinterState>();
    p->name = name;
    if (!connect(p->conn)) return base::Fail(unreachable());
    // The queue is asked for once, so that a wrong name fails here and not when the first document
    // starts. Until release below, an early return still frees the state and its connection.
    Response r{getPrinter(p->conn, name, {"printer-name"})};
    if (!r.ipp) return base::Fail(lastError("open queue " + base::Quote(name)));
    return reinterpret_cast<PrinterHandle>(p.release());
  }

  std::string GetPrinterPort(PrinterHandle h) override {
    auto* p = state(h);
    Response r{getPrinter(p->conn, p->name, {"device-uri"})};
    return r.ipp ? PortNameForDeviceURI(r.text("device-uri")) : "";
  }

  void ClosePrinter(PrinterHandle h) override { delete state(h); }

  bool TakesPWGRaster() const override { return true; }

  base::Status StartDocPrinter(PrinterHandle h, const std::string& docName,
                               const std::string& datatype) override {
    auto* p = state(h);
    // Raw data passes CUPS' filters untouched; PWG raster goes through them
    // to whatever the queue's printer takes.
    const char* format = nullptr;
    if (base::EqualFold(datatype, "RAW"))
      format = CUPS_FORMAT_RAW;
    else if (datatype == kDatatypePWGRaster)
      format = kDatatypePWGRaster;
    else
      return base::Fail(SpoolerError(kErrorInvalidDatatype, "The specified datatype is invalid."));
    // No options are sent with the job, so the queue's defaults apply.
    int id = createJob(p->conn, p->name, docName, 0, nullptr);
    if (id <= 0) return base::Fail(lastError("create a job on " + base::Quote(p->name)));
    // Stored before the document starts, so that AbortPrinter can remove the empty job if the next
    // call fails.
    p->jobID = id;
    // The final 1 marks this as the job's last document, so the job can go ahead once the document
    // is finished.
    if (cupsStartDocument(p->conn.http, p->name.c_str(), id, docName.c_str(), format, 1) !=
        HTTP_STATUS_CONTINUE)
      return base::Fail(lastError("start the document of job " + std::to_string(id)));
    return base::Ok();
  }

  base::Status StartPagePrinter(PrinterHandle) override { return base::Ok(); }

  base::Result<size_t> WritePrinter(PrinterHandle h, std::span<const uint8_t> data) override {
    auto* p = state(h);
    if (!p->jobID) return base::Fail(SpoolerError(0, "CUPS: no document was started"));
    if (cupsWriteRequestData(p->conn.http, reinterpret_cast<const char*>(data.data()),
                             data.size()) != HTTP_STATUS_CONTINUE)
      return base::Fail(lastError("write job " + std::to_string(p->jobID)));
    // A write is taken whole or fails; a partial count is never returned.
    return data.size();
  }

  base::Status EndPagePrinter(PrinterHandle) override { return base::Ok(); }

  base::Status EndDocPrinter(const base::Context& ctx, PrinterHandle h) override {
    TW_ASSIGN_OR_RETURN(int64_t id, FinishDocPrinter(h));
    auto* p = state(h);
    // A failed wait does not cancel the job here, unlike in EndDoc; the caller can still do so
    // with AbortPrinter.
    return waitJob(ctx, p->conn, p->name, static_cast<int>(id), {});
  }

  base::Result<int64_t> FinishDocPrinter(PrinterHandle h) override {
    auto* p = state(h);
    if (!p->jobID) return base::Fail(SpoolerError(0, "CUPS: no document was started"));
    if (cupsFinishDocument(p->conn.http, p->name.c_str()) > IPP_STATUS_OK_CONFLICTING)
      return base::Fail(lastError("finish job " + std::to_string(p->jobID)));
    // The job id stays in the handle on purpose, since AbortPrinter needs it until the handle
    // closes.
    return int64_t{p->jobID};
  }

  base::Status WaitJob(const base::Context& ctx, const std::string& queue, int64_t id,
                       const SpoolerWaiting& waiting) override {
    // CUPS job ids are positive ints. Checking before the cast keeps a larger value from being cut
    // down to the number of some other job.
    if (id <= 0 || id > INT32_MAX)
      return base::Fail(
          SpoolerError(kErrorPrintCancelled, fmt::format("CUPS job {} is no longer known", id)));
    Conn c;
    if (!connect(c)) return base::Fail(unreachable());
    return waitJob(ctx, c, queue, static_cast<int>(id), waiting);
  }

  base::Result<SpoolerJobState> GetJobState(const std::string& queue, int64_t id) override {
    if (id <= 0 || id > INT32_MAX) return SpoolerJobState::kUnknown;
    Conn c;
    if (!connect(c)) return base::Fail(unreachable());
    auto j = jobState(c, queue, static_cast<int>(id));
    if (!j) {
      // jobState uses this code for a job cupsd does not know. That is an answer here, while any
      // other failure means the state could not be read.
      if (SpoolerErrorCode(j.error()) == kErrorPrintCancelled) return SpoolerJobState::kUnknown;
      return base::Fail(j.error());
    }
    switch (j->state) {
      case IPP_JSTATE_COMPLETED:
        return SpoolerJobState::kCompleted;
      case IPP_JSTATE_CANCELED:
      case IPP_JSTATE_ABORTED:
        return SpoolerJobState::kEnded;
      // Pending, held, processing and stopped jobs can all still change, so they count as active.
      default:
        return SpoolerJobState::kActive;
    }
  }

  base::Status CancelJob(const std::string& queue, int64_t id) override {
    // The check protects other jobs: cupsCancelJob2 reads 0 as the current job and -1 as all jobs.
    if (id <= 0 || id > INT32_MAX) return base::Ok();
    Conn c;
    if (!connect(c)) return base::Fail(unreachable());
    // The answer is an IPP status: zero (successful-ok) is success.
    const ipp_status_t st = cupsCancelJob2(c.http, queue.c_str(), static_cast<int>(id), 0);
    if (st <= IPP_STATUS_OK_CONFLICTING || st == IPP_STATUS_ERROR_NOT_FOUND) return base::Ok();
    return base::Fail(lastError("cancel job " + std::to_string(id)));
  }

  void AbortPrinter(PrinterHandle h) override {
    auto* p = state(h);
    // Goes over a connection of its own, because the handle's may be in the middle of sending a
    // document.
    if (p->jobID) cancel(p->name, p->jobID);
    // Makes a second abort do nothing and later writes fail until a new document starts.
    p->jobID = 0;
  }

  // Builds the device mode from the queue's defaults first, then lays the caller's settings over
  // it, so a member the caller did not set keeps the queue's value.
  int DocumentProperties(PrinterHandle h, const std::string& device, std::span<uint8_t> out,
                         std::span<const uint8_t> in, int mode) override {
    if (mode == 0) return static_cast<int>(devmode::kDevModeWSize);
    if (!(mode & kDMOutBuffer) || out.size() < devmode::kDevModeWSize) return -1;
    auto* p = state(h);
    Response r{getPrinter(
        p->conn, device,
        {"copies-default", "sides-default", "print-color-mode-default", "color-supported"})};
    if (!r.ipp) return -1;
    // Members the queue gives no value for stay zero, and nothing left in the caller's buffer can
    // pass for a setting.
    std::fill(out.begin(), out.end(), 0);
    put16(out, devmode::kSize, devmode::kDevModeWSize);
    put32(out, devmode::kFields,
          devmode::kFieldOrientation | devmode::kFieldCopies | devmode::kFieldColor |
              devmode::kFieldDuplex | devmode::kFieldCollate);
    put16(out, devmode::kOrientation, 1);
    // The member is 16 bits wide and read as signed by Windows, hence the upper bound of 32767. A
    // queue that reports no default gets 1.
    put16(out, devmode::kCopies,
          static_cast<uint16_t>(std::clamp(r.integer("copies-default", 1), 1, 32767)));
    bool color = r.find("color-supported") && ippGetBoolean(r.find("color-supported"), 0);
    // 2 is colour and 1 monochrome. A queue that cannot print colour gets 1 whatever its default
    // mode says.
    put16(out, devmode::kColor,
          color && r.text("print-color-mode-default") != "monochrome" ? 2 : 1);
    std::string sides = r.text("sides-default");
    // 2 turns on the long edge, 3 on the short edge, and 1 is one-sided, also for a value not
    // known here. CreateDC and FinishDoc read the same numbers.
    put16(out, devmode::kDuplex,
          sides == "two-sided-long-edge"    ? 2
          : sides == "two-sided-short-edge" ? 3
                                            : 1);
    if ((mode & kDMInBuffer) && in.size() > devmode::kFields + 4) {
      uint32_t fields = get32(in, devmode::kFields);
      // The size the device mode states for itself and the length of the buffer both bound the
      // reads, so neither a short buffer nor an older, shorter structure is read past its end.
      size_t limit = std::min<size_t>(get16(in, devmode::kSize), in.size());
      // Copies a member only when its flag is set and it lies inside the limit. With a stated size
      // of 88, copies at 86 to 87 is taken, but colour at 92 is not.
      auto take = [&](uint32_t flag, size_t off) {
        if ((fields & flag) && off + 2 <= limit) put16(out, off, get16(in, off));
      };
      take(devmode::kFieldOrientation, devmode::kOrientation);
      take(devmode::kFieldCopies, devmode::kCopies);
      take(devmode::kFieldColor, devmode::kColor);
      take(devmode::kFieldDuplex, devmode::kDuplex);
      take(devmode::kFieldCollate, devmode::kCollate);
    }
    return kIDOK;
  }

  int DeviceCapabilities(const std::string& device, const std::string&, int index) override {
    Conn c;
    if (!connect(c)) return -1;
    Response r{getPrinter(
        c, device,
        {"copies-supported", "sides-supported", "multiple-document-handling-supported"})};
    if (!r.ipp) return -1;
    switch (index) {
      case kDCCopies: {
        auto* a = r.find("copies-supported");
        int upper = 1;
        // The attribute is a range such as 1-999, and its upper end, 999, is the answer. Without
        // the attribute the answer stays 1.
        if (a) ippGetRange(a, 0, &upper);
        return upper;
      }
      case kDCDuplex: {
        auto* a = r.find("sides-supported");
        // Either binding edge is enough for the queue to count as duplex.
        return a && (ippContainsString(a, "two-sided-long-edge") ||
                     ippContainsString(a, "two-sided-short-edge"))
                   ? 1
                   : 0;
      }
      case kDCCollate: {
        auto* a = r.find("multiple-document-handling-supported");
        return a && ippContainsString(a, "separate-documents-collated-copies") ? 1 : 0;
      }
      default:
        return -1;
    }
  }

  // Reads the queue once and fixes the page geometry and job settings for the life of the device
  // context. A later change to the queue's defaults does not alter the size of its pages.
  base::Result<DeviceContext> CreateDC(const std::string&, const std::string& device,
                                       std::span<const uint8_t> dm) override {
    Conn c;
    if (!connect(c)) return base::Fail(unreachable());
    Response r{getPrinter(c, device,
                          {"printer-name", "media-default", "media-col-default",
                           "printer-resolution-default", "pwg-raster-document-resolution-supported",
                           "color-supported", "print-color-mode-default"})};
    if (!r.ipp) return base::Fail(lastError("open queue " + base::Quote(device)));
    auto d = std::make_unique<DeviceState>();
    d->queue = device;
    // The printer's own default resolution comes first; the raster resolutions it supports are
    // asked only when it reports none, and then the first one is taken.
    if (auto* a = r.find("printer-resolution-default")) {
      int y;
      ipp_res_t units;
      d->dpi = ippGetResolution(a, 0, &y, &units);
    } else if (auto* b = r.find("pwg-raster-document-resolution-supported")) {
      int y;
      ipp_res_t units;
      d->dpi = ippGetResolution(b, 0, &y, &units);
    }
    // Bounds the page bitmap, whose size grows with the square of the resolution. A missing or
    // useless value ends here as well.
    if (d->dpi <= 0 || d->dpi > 1200) d->dpi = 300;
    MediaSize m;
    // The size from the media's name is a first guess. The collection below overrides it when it
    // gives dimensions, and is the only source of margins.
    if (pwg_media_t* pm = pwgMediaForPWG(r.text("media-default").c_str())) {
      m.width = pm->width;
      m.length = pm->length;
    }
    if (auto* col = r.find("media-col-default", IPP_TAG_BEGIN_COLLECTION)) {
      ipp_t* mc = ippGetCollection(col, 0);
      auto margin = [&](const char* n, int& v) {
        if (auto* a = ippFindAttribute(mc, n, IPP_TAG_INTEGER)) v = ippGetInteger(a, 0);
      };
      margin("media-left-margin", m.left);
      margin("media-right-margin", m.right);
      margin("media-top-margin", m.top);
      margin("media-bottom-margin", m.bottom);
      if (auto* sz = ippFindAttribute(mc, "media-size", IPP_TAG_BEGIN_COLLECTION)) {
        ipp_t* s = ippGetCollection(sz, 0);
        auto* x = ippFindAttribute(s, "x-dimension", IPP_TAG_INTEGER);
        auto* y = ippFindAttribute(s, "y-dimension", IPP_TAG_INTEGER);
        if (x && y && ippGetInteger(x, 0) > 0 && ippGetInteger(y, 0) > 0) {
          m.width = ippGetInteger(x, 0);
          m.length = ippGetInteger(y, 0);
        }
      }
    }
    // There are 2540 hundredths of a millimetre in an inch. An A4 width at 300 dpi is 21000 * 300
    // / 2540 = 2480 pixels, rounded down. The product is taken in 64 bits so that large media
    // cannot overflow an int.
    auto px = [&](int hmm) { return static_cast<int>(static_cast<int64_t>(hmm) * d->dpi / 2540); };
    d->physW = px(m.width);
    d->physH = px(m.length);
    d->offX = px(m.left);
    d->offY = px(m.top);
    // For A4 at 300 dpi with margins of 423, each margin is 49 pixels and 2480 - 49 - 49 = 2382
    // remain. Margins wider than the sheet give 0 and not a negative width.
    d->printW = std::max(0, d->physW - d->offX - px(m.right));
    d->printH = std::max(0, d->physH - d->offY - px(m.bottom));
    bool colorDevice = r.find("color-supported") && ippGetBoolean(r.find("color-supported"), 0);
    uint32_t fields = get32(dm, devmode::kFields);
    size_t limit = std::min<size_t>(get16(dm, devmode::kSize), dm.size());
    // Answers the member when its flag is set and it lies inside the device mode, else def. An
    // empty device mode has no flags, so every setting takes its default.
    auto member = [&](uint32_t flag, size_t off, int def) {
      return (fields & flag) && off + 2 <= limit ? static_cast<int>(get16(dm, off)) : def;
    };
    d->copies = std::max(1, member(devmode::kFieldCopies, devmode::kCopies, 1));
    d->collate = member(devmode::kFieldCollate, devmode::kCollate, 0) == 1;
    d->duplex = member(devmode::kFieldDuplex, devmode::kDuplex, 0);
    d->color = member(devmode::kFieldColor, devmode::kColor, 0);
    // Grey pages are collected when the printer has no colour, when the device mode asks for
    // monochrome, or when it says nothing and the queue's default is monochrome.
    d->gray = !colorDevice || d->color == 1 ||
              (d->color == 0 && r.text("print-color-mode-default") == "monochrome");
    return reinterpret_cast<DeviceContext>(d.release());
  }

  void DeleteDC(DeviceContext dc) override {
    auto* d = device(dc);
    dropTemp(*d);
    delete d;
  }

  int GetDeviceCaps(DeviceContext dc, int index) override {
    auto* d = device(dc);
    switch (index) {
      case kLogPixelsX:
      case kLogPixelsY:
        return d->dpi;
      case kHorzRes:
        return d->printW;
      case kVertRes:
        return d->printH;
      case kPhysicalWidth:
        return d->physW;
      case kPhysicalHeight:
        return d->physH;
      case kPhysicalOffsetX:
        return d->offX;
      case kPhysicalOffsetY:
        return d->offY;
      default:
        return 0;
    }
  }

  // The mode asked for is ignored, because StretchDIBits always picks the nearest source pixel.
  int SetStretchBltMode(DeviceContext, int) override { return kColorOnColor; }

  base::Status StartDoc(DeviceContext dc, const std::string& docName) override {
    auto* d = device(dc);
    // Removes what an earlier unfinished document left, since the path is about to be overwritten
    // and the old file could then no longer be deleted.
    dropTemp(*d);
    std::string dir = opts_.tempDir;
    if (dir.empty()) dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string tmpl = dir + "/tarnwick-pages-XXXXXX";
    // mkstemp replaces the X's in place, so tmpl holds the real path afterwards, and creates the
    // file for this user only.
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return base::Fail(SpoolerError(0, base::ErrnoText(errno)));
    d->tmp = base::io::File(fd, tmpl);
    d->tmpPath = tmpl;
    d->writer = raster::NewPWGWriter(d->tmp);
    d->title = docName;
    d->pages = 0;
    return base::Ok();
  }

  base::Status StartPage(DeviceContext dc) override {
    auto* d = device(dc);
    if (!d->writer) return base::Fail(SpoolerError(0, "no document was started"));
    // The product is taken in 64 bits, so the limit is checked before an int could overflow or the
    // bitmap be allocated.
    if (d->physW <= 0 || d->physH <= 0 ||
        static_cast<int64_t>(d->physW) * d->physH > raster::kMaxPixels)
      return base::Fail(SpoolerError(kErrorNotSupported, "the page is too large to collect"));
    // The bitmap is allocated again only when its size or format differs; normally that is once
    // per device context.
    if (d->page.width() != d->physW || d->page.height() != d->physH ||
        d->page.format() != (d->gray ? raster::PixelFormat::kGray : raster::PixelFormat::kRGB))
      d->page = raster::Image(d->physW, d->physH,
                              d->gray ? raster::PixelFormat::kGray : raster::PixelFormat::kRGB);
    // 0xff in every byte is white in both grey and RGB. It also clears the previous page, as the
    // bitmap is reused.
    std::memset(d->page.data(), 0xff, d->page.stride() * static_cast<size_t>(d->physH));
    d->inPage = true;
    return base::Ok();
  }

  base::Status EndPage(DeviceContext dc) override {
    auto* d = device(dc);
    if (!d->inPage) return base::Fail(SpoolerError(0, "no page was started"));
    d->inPage = false;
    raster::PageHeader h;
    h.W = d->physW;
    h.H = d->physH;
    h.DPI = d->dpi;
    h.Gray = d->gray;
    // Values 2 and 3 both print on two sides, and only 3, the short edge, also sets Tumble. Any
    // other value leaves both off.
    h.Duplex = d->duplex == 2 || d->duplex == 3;
    h.Tumble = d->duplex == 3;
    // The page goes to the temporary file at once, so memory holds one page however long the
    // document is.
    if (auto st = d->writer->WritePage(h, d->page.View()); !st)
      return base::Fail(SpoolerError(0, st.error().Text()));
    d->pages++;
    return base::Ok();
  }

  base::Status EndDoc(const base::Context& ctx, DeviceContext dc) override {
    TW_ASSIGN_OR_RETURN(int64_t id, FinishDoc(dc));
    auto* d = device(dc);
    Conn c;
    if (!connect(c)) {
      // The document has already been sent, so without this the caller would see an error for a
      // job that may still print.
      cancel(d->queue, static_cast<int>(id));
      return base::Fail(unreachable());
    }
    auto st = waitJob(ctx, c, d->queue, static_cast<int>(id), {});
    // Any failed wait takes the job off the queue, also one that ctx ended. WaitJob, in contrast,
    // leaves the job alone.
    if (!st) cancel(d->queue, static_cast<int>(id));
    return st;
  }

  // The job is created only after the raster file is complete, so a failure while drawing never
  // leaves a job behind. Each error after that point cancels the job through failed.
  base::Result<int64_t> FinishDoc(DeviceContext dc) override {
    auto* d = device(dc);
    if (!d->writer) return base::Fail(SpoolerError(0, "no document was started"));
    if (auto st = d->writer->Close(); !st) return base::Fail(SpoolerError(0, st.error().Text()));
    // Marks the document as ended, so another FinishDoc or StartPage fails until StartDoc is
    // called again. The temporary file stays until the sending succeeds or dropTemp is called for
    // another reason.
    d->writer.reset();
    Conn c;
    if (!connect(c)) return base::Fail(unreachable());
    cups_option_t* opts = nullptr;
    int n = 0;
    // Copies are always sent (1 unless the device mode asks for more), so a
    // queue's default copy count never multiplies copies made here.
    n = cupsAddIntegerOption("copies", d->copies, n, &opts);
    // With one copy there is nothing to collate, so the option is left out.
    if (d->copies > 1)
      n = cupsAddOption("multiple-document-handling",
                        d->collate ? "separate-documents-collated-copies"
                                   : "separate-documents-uncollated-copies",
                        n, &opts);
    // A duplex of 0 sends no option at all, so the queue's default applies. Other values than 2
    // and 3 ask for one-sided.
    if (d->duplex != 0)
      n = cupsAddOption("sides",
                        d->duplex == 2   ? "two-sided-long-edge"
                        : d->duplex == 3 ? "two-sided-short-edge"
                                         : "one-sided",
                        n, &opts);
    // With no setting and a colour page the option is left out. A grey page is always announced as
    // monochrome, also when colour was asked for on a printer without it.
    if (d->color == 1 || d->color == 2 || d->gray)
      n = cupsAddOption("print-color-mode", d->gray ? "monochrome" : "color", n, &opts);
    int id = createJob(c, d->queue, d->title, n, opts);
    cupsFreeOptions(n, opts);
    if (id <= 0) return base::Fail(lastError("create a job on " + base::Quote(d->queue)));
    // The error is built as the argument, before cancel runs, so it still holds the message of the
    // request that failed and not that of the cancellation.
    auto failed = [&](base::Error e) {
      cancel(d->queue, id);
      return base::Fail(std::move(e));
    };
    if (cupsStartDocument(c.http, d->queue.c_str(), id, d->title.c_str(), "image/pwg-raster", 1) !=
        HTTP_STATUS_CONTINUE)
      return failed(lastError("start the document of job " + std::to_string(id)));
    // Opened anew by path, which gives a read position at the start of the file while the writing
    // handle stands at its end.
    auto in = base::io::File::OpenRead(d->tmpPath);
    if (!in) return failed(SpoolerError(0, in.error().Text()));
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto got = in->Read(buf);
      if (!got) {
        if (base::Is(got.error(), base::ErrEOF)) break;
        return failed(SpoolerError(0, got.error().Text()));
      }
      if (*got == 0) break;
      if (cupsWriteRequestData(c.http, buf.data(), *got) != HTTP_STATUS_CONTINUE)
        return failed(lastError("write job " + std::to_string(id)));
    }
    if (cupsFinishDocument(c.http, d->queue.c_str()) > IPP_STATUS_OK_CONFLICTING)
      return failed(lastError("finish job " + std::to_string(id)));
    // Only reached when cupsd has the whole document, so the pages are no longer needed here.
    dropTemp(*d);
    return int64_t{id};
  }

  // There is no job to cancel, because none exists before FinishDoc.
  void AbortDoc(DeviceContext dc) override { dropTemp(*device(dc)); }

  // Scales the source into the page bitmap. Destination positions count from the printable area,
  // so the margins offX and offY are added, and whatever falls outside the sheet is clipped.
  base::Status StretchDIBits(DeviceContext dc, int xDest, int yDest, int wDest, int hDest, int xSrc,
                             int ySrc, int wSrc, int hSrc, const uint8_t* bits,
                             std::span<const uint8_t> info, uint32_t, uint32_t) override {
    auto* d = device(dc);
    if (!d->inPage) return base::Fail(SpoolerError(0, "no page was started"));
    if (info.size() < 40 || !bits || wDest <= 0 || hDest <= 0 || wSrc <= 0 || hSrc <= 0)
      return base::Fail(SpoolerError(87, "The parameter is incorrect."));
    int width = static_cast<int32_t>(get32(info, 4));
    int bitCount = get16(info, 14);
    // An 8-bit bitmap must bring its full palette of 256 entries of 4 bytes, since any byte value
    // may occur as an index.
    if ((bitCount != 8 && bitCount != 24) || width <= 0 ||
        (bitCount == 8 && info.size() < 40 + 256 * 4))
      return base::Fail(SpoolerError(87, "The parameter is incorrect."));
    // Bitmap rows are padded to a multiple of 4 bytes. A 24-bit row of 5 pixels has 15 bytes and
    // takes 16.
    size_t stride = ((static_cast<size_t>(bitCount) * width / 8) + 3) & ~size_t{3};
    // Nearest source pixel for each destination column, as COLORONCOLOR does.
    int x0 = std::max(0, xDest + d->offX), x1 = std::min(d->physW, xDest + d->offX + wDest);
    int y0 = std::max(0, yDest + d->offY), y1 = std::min(d->physH, yDest + d->offY + hDest);
    // The source columns are the same for every row, so they are worked out once. From 100 source
    // to 300 destination pixels, column 4 reads 4 * 100 / 300 = 1 and column 299 reads 99.
    std::vector<int> srcX;
    for (int x = x0; x < x1; x++)
      srcX.push_back(std::min(
          width - 1,
          xSrc + static_cast<int>(static_cast<int64_t>(x - xDest - d->offX) * wSrc / wDest)));
    int ch = d->gray ? 1 : 3;
    for (int y = y0; y < y1; y++) {
      // Measured from the unclipped top edge, so a bitmap that starts above the sheet shows its
      // lower part and is not shifted down.
      int sy = ySrc + static_cast<int>(static_cast<int64_t>(y - yDest - d->offY) * hSrc / hDest);
      const uint8_t* row = bits + static_cast<size_t>(sy) * stride;
      uint8_t* out = d->page.Row(y) + static_cast<size_t>(x0) * ch;
      for (size_t i = 0; i < srcX.size(); i++) {
        uint8_t r, g, b;
        // Both source forms store blue first, while the page stores red first, hence the crossed
        // assignments.
        if (bitCount == 24) {
          const uint8_t* px = row + static_cast<size_t>(srcX[i]) * 3;
          b = px[0];
          g = px[1];
          r = px[2];
        } else {
          const uint8_t* pal = info.data() + 40 + static_cast<size_t>(row[srcX[i]]) * 4;
          b = pal[0];
          g = pal[1];
          r = pal[2];
        }
        // The weights add up to 65536, so the shift by 16 divides by their sum and 32768 rounds to
        // nearest. White stays 255 and black 0.
        if (ch == 1) {
          *out++ = static_cast<uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
        } else {
          *out++ = r;
          *out++ = g;
          *out++ = b;
        }
      }
    }
    return base::Ok();
  }

 private:
  static PrinterState* state(PrinterHandle h) { return reinterpret_cast<PrinterState*>(h); }
  static DeviceState* device(DeviceContext dc) { return reinterpret_cast<DeviceState*>(dc); }

  // Can be called at any time and any number of times, since an empty path means there is no file.
  // StartDoc, FinishDoc, AbortDoc and DeleteDC all rely on this.
  static void dropTemp(DeviceState& d) {
    // The writer goes before the file it was made for is closed.
    d.writer.reset();
    if (!d.tmpPath.empty()) {
      (void)d.tmp.Close();
      ::unlink(d.tmpPath.c_str());
      d.tmpPath.clear();
    }
  }

  // Opens a connection with the same limit for connecting and for each silent wait afterwards. On
  // false c stays null and needs no cleanup.
  bool connect(Conn& c) const {
    Server s = serverOf(opts_.server);
    int msec = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(opts_.timeout).count());
    c.http = httpConnect2(s.host.c_str(), s.port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
                          1, msec, nullptr);
    if (!c.http) return false;
    httpSetTimeout(c.http, std::chrono::duration<double>(opts_.timeout).count(), giveUp, nullptr);
    return true;
  }

  base::Error unreachable() const {
    Server s = serverOf(opts_.server);
    // The port is left out of the text for a socket path, where it is 0.
    return SpoolerError(
        1722, fmt::format("CUPS: cannot reach the scheduler at {}{}: {}", s.host,
                          s.port ? ":" + std::to_string(s.port) : "", cupsLastErrorString()));
  }

  // Get-Printer-Attributes of the named queue; null with cupsLastError set
  // when it fails.
  static ipp_t* getPrinter(Conn& c, const std::string& name,
                           std::initializer_list<const char*> attrs) {
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerURI(name).c_str());
    std::vector<const char*> list(attrs);
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(list.size()), nullptr, list.data());
    ipp_t* r = cupsDoRequest(c.http, req, "/");
    // An answer with an error status is freed and turned into null, so callers have one test to
    // make. cupsLastError keeps the status for their message.
    if (r && cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
      ippDelete(r);
      return nullptr;
    }
    return r;
  }

  // Create-Job on the queue itself (cupsCreateJob would look the queue up
  // as a destination and may address its device instead); 0 with
  // cupsLastError set when it fails.
  static int createJob(Conn& c, const std::string& name, const std::string& title, int n,
                       cups_option_t* opts) {
    ipp_t* req = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerURI(name).c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    // Each call encodes only the options that belong to its group, so the list is passed twice.
    // The operation group has to come before the job group in an IPP request.
    cupsEncodeOptions2(req, n, opts, IPP_TAG_OPERATION);
    cupsEncodeOptions2(req, n, opts, IPP_TAG_JOB);
    Response r{cupsDoRequest(c.http, req, ("/printers/" + name).c_str())};
    if (!r.ipp || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return 0;
    // Real job ids are positive, so 0 also covers an answer without an id.
    return r.integer("job-id", 0);
  }

  // Done as well as it can be: a failure is dropped, because the callers already have an error of
  // their own to report or have nothing to return it with.
  void cancel(const std::string& name, int id) const {
    Conn c;
    if (connect(c)) (void)cupsCancelJob2(c.http, name.c_str(), id, 0);
  }

  struct jobNow {
    int state = IPP_JSTATE_PENDING;
    std::string reasons;
    std::string message;  // job-printer-state-message
  };
  // The job's state and reasons; a job cupsd does not know fails with
  // kErrorPrintCancelled.
  base::Result<jobNow> jobState(Conn& c, const std::string& queue, int id) const {
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerURI(queue).c_str());
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    Response j{cupsDoRequest(c.http, req, "/")};
    if (!j.ipp || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
      // Kept apart from other failures, because GetJobState turns exactly this code into kUnknown.
      if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
        return base::Fail(
            SpoolerError(kErrorPrintCancelled, fmt::format("CUPS job {} is no longer known", id)));
      return base::Fail(lastError("read the state of job " + std::to_string(id)));
    }
    jobNow out;
    // An answer without a state counts as pending, so a wait goes on and does not end with a
    // made-up outcome.
    out.state = j.integer("job-state", IPP_JSTATE_PENDING);
    out.reasons = joined(j.find("job-state-reasons"));
    out.message = std::string(base::TrimSpace(j.text("job-printer-state-message")));
    return out;
  }

  // The values of a keyword attribute, joined by ", ", without "none".
  static std::string joined(ipp_attribute_t* a) {
    std::string out;
    for (int i = 0; a && i < ippGetCount(a); i++) {
      const char* v = ippGetString(a, i, nullptr);
      if (!v || !*v || std::string_view(v) == "none") continue;
      out += (out.empty() ? "" : ", ") + std::string(v);
    }
    return out;
  }

  // What holds a job that is still to print, as its waiting callback hears
  // it: the queue's reasons (or the job's own, past the routine ones) with
  // the spooler's message (a backend's warning, such as a printer that does
  // not answer, is only in the job's message); empty when CUPS tells of
  // nothing but the printing.
  static std::string holding(const jobNow& job, const Response& printer) {
    std::string reasons = joined(printer.find("printer-state-reasons"));
    // The job's reasons are used only when the queue gives none. Those skipped below are part of
    // normal printing: "job-printing, job-hold-until-specified" leaves "job-hold-until-specified".
    if (reasons.empty()) {
      for (std::string_view r : base::Split(job.reasons, ", ")) {
        if (r.empty() || r == "job-printing" || r == "job-queued" || r == "job-incoming" ||
            r == "job-transforming" || r == "processing-to-stop-point")
          continue;
        reasons += (reasons.empty() ? "" : ", ") + std::string(r);
      }
    }
    std::string msg(base::TrimSpace(printer.text("printer-state-message")));
    if (msg.empty()) msg = job.message;
    // With one part empty, joining them gives the other alone, without brackets. With both empty
    // the result is the empty text.
    if (reasons.empty() || msg.empty()) return reasons + msg;
    return reasons + " (" + msg + ")";
  }

  // Reads the job's state back until it ends: completed is success; a
  // cancelled or aborted job, a held job and a stopped queue are failures.
  base::Status waitJob(const base::Context& ctx, Conn& c, const std::string& queue, int id,
                       const SpoolerWaiting& waiting) const {
    // The text last given to waiting. It starts empty, so a job that nothing holds causes no call
    // at first, and an unchanged text is not repeated.
    std::string shown;
    for (;;) {
      // A failed read ends the wait. A job cupsd has forgotten fails with kErrorPrintCancelled but
      // wraps neither ErrSpoolerJobCancelled nor ErrSpoolerJobAborted, as its real outcome is not
      // known.
      TW_ASSIGN_OR_RETURN(jobNow now, jobState(c, queue, id));
      const int state = now.state;
      const std::string why = now.reasons.empty() ? "" : " (" + now.reasons + ")";
      // The job is judged before the queue, so a job that printed is a success even if the queue
      // was stopped right after it.
      switch (state) {
        case IPP_JSTATE_COMPLETED:
          return base::Ok();
        case IPP_JSTATE_CANCELED:
          return base::Fail(base::NewTypedError(fmt::format("CUPS job {} was canceled{}", id, why),
                                                SpoolerCode{kErrorPrintCancelled},
                                                {ErrSpoolerJobCancelled}));
        case IPP_JSTATE_ABORTED:
          // Carries the same code as a cancelled job; only the wrapped error tells the two apart.
          return base::Fail(base::NewTypedError(
              fmt::format("CUPS job {} was aborted{}{}{}", id, now.message.empty() ? "" : ": ",
                          now.message, why),
              SpoolerCode{kErrorPrintCancelled}, {ErrSpoolerJobAborted}));
        case IPP_JSTATE_HELD:
          // A held job may wait without end for someone to release it, so it fails at once and
          // does not keep the caller waiting.
          return base::Fail(SpoolerError(kErrorNotReady, fmt::format("CUPS job {} is held{}", id, why)));
        default:
          break;
      }
      Response p{getPrinter(c, queue,
                            {"printer-state", "printer-state-message", "printer-state-reasons"})};
      // A failed queue request is passed over for this round, since the job's own state decides. A
      // stopped queue fails the wait because the job cannot move until someone starts it again.
      if (p.ipp && p.integer("printer-state", IPP_PSTATE_IDLE) == IPP_PSTATE_STOPPED) {
        std::string msg = p.text("printer-state-message");
        return base::Fail(SpoolerError(
            kErrorNotReady, fmt::format("CUPS queue {} is stopped{}{}", base::Quote(queue),
                                        msg.empty() ? "" : ": ", msg)));
      }
      if (waiting && p.ipp) {
        if (std::string h = holding(now, p); h != shown) {
          shown = std::move(h);
          waiting(shown);
        }
      }
      // Paces the requests to cupsd and is where ctx ends the wait, with its own error. The job is
      // left to the caller.
      if (auto st = base::Sleep(ctx, opts_.poll); !st) return st;
    }
  }

  // The only data member, and constant. Calls on different threads share nothing else here, so the
  // class needs no lock.
  const CUPSOptions opts_;
};

}  // namespace

std::shared_ptr<Spooler> NewCUPSSpooler(CUPSOptions opts) {
  return std::make_shared<CUPSSpooler>(std::move(opts));
}

std::shared_ptr<Spooler> SystemSpooler() {
  // Created at the first call; the language makes sure that threads arriving together build just
  // one.
  static const std::shared_ptr<Spooler> s = NewCUPSSpooler();
  return s;
}

}  // namespace tarnwick::platform
