// A send whose document went out and that the printer never answered: the
// job it may have made is looked for in the printer's job list, by the name
// we sent and the time the send began, and followed there; it is never sent
// again by itself.
#include <algorithm>
#include <charconv>

#include "internal/base/text.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/job_identity.h"

namespace tarnwick::printers {

std::string unansweredMarkText(const JobMark& clocks, int64_t tookMs, bool part,
                               std::string_view user) {
  std::string out = std::string(kUnansweredMark) + ";took=" + std::to_string(tookMs);
  if (part) out += ";part=1";
  if (!user.empty() && user != kUser) out += ";user=" + std::string(user);
  const std::string rest = clocks.Text();
  return rest.empty() ? out : out + ";" + rest;
}

std::string underwayMarkText(const JobMark& clocks, std::string_view user) {
  std::string out(kUnansweredMark);
  if (!user.empty() && user != kUser) out += ";user=" + std::string(user);
  const std::string rest = clocks.Text();
  return rest.empty() ? out : out + ";" + rest;
}

bool unansweredMark(std::string_view text) {
  return text == kUnansweredMark || text.starts_with(std::string(kUnansweredMark) + ";");
}

std::optional<int64_t> unansweredTook(std::string_view text) {
  for (std::string_view part : base::Split(text, ";")) {
    if (part.starts_with("uuid=")) break;
    if (!part.starts_with("took=")) continue;
    part.remove_prefix(5);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size() || n < 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string unansweredUser(std::string_view text) {
  for (std::string_view part : base::Split(text, ";")) {
    if (part.starts_with("uuid=")) break;
    if (part.starts_with("user=") && part.size() > 5) return std::string(part.substr(5));
  }
  return std::string(kUser);
}

bool unansweredPart(std::string_view text) {
  if (!unansweredMark(text)) return false;
  for (std::string_view part : base::Split(text, ";")) {
    if (part.starts_with("uuid=")) break;
    if (part == "part=1") return true;
  }
  return false;
}

namespace {

// The time passed since the send began, by the mark's clocks; nullopt when
// it cannot be told.
std::optional<base::Duration> sinceSend(const JobMark& mark) {
  const HostClock host = hostClock();
  if (!mark.HostBoot.empty() && mark.HostBoot == host.BootID && mark.HostSinceMs &&
      host.SinceBootMs && *host.SinceBootMs >= *mark.HostSinceMs)
    return std::chrono::milliseconds(*host.SinceBootMs - *mark.HostSinceMs);
  const int64_t wall = base::ToUnix(base::Now());
  if (mark.WallAt && wall >= *mark.WallAt) return std::chrono::seconds(wall - *mark.WallAt);
  return std::nullopt;
}

}  // namespace

base::Result<UnansweredLook> IPPClient::LookForUnanswered(const base::Context& ctx,
                                                          const std::string& uri,
                                                          const KeptJob& kept) {
  const JobMark mark = JobMark::Parse(kept.Mark);
  auto listed = ListJobs(ctx, uri);
  if (!listed) {
    // An IPP answer that refuses the list: the printer keeps none we can
    // read. No answer: ask again later.
    const std::string text = listed.error().Text();
    if (text.find(": status 0x") != std::string::npos && !Busy(listed.error()))
      return base::Fail(base::WrapErrors(
          fmt::format("ipp {}: the printer took the document without answering and does not "
                      "list its jobs; it may have printed: {}",
                      uri, text),
          {ErrEndedAtPrinter}));
    return base::Fail(listed.error());
  }
  auto clock = Clock(ctx, uri);
  if (!clock) return base::Fail(clock.error());
  if (!clock->UpTime)
    return base::Fail(base::WrapErrors(
        fmt::format("ipp {}: the printer took the document without answering and does not tell "
                    "its up-time, so its job list cannot show which job is ours; it may have "
                    "printed",
                    uri),
        {ErrEndedAtPrinter}));
  const auto window = upWindowOfSend(mark, unansweredTook(kept.Mark), *clock->UpTime, hostClock(),
                                     base::ToUnix(base::Now()));
  if (!window)
    return base::Fail(base::WrapErrors(
        fmt::format("ipp {}: the printer took the document without answering, and the time of "
                    "the send is not known; it may have printed",
                    uri),
        {ErrEndedAtPrinter}));
  if (window->BootedSince) return UnansweredLook{.ID = std::nullopt, .Restarted = true};
  const OurSend send{jobName(kept.Title), unansweredUser(kept.Mark), kept.Others};
  return UnansweredLook{.ID = unansweredJob(*listed, send, *window), .Restarted = false};
}

base::Status IPPClient::CancelUnanswered(const base::Context& ctx, const std::string& uri,
                                         const KeptJob& kept) {
  // A part of the document is no job a printer prints as whole: where its
  // list shows none, nothing of ours is left to take back. The whole
  // document that no job in the list accounts for may have printed: the
  // cancel cannot say it was cancelled.
  const bool part = unansweredPart(kept.Mark);
  auto mayHavePrinted = [](std::string why) {
    return base::Fail(base::WrapErrors(std::move(why), {ErrPastCancelling}));
  };
  auto found = LookForUnanswered(ctx, uri, kept);
  if (!found) {
    if (base::Is(found.error(), ErrEndedAtPrinter) && !ctx.Done())
      return part ? base::Ok() : mayHavePrinted(found.error().Text());
    return base::Fail(found.error());
  }
  if (found->Restarted) return base::Ok();
  if (!found->ID) {
    if (part) return base::Ok();
    std::optional<base::Duration> since = sinceSend(JobMark::Parse(kept.Mark));
    if (since) *since -= std::chrono::milliseconds(unansweredTook(kept.Mark).value_or(0));
    if (since && *since < limits_.unansweredGrace)
      return base::Fail(base::NewError(
          fmt::format("ipp {}: the printer took the document without answering, and its job list "
                      "does not show the job yet; the cancel is tried again",
                      uri)));
    return mayHavePrinted(
        fmt::format("ipp {}: the printer took the document without answering and its job list "
                    "does not show the job; it may have printed before the cancel reached it",
                    uri));
  }
  KeptJob ours = kept;
  ours.ID = *found->ID;
  ours.Mark.clear();
  return Cancel(ctx, uri, ours);
}

base::Result<Resumed> IPPClient::FindUnanswered(const base::Context& ctx, const std::string& uri,
                                                const KeptJob& kept) {
  const JobMark mark = JobMark::Parse(kept.Mark);
  if (unansweredPart(kept.Mark)) {
    // The printer never had all of the document: the job it made of the
    // part, where its list shows one, is cancelled, and the document goes
    // again whole, as for a cut send.
    auto found = LookForUnanswered(ctx, uri, kept);
    if (!found && !base::Is(found.error(), ErrEndedAtPrinter)) return base::Fail(found.error());
    if (found && found->ID) {
      KeptJob ours = kept;
      ours.ID = *found->ID;
      ours.Mark.clear();
      return TakeBackCut(ctx, uri, ours);
    }
    return Resumed::kSendAgain;
  }
  // The grace counts from the give-up: a send that waited its whole answer
  // limit would be past it at the first look, while a printer that makes
  // the job only as it answers late makes it after that.
  std::optional<base::Duration> since = sinceSend(mark);
  if (since) *since -= std::chrono::milliseconds(unansweredTook(kept.Mark).value_or(0));
  // Past the grace (or with no telling how long ago the send was), a job
  // the list does not show is not coming.
  const bool graceOver = !since || *since >= limits_.unansweredGrace;
  auto found = LookForUnanswered(ctx, uri, kept);
  if (!found) {
    if (ctx.Done() || base::Is(found.error(), ErrEndedAtPrinter)) return base::Fail(found.error());
    const bool silentTooLong =
        kept.SilentSince && limits_.followSilence.count() > 0 &&
        std::chrono::steady_clock::now() - *kept.SilentSince >= limits_.followSilence;
    if (silentTooLong)
      return base::Fail(base::WrapErrors(
          fmt::format("ipp {}: the printer took the document without answering and has not "
                      "answered since, for {}; it may have printed: {}",
                      uri, base::FormatDuration(limits_.followSilence), found.error().Text()),
          {ErrEndedAtPrinter}));
    return base::Fail(found.error());
  }
  // A restart since the send is a loss, as for any job the printer held:
  // the document goes again.
  if (found->Restarted) return Resumed::kSendAgain;
  if (!found->ID) {
    if (graceOver)
      return base::Fail(base::WrapErrors(
          fmt::format("ipp {}: the printer took the document without answering and its job "
                      "list does not show the job; it may have printed",
                      uri),
          {ErrEndedAtPrinter}));
    return base::Fail(base::NewError(
        fmt::format("ipp {}: the printer took the document without answering, and its job list "
                    "does not show the job yet; it is looked for again",
                    uri)));
  }
  KeptJob ours = kept;
  ours.ID = *found->ID;
  ours.Mark = markOf(ctx, uri, ours.ID).Text();
  // Its mark is taken now: a printer up-time that falls below it is a
  // restart after the printer had made the job.
  ours.SentSteady.reset();
  ours.SilentSince.reset();
  if (kept.Found) kept.Found(ours.ID, ours.Mark);
  return Follow(ctx, uri, ours, true);
}

}  // namespace tarnwick::printers
