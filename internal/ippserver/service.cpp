// What every operation of the print service shares: the addresses it
// writes, the printer's identity and load, the answer skeleton and the
// request checks with the dispatch.
#include <array>
#include <limits>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/ippserver/service_internal.h"

namespace tarnwick::ippserver {

namespace {

using ippwire::Attribute;
using ippwire::Message;
using ippwire::Value;

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port's: "::1" with port 8443 gives "[::1]:8443". The host must therefore be configured
// without brackets.
std::string hostPort(const Deps& d) {
  std::string port = std::to_string(d.Port);
  if (d.Host.find(':') != std::string::npos) return "[" + d.Host + "]:" + port;
  return d.Host + ":" + port;
}

Attribute textAttr(std::string name, uint8_t tag, std::string text) {
  return Attribute{std::move(name), {Value{tag, std::move(text)}}};
}

// Saturates instead of wrapping, so a count past 2147483647 is told as that maximum and not as a
// negative number.
int32_t clamp32(size_t n) {
  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(n > kMax ? kMax : n);
}

}  // namespace

// Key and slug go in as they are, with no percent-escaping. The result contains the device key, so
// it must not reach a log.
std::string printerURI(const Deps& d, std::string_view key, std::string_view slug) {
  return "ipps://" + hostPort(d) + "/p/" + std::string(key) + "/" + std::string(slug);
}

std::string infoURL(const Deps& d, std::string_view key, std::string_view slug) {
  return "https://" + hostPort(d) + "/p/" + std::string(key) + "/" + std::string(slug);
}

std::string printerUUID(const server& s, std::string_view slug) {
  return printerUUID(s, s.d.St->GetSetting("server_id"), slug);
}

// The UUID is derived by name from the server's id and the slug, so the same pair gives the same
// printer-uuid after a restart, with nothing stored per printer.
std::string printerUUID(const server& s, const base::Result<std::string>& serverID,
                        std::string_view slug) {
  std::optional<base::UUID> ns;
  // Stays empty when the setting was read but does not parse, so the warning below carries an
  // error text only for a failed read.
  base::Error readErr;
  if (serverID) {
    ns = base::ParseUUID(*serverID);
  } else {
    readErr = serverID.error();
  }
  if (!ns) {
    // The exchange lets just the first caller through, so concurrent requests log this warning
    // once per server object.
    if (!s.noServerID.exchange(true)) {
      base::log::Warn("ipp: no valid server_id setting; printer-uuid derived from the host name",
                      {{"err", readErr ? readErr.Text() : std::string()}});
    }
    // With this fallback the printer's identity hangs on the configured host: changing Host
    // changes the UUID.
    ns = base::NameUUID(base::kNamespaceDNS, s.d.Host);
  }
  return "urn:uuid:" + base::FormatUUID(base::NameUUID(*ns, slug));
}

Load load(const server& s, int64_t printerID) {
  // Kept while the store has written nothing: every change of a job's state
  // goes through it. The stamp is taken before the count, so that a write
  // racing the count moves it past what is kept.
  base::Result<int64_t> stamp = s.d.St->LocalChanges();
  // The lock is let go before counting, so a slow store does not hold up other threads; two of
  // them may then count the same printer, which is harmless.
  if (stamp) {
    std::lock_guard<std::mutex> lock(s.loadMu);
    if (auto it = s.loads.find(printerID); it != s.loads.end() && it->second.first == *stamp)
      return it->second.second;
  }
  Load l = countLoad(s, printerID);
  // A failed count is not kept, so the next call tries again. Without a stamp nothing is looked up
  // or kept, and every call counts.
  if (stamp && !l.err) {
    std::lock_guard<std::mutex> lock(s.loadMu);
    // Bounds the map: at 1024 entries everything is dropped, and each printer costs one fresh
    // count when next asked for.
    if (s.loads.size() >= 1024) s.loads.clear();
    s.loads[printerID] = {*stamp, l};
  }
  return l;
}

// The store's view comes first and the queue's condition overrides it, with stopped (5) winning
// over processing (4). Only t.state is overridden; t.load keeps the state from the job count, and
// its err if that failed.
PrinterTold printerTold(const server& s, const model::Printer& p) {
  PrinterTold t;
  t.load = load(s, p.ID);
  t.state = t.load.state;
  if (s.d.Q == nullptr) return t;
  t.cond = s.d.Q->Condition(p);
  if (t.cond.Stopped)
    t.state = 5;
  else if (t.cond.Processing)
    t.state = 4;
  return t;
}

Load countLoad(const server& s, int64_t printerID) {
  Load l;
  auto n = s.d.St->CountJobs(printerID);
  if (!n) {
    l.err = n.error();
    return l;
  }
  if (n->Printing > 0) l.state = 4;
  // The job being printed counts as queued too: one printing and two pending give 3.
  l.queued = clamp32(static_cast<size_t>(n->Printing + n->Pending));
  return l;
}

Message reply(const request& r, uint16_t status, std::string_view msg) {
  Message m;
  uint8_t major = r.msg.Version[0];
  // The client's version is echoed if its major is 1 or 2; a 3.0 request is answered as 1.1.
  m.Version = (major == 1 || major == 2) ? r.msg.Version : std::array<uint8_t, 2>{1, 1};
  m.Code = status;
  m.RequestID = r.msg.RequestID;
  ippwire::Group g{ippwire::kOperationAttributes, {}};
  // IPP wants charset and natural language as the first two attributes, in this order, so anything
  // else must be added after them.
  g.Attrs.push_back(textAttr("attributes-charset", ippwire::kCharset, "utf-8"));
  g.Attrs.push_back(textAttr("attributes-natural-language", ippwire::kNaturalLanguage, "en"));
  if (!msg.empty()) g.Attrs.push_back(textAttr("status-message", ippwire::kText, std::string(msg)));
  m.Groups.push_back(std::move(g));
  return m;
}

void addGroup(Message& m, uint8_t tag, std::vector<Attribute> attrs) {
  m.Groups.push_back(ippwire::Group{tag, std::move(attrs)});
}

const Attribute* opAttr(const request& r, std::string_view name) {
  return r.msg.Find(ippwire::kOperationAttributes, name);
}

// Looks at the first value only. A missing attribute, one without values and one of a non-string
// type all give "", so callers cannot tell these apart.
std::string opString(const request& r, std::string_view name) {
  const Attribute* a = opAttr(r, name);
  if (a == nullptr || a->Values.empty()) return {};
  const auto& v = a->Values.front().V;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* ls = std::get_if<ippwire::LangString>(&v)) return ls->Text;
  return {};
}

