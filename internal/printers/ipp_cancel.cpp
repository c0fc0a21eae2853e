// The cancels of a printer's job: of a job by its id, of the job we kept
// once it shows it is ours, and of the job of a send still going out.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/printers/busy.h"
#include "internal/printers/ipp_transport.h"
#include "internal/printers/job_identity.h"

namespace tarnwick::printers {

using ippwire::Attribute;
using ippwire::Message;
using ippwire::Value;

base::Status IPPClient::Cancel(const base::Context& ctx, const std::string& uri, int64_t id) {
  return cancelJob(ctx, uri, id, nullptr);
}

base::Status IPPClient::cancelJob(const base::Context& ctx, const std::string& uri, int64_t id,
                                  CancelAnswer* said) {
  if (id <= 0 || id > INT32_MAX) return base::Ok();
  TW_ASSIGN_OR_RETURN(
      Message req,
      newRequest(user(), ippwire::kCancelJob, uri,
                 {Attribute{"job-id", {Value{ippwire::kInteger, static_cast<int32_t>(id)}}}}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->exchange(ctx, uri, Document{}, req));
  if (answer.Code < 0x0400) {
    if (said) *said = CancelAnswer::kTaken;
    return base::Ok();
  }
  // Not found or gone: the printer holds nothing of it any more.
  if (answer.Code == kStatusNotFound || answer.Code == kStatusGone) {
    if (said) *said = CancelAnswer::kGone;
    return base::Ok();
  }
  const base::Error refused = statusError(uri, answer.Code, "");
  if (answer.Code != kStatusNotPossible) return base::Fail(refused);
  // Refused as past cancelling: one that ended without printing is gone
  // all the same.
  TW_ASSIGN_OR_RETURN(PrinterJob now, AskJob(ctx, uri, id));
  if (now.Status < 0x0400 && (now.State == kJobCanceled || now.State == kJobAborted))
    return base::Ok();
  const bool completed = now.Status < 0x0400 && now.State == kJobCompleted;
  std::vector<base::Error> why = {ErrPastCancelling};
  if (completed) why.push_back(ErrPrintedBeforeCancel);
  return base::Fail(base::WrapErrors(
      fmt::format("ipp {}: job {} is past cancelling ({}): {}", uri, id,
                  now.Status < 0x0400 && now.State ? jobStateName(now.State) : "state unknown",
                  refused.Text()),
      why));
}

base::Status IPPClient::Cancel(const base::Context& ctx, const std::string& uri,
                               const KeptJob& kept) {
  if (kept.ID <= 0 || kept.ID > INT32_MAX) return base::Ok();
  // A job that had all or part of our document and that the printer no
  // longer knows may have printed and been purged at once: that is no
  // cancel. One that never had a byte of it (a cut mark) is simply gone.
  auto gone = [&]() -> base::Status {
    if (cutMark(kept.Mark)) return base::Ok();
    return base::Fail(base::WrapErrors(
        fmt::format("ipp {}: the printer no longer knows job {}; it may have printed before the "
                    "cancel reached it",
                    uri, kept.ID),
        {ErrPastCancelling}));
  };
  TW_ASSIGN_OR_RETURN(PrinterJob now, AskJob(ctx, uri, kept.ID));
  if (now.Status == kStatusNotFound || now.Status == kStatusGone) return gone();
  // Another's job under our old id: ours is gone, and theirs is not ours
  // to cancel.
  if (now.Status < 0x0400 && !ourJob(JobMark::Parse(kept.Mark), jobName(kept.Title), now))
    return base::Ok();
  CancelAnswer said = CancelAnswer::kNone;
  TW_RETURN_IF_ERROR(cancelJob(ctx, uri, kept.ID, &said));
  if (said == CancelAnswer::kGone) return gone();
  if (said == CancelAnswer::kTaken && kept.CancelTook) kept.CancelTook();
  return base::Ok();
}

base::Status IPPClient::CancelUnnamed(const base::Context& ctx, const std::string& uri,
                                      const KeptJob& kept) {
  TW_ASSIGN_OR_RETURN(Message req,
                      newRequest(user(), ippwire::kGetJobs, uri,
                                 {strAttr("which-jobs", ippwire::kKeyword, {"not-completed"}),
                                  Attribute{"my-jobs", {Value{ippwire::kBoolean, true}}},
                                  strAttr("requested-attributes", ippwire::kKeyword,
                                          {"job-id", "job-name", "job-state", "time-at-creation",
                                           "job-originating-user-name"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->exchange(ctx, uri, Document{}, req));
  const base::Error none =
      base::WrapErrors(fmt::format("ipp {}: no job of ours being sent is listed there", uri),
                       {ErrNotFoundAtPrinter});
  // A printer that cannot list its jobs has none to be found.
  if (answer.Code >= 0x0400 && !busyStatus(answer.Code)) return base::Fail(none);
  TW_ASSIGN_OR_RETURN(answer, Impl::ok(uri, std::move(answer)));
  // Made since the send began by the printer's up-time: the time since is
  // read once the printer has answered, so rounded up it covers the
  // printer's whole-second clock.
  std::optional<int64_t> madeFrom;
  if (kept.SentSteady) {
    if (auto up = UpTime(ctx, uri); up && *up) {
      const auto sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - *kept.SentSteady)
                               .count();
      madeFrom = **up - (sinceMs + 999) / 1000;
    }
  }
  const OurSend send{jobName(kept.Title), user(), kept.Others};
  const std::optional<int64_t> found = unnamedJob(listedJobs(answer), send, madeFrom);
  if (!found) return base::Fail(none);
  CancelAnswer said = CancelAnswer::kNone;
  TW_RETURN_IF_ERROR(cancelJob(ctx, uri, *found, &said));
  if (said == CancelAnswer::kTaken && kept.CancelTook) kept.CancelTook();
  return base::Ok();
}

base::Result<Resumed> IPPClient::TakeBackCut(const base::Context& ctx, const std::string& uri,
                                             const KeptJob& kept) {
  auto cancelled = Cancel(ctx, uri, kept);
  if (cancelled || base::Is(cancelled.error(), ErrPastCancelling)) return Resumed::kSendAgain;
  // A printer silent for as long as a follow waits is given up on: the
  // document goes again, and a printer still away fails that send.
  if (!ctx.Done() && kept.SilentSince && limits_.followSilence.count() > 0 &&
      std::chrono::steady_clock::now() - *kept.SilentSince >= limits_.followSilence)
    return Resumed::kSendAgain;
  return base::Fail(cancelled.error());
}

}  // namespace tarnwick::printers
