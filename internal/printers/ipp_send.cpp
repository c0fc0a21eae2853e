// The send of a document: Print-Job, or Create-Job then Send-Document for
// one made as it is sent; what the printer's job is kept by at each step,
// and the take-back of a job that never had all of its document.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/printers/busy.h"
#include "internal/printers/ipp_transport.h"

namespace tarnwick::printers {

using ippwire::Attribute;
using ippwire::Message;
using ippwire::Value;

namespace {

// A file shorter than this goes as it is: the saving would not pay for the
// question whether the printer takes compressed documents.
constexpr int64_t kCompressFrom = 64 << 10;
constexpr std::string_view kDefaultJobName = "Tarnwick job";
constexpr size_t kMaxJobName = 255;
// How long the Cancel-Job of a job whose document was cut as it went out
// may take once the send's own context has ended (a stop): short, so that
// a stop stays within its bound; a printer that did not take it has its
// job cancelled at the next start.
constexpr base::Duration kCutCancelLimit = std::chrono::seconds(3);

// Whether the document is worth compressing on the wire: any that is made
// as it is sent (drawn pages), and a file of some size in a format that is
// not compressed already.
bool worthCompressing(const Doc& doc, int64_t size) {
  if (doc.Produce) return true;
  if (size < kCompressFrom) return false;
  return !base::EqualFold(doc.Format, "image/jpeg") && !base::EqualFold(doc.Format, "image/png");
}

std::string formatOf(const Doc& doc) {
  return doc.Format.empty() ? "application/octet-stream" : doc.Format;
}

// The request of op for doc: its job name, extra, and its job template
// attributes.
base::Result<Message> jobRequest(uint16_t op, std::string_view uri, const Doc& doc,
                                 std::vector<Attribute> extra, std::string_view user) {
  extra.insert(extra.begin(), strAttr("job-name", ippwire::kName, {jobName(doc.Title)}));
  TW_ASSIGN_OR_RETURN(Message m, newRequest(user, op, uri, std::move(extra)));
  ippwire::Group job;
  job.Tag = ippwire::kJobAttributes;
  if (doc.Copies > 1) {
    job.Attrs.push_back(
        Attribute{"copies", {Value{ippwire::kInteger, static_cast<int32_t>(doc.Copies)}}});
  }
  if (!doc.Media.empty()) job.Attrs.push_back(strAttr("media", ippwire::kKeyword, {doc.Media}));
  if (!doc.Sides.empty()) job.Attrs.push_back(strAttr("sides", ippwire::kKeyword, {doc.Sides}));
  if (!doc.ColorMode.empty())
    job.Attrs.push_back(strAttr("print-color-mode", ippwire::kKeyword, {doc.ColorMode}));
  if (!job.Attrs.empty()) m.Groups.push_back(std::move(job));
  return m;
}

}  // namespace

base::Status IPPClient::Print(const base::Context& ctx, const std::string& uri, const Doc& doc) {
  base::io::File file;
  int64_t size = 0;
  if (!doc.Produce) {
    TW_ASSIGN_OR_RETURN(file, base::io::File::OpenRead(doc.Path));
    TW_ASSIGN_OR_RETURN(size, file.Size());
  }
  const base::Duration askLimit = limits_.stall.count() > 0
                                      ? std::min(limits_.stall, kCompressionAskLimit)
                                      : kCompressionAskLimit;
  const Offers offers =
      worthCompressing(doc, size) || doc.Produce ? impl_->offers(ctx, uri, askLimit) : Offers{};
  const bool gzip = worthCompressing(doc, size) && offers.gzip;
  // A document drawn as it is sent goes to a job the printer has named
  // before its first byte: a cancel can then reach the printer's job at
  // once, and a start after a crash finds it.
  if (doc.Produce && offers.createJob) {
    if (auto sent = createAndSend(ctx, uri, doc, gzip)) return std::move(*sent);
    if (ctx.Done()) return base::Fail(ctx.Err());
  }
  // The clocks as the send begins: the job an unanswered send made was
  // made after them.
  JobMark start;
  const HostClock host = hostClock();
  start.HostBoot = host.BootID;
  start.HostSinceMs = host.SinceBootMs;
  start.WallAt = base::ToUnix(base::Now());
  const auto began = std::chrono::steady_clock::now();
  // Before the first byte, the job is kept as one to look for in the
  // printer's list: a crash while the document goes out or while the
  // printer holds its answer must not send it again at the next start.
  if (doc.Sending) doc.Sending(underwayMarkText(start, user()));
  auto unanswered = [&](const base::Error& err) {
    // Kept as a job whose id is not known, so that no attempt sends the
    // document again before the printer's job list has been looked at:
    // the mark first, so that it goes with the id in one write.
    if (base::Is(err, ErrUnanswered)) {
      const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - began)
                               .count();
      if (doc.Identified)
        doc.Identified(unansweredMarkText(start, took, base::Is(err, errSentPart), user()));
      if (doc.Accepted) (void)doc.Accepted(kUnansweredJob);
    } else if (doc.Sending && doc.Accepted) {
      // Nothing of the document went out: nothing to look for.
      (void)doc.Accepted(0);
    }
    return base::Fail(err);
  };
  base::Error cut;
  auto sent = impl_->printJob(ctx, uri, doc, file.fd(), size, gzip, cut);
  if (!sent) return unanswered(sent.error());
  if (gzip &&
      (sent->Code == kStatusCompressionNotSupported || sent->Code == kStatusCompressionError)) {
    // It says it takes gzip and then cannot: once more as it is.
    impl_->refuseGzip(uri);
    sent = impl_->printJob(ctx, uri, doc, file.fd(), size, false, cut);
    if (!sent) return unanswered(sent.error());
  }
  auto taken = Impl::ok(uri, std::move(*sent));
  // Refused: the printer made no job of it.
  if (!taken) return unanswered(taken.error());
  const Message& answer = *taken;
  const int32_t id = intValue(answer, ippwire::kJobAttributes, "job-id");
  // A job the printer named goes with its id; one it did not name is not
  // to be looked for.
  if (id <= 0 && doc.Sending && doc.Accepted) (void)doc.Accepted(0);
  if (cut) return withdrawCut(ctx, uri, doc, id, cut);
  // Without a job-id there is nothing to follow: the printer took it.
  if (id <= 0) return base::Ok();
  const auto sentSteady = std::chrono::steady_clock::now();
  if (doc.Accepted) (void)doc.Accepted(id);
  if (!doc.Follow && !doc.Identified) return base::Ok();
  const std::string mark = markOf(ctx, uri, id).Text();
  if (doc.Identified && !mark.empty()) doc.Identified(mark);
  return followTaken(ctx, uri, doc, id, mark, sentSteady);
}

