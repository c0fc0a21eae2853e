// The operations that bring jobs in: Print-Job, Validate-Job, Create-Job
// and Send-Document, with the steps the job-management operations share
// (finding the job a request names, failing a job).
#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/convert/convert.h"
#include "internal/ippserver/attrs.h"
#include "internal/ippserver/job_attrs.h"
#include "internal/ippserver/service_internal.h"
#include "internal/store/store.h"

namespace tarnwick::ippserver {

namespace {

using ippwire::Attribute;
using ippwire::Message;
using ippwire::Value;

// A status with its message; status 0 is fine.
struct verdict {
  uint16_t status = 0;
  std::string message;
  explicit operator bool() const { return status != 0; }
};

verdict checkDocAttrs(const request& r) {
  if (opAttr(r, "compression") != nullptr && opString(r, "compression") != "none")
    return {ippwire::kClientErrorCompressionNotSupported, "only compression none is supported"};
  if (opAttr(r, "document-format") != nullptr) {
    if (!acceptedFormat(opString(r, "document-format")))
      return {ippwire::kClientErrorDocumentFormatNotSupported, "document format not supported"};
  }
  return {};
}

// Replays the bytes taken for sniffing, then reads on from the source.
class prefixReader final : public base::io::Reader {
 public:
  prefixReader(std::string head, base::io::Reader& rest) : head_(std::move(head)), rest_(rest) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return rest_.Read(buf);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  base::io::Reader& rest_;
};

// The document format: as declared, or, when undeclared or
// application/octet-stream, what the first 8 bytes show. Taking those bytes
// puts a replaying reader in front of the body.
verdict docFormat(request& r, std::string& format, std::unique_ptr<prefixReader>& replay) {
  if (verdict v = checkDocAttrs(r)) return v;
  format = opString(r, "document-format");
  if (!format.empty() && format != "application/octet-stream") return {};
  std::string head(8, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = r.body->Read(std::span<char>(head.data() + got, head.size() - got));
    // A short or failing document shows only what arrived; a failure comes
    // back when the queue reads on.
    if (!n || *n == 0) break;
    got += *n;
  }
  head.resize(got);
  std::string_view sniffed = convert::Sniff(head);
  replay = std::make_unique<prefixReader>(std::move(head), *r.body);
  r.body = replay.get();
  if (sniffed.empty())
    return {ippwire::kClientErrorDocumentFormatNotSupported, "unrecognised document format"};
  format = std::string(sniffed);
  return {};
}

const std::string* textOf(const Value& v) { return std::get_if<std::string>(&v.V); }

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The media that a media-col names: nullopt refuses; an empty name leaves
// the job's media as it is.
std::optional<std::string> mediaFromCol(const ippwire::Collection& col,
                                        const std::vector<model::Media>& media) {
  const Attribute* size = nullptr;
  for (const auto& m : col) {
    if (m.Name == "media-size" && !m.Values.empty()) {
      size = &m;
      break;
    }
  }
  if (size == nullptr) return std::string();
  const auto* dims = std::get_if<ippwire::Collection>(&size->Values.front().V);
  if (dims == nullptr) return std::nullopt;
  auto dim = [&](std::string_view name) -> int32_t {
    for (const auto& m : *dims) {
      if (m.Name != name) continue;
      if (m.Values.empty()) return 0;
      const auto* i = std::get_if<int32_t>(&m.Values.front().V);
      return i != nullptr && m.Values.front().Tag == ippwire::kInteger ? *i : 0;
    }
    return 0;
  };
  auto found = mediaBySize(media, dim("x-dimension"), dim("y-dimension"));
  if (!found) return std::nullopt;
  return found->Name;
}

verdict jobTemplate(const request& r, model::Job& job) {
  job.Copies = 1;
  std::vector<model::Media> media = mediaList(r.printer.Caps);
  const std::vector<std::string> sideList = sides(r.printer.Caps.Duplex);
  const std::vector<std::string> modes = colorModes(r.printer.Caps.Color);
  for (const auto& g : r.msg.Groups) {
    if (g.Tag != ippwire::kJobAttributes) continue;
    for (const auto& a : g.Attrs) {
      const std::string& n = a.Name;
      bool known = n == "media" || n == "sides" || n == "copies" || n == "media-col" ||
                   n == "page-ranges" || n == "print-color-mode";
      if (!known) continue;
      verdict refuse{ippwire::kClientErrorAttributesOrValuesNotSupported,
                     "unsupported value for " + n};
      if (a.Values.empty()) return refuse;
      const Value& v = a.Values.front();
      if (n == "media") {
        const std::string* s = textOf(v);
        if (s == nullptr || std::none_of(media.begin(), media.end(),
                                         [&](const model::Media& m) { return m.Name == *s; }))
          return refuse;
        job.Media = *s;
      } else if (n == "sides") {
        const std::string* s = textOf(v);
        if (s == nullptr || !contains(sideList, *s)) return refuse;
        job.Sides = *s;
      } else if (n == "copies") {
        const auto* i = std::get_if<int32_t>(&v.V);
        if (i == nullptr || v.Tag != ippwire::kInteger || *i < 1 || *i > 99) return refuse;
        job.Copies = *i;
      } else if (n == "media-col") {
        const auto* col = std::get_if<ippwire::Collection>(&v.V);
        if (col == nullptr) continue;  // not a collection at all: nothing to go by
        auto name = mediaFromCol(*col, media);
        if (!name) return refuse;
        if (job.Media.empty() && !name->empty()) job.Media = *name;
      } else if (n == "page-ranges") {
        auto text = pageRanges(a.Values);
        if (!text) return refuse;
        job.PageRanges = *text;
      } else {  // print-color-mode
        const std::string* s = textOf(v);
        if (s == nullptr || !contains(modes, *s)) return refuse;
        job.ColorMode = *s;
      }
    }
  }
  return {};
}

std::string jobName(const request& r) {
  std::string name = opString(r, "job-name");
  if (name.empty()) name = opString(r, "document-name");
  if (name.empty()) name = "Untitled";
  return cut(name, 255);
}

std::string userName(const request& r) {
  std::string name = cleanUserName(opString(r, "requesting-user-name"));
  if (name.empty()) name = cleanUserName(opString(r, "job-originating-user-name"));
  return name;
}

void noteUser(request& r, model::Job& job) {
  job.UserName = userName(r);
  if (!model::IsGenericName(job.UserName) && job.UserName != r.device.ReportedName) {
    auto changed = r.s->d.St->SetDeviceReportedName(r.device.ID, job.UserName);
    if (!changed) {
      base::log::Error("ipp: store reported name",
                       {{"device", r.device.ID}, {"err", changed.error()}});
    } else if (*changed) {
      base::log::Info("ipp: device reported name",
                      {{"device", r.device.ID}, {"name", job.UserName}});
      r.device.ReportedName = job.UserName;
    }
  }
  if (!r.device.Name.empty()) {
    job.DeviceLabel = r.device.Name;
  } else if (!model::IsGenericName(r.device.ReportedName)) {
    job.DeviceLabel = r.device.ReportedName;
  }
}

// Hands the document to the queue; on failure the answer to give.
Step<int64_t> submit(request& r, const model::Job& job) {
  limitedBody doc(*r.body, r.s->d.MaxBytes);
  auto id = r.s->d.Q->SubmitIPP(r.ctx, job, doc);
  if (id) return *id;
  if (base::Is(id.error(), ErrTooLarge))
    return std::unexpected(
        reply(r, ippwire::kClientErrorRequestEntityTooLarge, "document exceeds the size limit"));
  // A device over its share of the spool, and a full disk, free again:
  // the client is told to send the document later (a Send-Document's job
  // then waits for it again). A client repeats these at will, so they are
  // logged a line a minute each.
  const base::log::Attrs attrs = {
      {"printer", r.printer.Slug}, {"device", r.device.ID}, {"job", job.ID}, {"err", id.error()}};
  if (base::Is(id.error(), ErrOverShare)) {
    r.s->overShareLog.Warn("ipp: submit job: device over its spool share", attrs);
    return std::unexpected(reply(r, ippwire::kServerErrorBusy,
                                 "this device's jobs waiting to print fill its share of the "
                                 "server's disk; try again once they have printed"));
  }
  if (base::Is(id.error(), base::ErrNoSpace)) {
    r.s->diskFullLog.Warn("ipp: submit job: disk full", attrs);
    return std::unexpected(
        reply(r, ippwire::kServerErrorBusy, "the server's disk is full; try again later"));
  }
  if (base::Is(id.error(), ErrUploadCut)) {
    // The client's own doing: it may repeat it at will, so a line a
    // minute with the count left out.
    r.s->cutLog.Warn("ipp: submit job: upload cut", {{"printer", r.printer.Slug},
                                                     {"device", r.device.ID},
                                                     {"job", job.ID},
                                                     {"err", id.error()}});
    return std::unexpected(
        reply(r, ippwire::kClientErrorBadRequest, "the document did not arrive whole"));
  }
  return std::unexpected(internal(r, "submit job", id.error()));
}

Message jobReply(const request& r, int64_t id, std::string_view reason) {
  Message m = reply(r, ippwire::kSuccessfulOk);
  addGroup(m, ippwire::kJobAttributes,
           {intA("job-id", {static_cast<int32_t>(id)}),
            strA("job-uri", ippwire::kUri, {jobURI(r.printerURI, id)}), enumA("job-state", {3}),
            kwA("job-state-reasons", {std::string(reason)})});
  return m;
}

model::Job newJob(const request& r) {
  model::Job job;
  job.Source = std::string(model::kSourceIPP);
  job.DeviceID = r.device.ID;
  job.PrinterID = r.printer.ID;
  job.Title = jobName(r);
  return job;
}

// A decimal number as Go's ParseInt reads it: an optional sign and digits,
// nothing else, within 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<size_t> limitedBody::Read(std::span<char> buf) {
  if (n_ > max_) return base::Fail(ErrTooLarge);
  // One byte past the limit is enough to know that the document is too
  // large, so no read asks for more.
  auto room = static_cast<uint64_t>(max_ + 1 - n_);
  if (room < buf.size()) buf = buf.first(static_cast<size_t>(room));
  auto n = r_.Read(buf);
  if (!n) {
    if (base::Is(n.error(), base::ErrEOF)) return n;
    return base::Failf("{}: {}", ErrUploadCut, n.error());
  }
  n_ += static_cast<int64_t>(*n);
  if (n_ > max_) return base::Fail(ErrTooLarge);
  return n;
}

std::optional<std::string> pageRanges(const std::vector<Value>& values) {
  std::string out;
  int32_t prevHi = 0;
  for (const auto& v : values) {
    const auto* rg = std::get_if<ippwire::Range>(&v.V);
    if (rg == nullptr || rg->Lo < 1 || rg->Hi < rg->Lo || rg->Lo <= prevHi) return std::nullopt;
    prevHi = rg->Hi;
    if (!out.empty()) out += ',';
    out += std::to_string(rg->Lo);
    if (rg->Hi != rg->Lo) out += "-" + std::to_string(rg->Hi);
  }
  return out;
}

namespace {

// Unicode general category Cf (format characters).
bool isFormatRune(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kCf[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (auto [lo, hi] : kCf)
    if (c >= lo && c <= hi) return true;
  return false;
}

}  // namespace

std::string cleanUserName(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    std::string_view bytes = s.substr(0, r.len);
    s.remove_prefix(r.len);
    if (r.r == 0xFFFD && r.len == 1) continue;  // not UTF-8
    if (r.r <= 0x1F || (r.r >= 0x7F && r.r <= 0x9F) || isFormatRune(r.r)) continue;
    out.append(bytes);
  }
  std::string trimmed(base::TrimSpace(out));
  return std::string(base::TrimSpace(cut(trimmed, 127)));
}

Step<model::Job> targetJob(request& r) {
  int64_t id = 0;
  const Attribute* jid = opAttr(r, "job-id");
  if (jid != nullptr && !jid->Values.empty()) {
    const auto* i = std::get_if<int32_t>(&jid->Values.front().V);
    id = i != nullptr ? *i : 0;
  } else if (opAttr(r, "job-uri") != nullptr) {
    std::string uri = opString(r, "job-uri");
    size_t slash = uri.rfind('/');
    std::string_view tail = slash == std::string::npos ? std::string_view(uri)
                                                       : std::string_view(uri).substr(slash + 1);
    id = parseDecimal(tail).value_or(0);
  } else {
    return std::unexpected(reply(r, ippwire::kClientErrorBadRequest, "job-id is required"));
  }
  if (id <= 0) return std::unexpected(reply(r, ippwire::kClientErrorNotFound, "job not found"));
  auto job = r.s->d.St->JobByID(id);
  if (!job) {
    if (base::Is(job.error(), store::ErrNotFound))
      return std::unexpected(reply(r, ippwire::kClientErrorNotFound, "job not found"));
    return std::unexpected(internal(r, "load job", job.error()));
  }
  if (job->DeviceID != r.device.ID || job->PrinterID != r.printer.ID ||
      job->Source != model::kSourceIPP)
    return std::unexpected(reply(r, ippwire::kClientErrorNotFound, "job not found"));
  return std::move(*job);
}

base::Result<bool> fail(const server& s, int64_t id, const std::vector<std::string_view>& from,
                        std::string_view text) {
  auto job = s.d.St->JobByID(id);
  if (!job) {
    if (base::Is(job.error(), store::ErrNotFound)) return false;
    return base::Fail(job.error());
  }
  // One write of the outcome alone: a printing job's worker may record the
  // printer's job id at the same moment, and that must stay for the copy
  // to be taken back.
  TW_ASSIGN_OR_RETURN(bool changed, s.d.St->FailJobIf(id, from, text, base::Now()));
  if (!changed) return false;
  if (!job->SpoolPath.empty()) {
    std::error_code ec;
    std::filesystem::remove(job->SpoolPath, ec);  // a leftover goes at the next start's sweep
  }
  return true;
}

Message printJob(request& r) {
  std::string format;
  std::unique_ptr<prefixReader> replay;
  if (verdict v = docFormat(r, format, replay)) return reply(r, v.status, v.message);
  model::Job job = newJob(r);
  job.Format = format;
  if (verdict v = jobTemplate(r, job)) return reply(r, v.status, v.message);
  noteUser(r, job);
  job.ID = 0;
  auto id = submit(r, job);
  if (!id) return std::move(id).error();
  return jobReply(r, *id, "none");
}

Message validateJob(request& r) {
  if (verdict v = checkDocAttrs(r)) return reply(r, v.status, v.message);
  model::Job scratch;
  if (verdict v = jobTemplate(r, scratch)) return reply(r, v.status, v.message);
  return reply(r, ippwire::kSuccessfulOk);
}

Message createJob(request& r) {
  if (verdict v = checkDocAttrs(r)) return reply(r, v.status, v.message);
  model::Job job = newJob(r);
  job.State = std::string(model::kStateCreated);
  if (verdict v = jobTemplate(r, job)) return reply(r, v.status, v.message);
  noteUser(r, job);
  auto id = r.s->d.Q->CreateIPP(job);
  if (id) return jobReply(r, *id, "job-incoming");
  // A flood of Create-Jobs meets each of these many times over: each is
  // logged a line a minute, with the count left out.
  const base::log::Attrs attrs = {
      {"printer", r.printer.Slug}, {"device", r.device.ID}, {"err", id.error()}};
  if (base::Is(id.error(), ErrOverShare)) {
    r.s->overShareLog.Warn("ipp: create job: device over its spool share", attrs);
    return reply(r, ippwire::kServerErrorBusy,
                 "this device's jobs waiting to print fill its share of the server's disk; try "
                 "again once they have printed");
  }
  if (base::Is(id.error(), base::ErrNoSpace)) {
    r.s->diskFullLog.Warn("ipp: create job: disk full", attrs);
    return reply(r, ippwire::kServerErrorBusy, "the server's disk is full; try again later");
  }
  r.s->createLog.Log(base::log::Level::kError, "ipp: create job", attrs);
  return reply(r, ippwire::kServerErrorInternalError, "internal error");
}

namespace {

// The refusal of a Send-Document for a job that no longer waits for its
// document. One ended for waiting too long (its document did not come in
// time, as across a long stop) is told so, not taken for one that has its
// document.
Message alreadyClaimed(request& r, int64_t id) {
  auto now = r.s->d.St->JobByID(id);
  if (now && now->State == model::kStateFailed && now->Error == model::kErrNoDocument)
    return reply(r, ippwire::kClientErrorNotPossible,
                 "job was ended for waiting too long for its document; send it again as a new "
                 "job");
  return reply(r, ippwire::kClientErrorNotPossible, "job already has its document");
}

}  // namespace

Message sendDocument(request& r) {
  auto job = targetJob(r);
  if (!job) return std::move(job).error();
  const Attribute* last = opAttr(r, "last-document");
  if (last == nullptr || last->Values.empty())
    return reply(r, ippwire::kClientErrorBadRequest, "last-document is required");
  const auto* b = std::get_if<bool>(&last->Values.front().V);
  if (b == nullptr || !*b)
    return reply(r, ippwire::kServerErrorMultipleDocumentJobsNotSupported,
                 "only one document per job is supported");
  std::string format;
  std::unique_ptr<prefixReader> replay;
  if (verdict v = docFormat(r, format, replay)) return reply(r, v.status, v.message);
  auto claimed = r.s->d.St->SetJobState(job->ID, {model::kStateCreated}, model::kStateReceiving);
  if (!claimed && base::Is(claimed.error(), base::ErrNoSpace)) {
    // The job still waits for its document: the client sends it later.
    r.s->diskFullLog.Warn("ipp: claim job: disk full", {{"printer", r.printer.Slug},
                                                        {"device", r.device.ID},
                                                        {"job", job->ID},
                                                        {"err", claimed.error()}});
    return reply(r, ippwire::kServerErrorBusy, "the server's disk is full; try again later");
  }
  if (!claimed) return internal(r, "claim job", claimed.error());
  if (!*claimed) return alreadyClaimed(r, job->ID);
  job->State = std::string(model::kStateReceiving);
  job->Format = format;
  auto id = submit(r, *job);
  if (id) return jobReply(r, *id, "none");
  // Told to come back: the job waits for its document again, so that the
  // next Send-Document finds it; failed when even that cannot be written.
  if (id.error().Code == ippwire::kServerErrorBusy) {
    auto back = r.s->d.St->SetJobState(job->ID, {model::kStateReceiving}, model::kStateCreated);
    if (back && *back) return std::move(id).error();
    id = std::unexpected(
        internal(r, "put job back", back ? base::NewError("job moved on") : back.error()));
  }
  auto failed = fail(*r.s, job->ID, {model::kStateReceiving}, "document not accepted");
  if (!failed) base::log::Error("ipp: fail job", {{"job", job->ID}, {"err", failed.error()}});
  return std::move(id).error();
}

}  // namespace tarnwick::ippserver
