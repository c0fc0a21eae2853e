// What every operation of the print service shares: the addresses it
// writes, the printer's identity and load, the answer skeleton and the
// request checks with the dispatch.
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <limits>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/ippserver/service_internal.h"

namespace tarnwick::ippserver {

namespace {

using ippwire::Attribute;
using ippwire::Message;
using ippwire::Value;

std::string hostPort(const Deps& d) {
  std::string port = std::to_string(d.Port);
  if (d.Host.find(':') != std::string::npos) return "[" + d.Host + "]:" + port;
  return d.Host + ":" + port;
}

using UUID = std::array<uint8_t, 16>;

// The standard DNS namespace of name-based UUIDs.
constexpr UUID kNamespaceDNS = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The forms a UUID is commonly written in: 8-4-4-4-12 hex digits, the same
// in braces or after "urn:uuid:", or 32 hex digits alone.
std::optional<UUID> parseUUID(std::string_view s) {
  if (s.size() == 45 && base::EqualFold(s.substr(0, 9), "urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); i++) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  UUID u{};
  for (size_t i = 0; i < 16; i++) {
    int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

// RFC 4122 version 5: SHA-1 of the namespace and the name.
UUID uuidV5(const UUID& ns, std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ns.data(), ns.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, sum.data(), &n) == 1;
  EVP_MD_CTX_free(ctx);
  UUID u{};
  if (ok) std::memcpy(u.data(), sum.data(), u.size());
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

std::string formatUUID(const UUID& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < u.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 0x0f]);
  }
  return out;
}

Attribute textAttr(std::string name, uint8_t tag, std::string text) {
  return Attribute{std::move(name), {Value{tag, std::move(text)}}};
}

int32_t clamp32(size_t n) {
  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(n > kMax ? kMax : n);
}

}  // namespace

namespace {

class queueSubmitter final : public Submitter {
 public:
  explicit queueSubmitter(queue::Queue& q) : q_(q) {}
  base::Result<int64_t> SubmitIPP(const base::Context& ctx, model::Job job,
                                  base::io::Reader& doc) override {
    return q_.SubmitIPP(ctx, std::move(job), doc);
  }

 private:
  queue::Queue& q_;
};

}  // namespace

std::unique_ptr<Submitter> QueueSubmitter(queue::Queue& q) {
  return std::make_unique<queueSubmitter>(q);
}

std::string printerURI(const Deps& d, std::string_view key, std::string_view slug) {
  return "ipps://" + hostPort(d) + "/p/" + std::string(key) + "/" + std::string(slug);
}

std::string infoURL(const Deps& d, std::string_view key, std::string_view slug) {
  return "https://" + hostPort(d) + "/p/" + std::string(key) + "/" + std::string(slug);
}

std::string printerUUID(const server& s, std::string_view slug) {
  return printerUUID(s, s.d.St->GetSetting("server_id"), slug);
}

std::string printerUUID(const server& s, const base::Result<std::string>& serverID,
                        std::string_view slug) {
  std::optional<UUID> ns;
  base::Error readErr;
  if (serverID) {
    ns = parseUUID(*serverID);
  } else {
    readErr = serverID.error();
  }
  if (!ns) {
    if (!s.noServerID.exchange(true)) {
      base::log::Warn("ipp: no valid server_id setting; printer-uuid derived from the host name",
                      {{"err", readErr ? readErr.Text() : std::string()}});
    }
    ns = uuidV5(kNamespaceDNS, s.d.Host);
  }
  return "urn:uuid:" + formatUUID(uuidV5(*ns, slug));
}

Load load(const server& s, int64_t printerID) {
  // Kept while the store has written nothing: every change of a job's state
  // goes through it. The stamp is taken before the count, so that a write
  // racing the count moves it past what is kept.
  base::Result<int64_t> stamp = s.d.St->LocalChanges();
  if (stamp) {
    std::lock_guard<std::mutex> lock(s.loadMu);
    if (auto it = s.loads.find(printerID); it != s.loads.end() && it->second.first == *stamp)
      return it->second.second;
  }
  Load l = countLoad(s, printerID);
  if (stamp && !l.err) {
    std::lock_guard<std::mutex> lock(s.loadMu);
    if (s.loads.size() >= 1024) s.loads.clear();
    s.loads[printerID] = {*stamp, l};
  }
  return l;
}

Load countLoad(const server& s, int64_t printerID) {
  Load l;
  auto n = s.d.St->CountJobs(printerID);
  if (!n) {
    l.err = n.error();
    return l;
  }
  if (n->Printing > 0) l.state = 4;
  l.queued = clamp32(static_cast<size_t>(n->Printing + n->Pending));
  return l;
}

Message reply(const request& r, uint16_t status, std::string_view msg) {
  Message m;
  uint8_t major = r.msg.Version[0];
  m.Version = (major == 1 || major == 2) ? r.msg.Version : std::array<uint8_t, 2>{1, 1};
  m.Code = status;
  m.RequestID = r.msg.RequestID;
  ippwire::Group g{ippwire::kOperationAttributes, {}};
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

std::string opString(const request& r, std::string_view name) {
  const Attribute* a = opAttr(r, name);
  if (a == nullptr || a->Values.empty()) return {};
  const auto& v = a->Values.front().V;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* ls = std::get_if<ippwire::LangString>(&v)) return ls->Text;
  return {};
}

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
  if (m.Groups.empty() || m.Groups[0].Tag != ippwire::kOperationAttributes ||
      m.Groups[0].Attrs.size() < 2 || m.Groups[0].Attrs[0].Name != "attributes-charset" ||
      m.Groups[0].Attrs[1].Name != "attributes-natural-language")
    return reply(r, ippwire::kClientErrorBadRequest,
                 "attributes-charset and attributes-natural-language must come first");
  std::string charset = base::ToLower(opString(r, "attributes-charset"));
  if (charset != "utf-8" && charset != "us-ascii")
    return reply(r, ippwire::kClientErrorCharsetNotSupported, "only utf-8 is supported");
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
    case ippwire::kIdentifyPrinter:
      return reply(r, ippwire::kSuccessfulOk);
    default:
      return reply(r, ippwire::kServerErrorOperationNotSupported, "operation not supported");
  }
}

}  // namespace tarnwick::ippserver