std::optional<base::Status> IPPClient::createAndSend(const base::Context& ctx,
                                                     const std::string& uri, const Doc& doc,
                                                     bool gzip) {
  auto created = [&]() -> base::Result<Message> {
    TW_ASSIGN_OR_RETURN(Message req, createRequest(uri, doc, user()));
    return impl_->exchange(ctx, uri, Document{}, req);
  }();
  if (!created) return base::Fail(created.error());
  // It lists the operation and then refuses it: Print-Job it is.
  if (created->Code == kStatusOperationNotSupported) {
    impl_->refuseCreateJob(uri);
    return std::nullopt;
  }
  auto answer = Impl::ok(uri, std::move(*created));
  if (!answer) return base::Fail(answer.error());
  const int32_t id = intValue(*answer, ippwire::kJobAttributes, "job-id");
  if (id <= 0) {
    impl_->refuseCreateJob(uri);
    return std::nullopt;
  }
  const auto sentSteady = std::chrono::steady_clock::now();
  // Kept before anything else, marked cut until the first byte of the
  // document goes: a start in between takes the empty job back and sends
  // the document afresh, where after that byte it follows the job (it
  // may print what it got).
  // The cut goes with the id, in the same write.
  if (doc.Identified) doc.Identified(kCutMark);
  if (doc.Named) (void)doc.Named(id);
  const JobMark mark = markOf(ctx, uri, id);
  const std::string followed = mark.Text();
  if (doc.Identified) doc.Identified(cutMarkText(mark));
  // From the last byte on, the job holds the whole document and is kept as
  // one to follow: a crash while the printer holds its answer leaves a job
  // that the next start follows to its end, rather than one still being
  // sent, which it would cancel or take for printed in part. A send made
  // again (gzip refused) is marked sending again at its first byte.
  bool sending = false;
  bool whole = false;
  BodyHooks hooks;
  hooks.firstByte = [&] {
    if (sending && !whole) return;
    sending = true;
    whole = false;
    if (doc.Identified) doc.Identified(sendingMarkText(mark));
  };
  hooks.lastByte = [&] {
    whole = true;
    if (doc.Identified) doc.Identified(followed);
  };
  base::Error cut;
  bool madeBadly = false;
  auto sent = impl_->sendDocument(ctx, uri, doc, id, gzip, cut, hooks, madeBadly);
  if (sent && gzip &&
      (sent->Code == kStatusCompressionNotSupported || sent->Code == kStatusCompressionError)) {
    impl_->refuseGzip(uri);
    sent = impl_->sendDocument(ctx, uri, doc, id, false, cut, hooks, madeBadly);
  }
  // All of the document went out and the printer did not answer (slow to,
  // or the connection failed after the end): its job holds the whole
  // document and may print. It is followed by its id, never taken back.
  if (!sent && sending && !madeBadly && base::Is(sent.error(), ErrUnanswered) &&
      !base::Is(sent.error(), errSentPart)) {
    if (doc.Identified && !whole) doc.Identified(followed);
    if (doc.Accepted) (void)doc.Accepted(id);
    if (ctx.Done()) return base::Fail(sent.error());
    return followTaken(ctx, uri, doc, id, followed, sentSteady);
  }
  // Ended after the first byte and before the last (a stop, a cancel, a
  // printer that stopped reading or went away): the document may be at the
  // printer in part. The job is asked to stop, also at a stop of ours (the
  // cut alone leaves it to the printer what it makes of the part it has),
  // and stays kept as it is, followed by what the printer made of it, and
  // sent again only where it printed none of it. A cancel the printer took
  // already needs no second one.
  if (!sent && sending && !madeBadly) {
    const std::shared_ptr<CancelTaken> taken = CancelTakenOf(ctx);
    if (!taken || !taken->taken.load()) {
      auto [cctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kCutCancelLimit);
      (void)Cancel(cctx, uri, id);
      cancel();
    }
    return base::Fail(sent.error());
  }
  if (!sent) {
    bool takenBack = false;
    base::Status back = withdrawCut(ctx, uri, doc, id, sent.error(), &mark, &takenBack);
    // A document that could not be made fails as it would with Print-Job,
    // once the printer's job is gone.
    if (madeBadly && takenBack) return base::Fail(sent.error());
    return back;
  }
  if (const uint16_t code = sent->Code; code >= 0x0400) {
    auto refused = Impl::ok(uri, std::move(*sent));
    // Refused, the document printed nothing: with the empty job taken
    // back, Print-Job carries it, now and for the next hour. A busy
    // printer is asked again later.
    bool takenBack = false;
    base::Status back = withdrawCut(ctx, uri, doc, id, refused.error(), &mark, &takenBack);
    if (!takenBack || busyStatus(code) || ctx.Done()) return back;
    impl_->refuseCreateJob(uri);
    return std::nullopt;
  }
  if (cut) return withdrawCut(ctx, uri, doc, id, cut, &mark);
  // Now the job that holds the whole document.
  if (doc.Identified && !whole) doc.Identified(followed);
  if (doc.Accepted) (void)doc.Accepted(id);
  return followTaken(ctx, uri, doc, id, followed, sentSteady);
}