// The error's details go to the log alone; the client gets a fixed text.
Message internal(const request& r, std::string_view what, const base::Error& err) {
  base::log::Error("ipp: " + std::string(what),
                   {{"printer", r.printer.Slug}, {"device", r.device.ID}, {"err", err}});
  return reply(r, ippwire::kServerErrorInternalError, "internal error");
}

Message handle(request& r) {
  const Message& m = r.msg;
  if (m.Version[0] != 1 && m.Version[0] != 2)
    return reply(r, ippwire::kServerErrorVersionNotSupported, "IPP version not supported");
  if (m.RequestID == 0)
    return reply(r, ippwire::kClientErrorBadRequest, "request-id must not be 0");
  // The checks short-circuit from left to right: the group and the size are tested before Attrs[0]
  // and Attrs[1] are indexed.
  if (m.Groups.empty() || m.Groups[0].Tag != ippwire::kOperationAttributes ||
      m.Groups[0].Attrs.size() < 2 || m.Groups[0].Attrs[0].Name != "attributes-charset" ||
      m.Groups[0].Attrs[1].Name != "attributes-natural-language")
    return reply(r, ippwire::kClientErrorBadRequest,
                 "attributes-charset and attributes-natural-language must come first");
  // Lower-cased first, so "UTF-8" passes. US-ASCII is accepted as a subset of UTF-8, though reply
  // still labels the answer utf-8.
  std::string charset = base::ToLower(opString(r, "attributes-charset"));
  if (charset != "utf-8" && charset != "us-ascii")
    return reply(r, ippwire::kClientErrorCharsetNotSupported, "only utf-8 is supported");
  // Either address will do here, since job operations may name their target by job-uri alone.
  if (opString(r, "printer-uri").empty() && opString(r, "job-uri").empty())
    return reply(r, ippwire::kClientErrorBadRequest, "printer-uri is required");
  switch (m.Code) {
    case ippwire::kPrintJob:
      return printJob(r);
    case ippwire::kValidateJob:
      return validateJob(r);
    case ippwire::kCreateJob:
      return createJob(r);
    case ippwire::kSendDocument:
      return sendDocument(r);
    case ippwire::kCancelJob:
      return cancelJob(r);
    case ippwire::kGetJobAttributes:
      return getJobAttributes(r);
    case ippwire::kGetJobs:
      return getJobs(r);
    case ippwire::kGetPrinterAttributes:
      return getPrinterAttributes(r);
    case ippwire::kCancelMyJobs:
      return cancelMyJobs(r);
    case ippwire::kCloseJob:
      return closeJob(r);
    // Answered with success without any action on the printer.
    case ippwire::kIdentifyPrinter:
      return reply(r, ippwire::kSuccessfulOk);
    default:
      return reply(r, ippwire::kServerErrorOperationNotSupported, "operation not supported");
  }
}

}  // namespace tarnwick::ippserver