base::Status IPPClient::followTaken(const base::Context& ctx, const std::string& uri,
                                    const Doc& doc, int64_t id, const std::string& mark,
                                    base::MonoTime sentSteady) {
  if (!doc.Follow) return base::Ok();
  KeptJob kept{id, base::Now(), doc.Waiting, doc.Title, mark, sentSteady, std::nullopt};
  kept.Copies = std::max<int64_t>(doc.Copies, 1);
  kept.Marked = doc.Identified;
  TW_ASSIGN_OR_RETURN(Resumed got, Follow(ctx, uri, kept, false));
  if (got == Resumed::kSendAgain)
    return base::Fail(base::WrapErrors(
        fmt::format("ipp {}: the printer restarted and no longer knows job {}", uri, id),
        {ErrLostAtPrinter}));
  return base::Ok();
}

base::Status IPPClient::withdrawCut(const base::Context& ctx, const std::string& uri,
                                    const Doc& doc, int64_t id, const base::Error& cut,
                                    const JobMark* known, bool* takenBack) {
  const base::Error err =
      id > 0 ? base::Errorf("ipp {}: the printer took job {} without all of its document: {}", uri,
                            id, cut)
             : base::Errorf("ipp {}: the printer took the job without all of its document: {}", uri,
                            cut);
  // Without a job-id there is nothing to take back.
  if (id <= 0) return base::Fail(err);
  // Kept before anything else, so that the job at the printer is never
  // lost sight of: marked cut, a later start takes it back (ippBackend's
  // Resume) rather than follow it to a "completed" that printed part of
  // the document.
  // The cut goes with the id, in the same write (Doc::Identified).
  const auto sentSteady = std::chrono::steady_clock::now();
  // A job kept already (Create-Job) keeps its id and its mark.
  if (!known) {
    if (doc.Identified) doc.Identified(kCutMark);
    if (doc.Named) (void)doc.Named(id);
  }
  const JobMark mark = known ? *known : ctx.Done() ? JobMark{} : markOf(ctx, uri, id);
  const std::string text = cutMarkText(mark);
  if (doc.Identified) doc.Identified(text);
  if (ctx.Done()) return base::Fail(err);
  KeptJob kept{id, base::Now(), nullptr, doc.Title, text, sentSteady, std::nullopt};
  auto cancelled = Cancel(ctx, uri, kept);
  if (!cancelled && !base::Is(cancelled.error(), ErrPastCancelling)) {
    return base::Fail(base::WrapErrors(
        fmt::format("{}; it is taken back later: {}", err.Text(), cancelled.error().Text()),
        {err, cancelled.error()}));
  }
  // Taken back (or past it, printing the part it has): the whole document
  // is sent again by the next attempt.
  if (doc.Accepted) (void)doc.Accepted(0);
  if (takenBack) *takenBack = static_cast<bool>(cancelled);
  if (!cancelled)
    return base::Fail(base::WrapErrors(
        fmt::format("{}; it may print in part: {}", err.Text(), cancelled.error().Text()), {err}));
  return base::Fail(err);
}

JobMark IPPClient::markOf(const base::Context& ctx, const std::string& uri, int64_t id) {
  // Best effort: a printer that does not tell leaves the mark empty, and
  // the job is then told by its id alone.
  JobMark mark;
  if (auto job = AskJob(ctx, uri, id); job && job->Status < 0x0400) {
    mark.UUID = job->UUID;
    mark.Created = job->Created;
    mark.UpAtSend = job->UpTime;
  }
  if (!ctx.Done()) {
    if (auto clock = Clock(ctx, uri); clock) {
      if (!mark.UpAtSend) mark.UpAtSend = clock->UpTime;
      if (clock->UpTime && clock->Time) {
        mark.PrinterTime = clock->Time;
        mark.PrinterBoot = *clock->Time - *clock->UpTime;
      }
    }
  }
  // Taken once the printer has answered: the time since counts no more
  // than the printer's up-time has grown.
  const HostClock host = hostClock();
  mark.HostBoot = host.BootID;
  mark.HostSinceMs = host.SinceBootMs;
  mark.WallAt = base::ToUnix(base::Now());
  return mark;
}

std::string jobName(std::string_view title) {
  std::string_view name = title;
  if (name.size() > kMaxJobName) name = cutUTF8(name, kMaxJobName);
  return name.empty() ? std::string(kDefaultJobName) : std::string(name);
}

base::Result<Message> printRequest(std::string_view uri, const Doc& doc, std::string_view user) {
  return jobRequest(ippwire::kPrintJob, uri, doc,
                    {strAttr("document-format", ippwire::kMimeMediaType, {formatOf(doc)})}, user);
}

base::Result<Message> createRequest(std::string_view uri, const Doc& doc, std::string_view user) {
  return jobRequest(ippwire::kCreateJob, uri, doc, {}, user);
}

base::Result<Message> sendDocumentRequest(std::string_view uri, const Doc& doc, int64_t id,
                                          std::string_view user) {
  return newRequest(user, ippwire::kSendDocument, uri,
                    {Attribute{"job-id", {Value{ippwire::kInteger, static_cast<int32_t>(id)}}},
                     Attribute{"last-document", {Value{ippwire::kBoolean, true}}},
                     strAttr("document-format", ippwire::kMimeMediaType, {formatOf(doc)})});
}

std::string cutMarkText(const JobMark& mark) {
  const std::string rest = mark.Text();
  return rest.empty() ? std::string(kCutMark) : std::string(kCutMark) + ";" + rest;
}

bool cutMark(std::string_view text) {
  return text == kCutMark || text.starts_with(std::string(kCutMark) + ";");
}

std::string sendingMarkText(const JobMark& mark) {
  const std::string rest = mark.Text();
  return rest.empty() ? std::string(kSendingMark) : std::string(kSendingMark) + ";" + rest;
}

bool sendingMark(std::string_view text) {
  return text == kSendingMark || text.starts_with(std::string(kSendingMark) + ";");
}

}  // namespace tarnwick::printers
