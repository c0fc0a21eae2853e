// The questions about a printer and its jobs: Get-Job-Attributes, Get-Jobs,
// and Get-Printer-Attributes for what it is, its clock and its state.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/printers/busy.h"
#include "internal/printers/ipp_transport.h"
#include "internal/printers/job_identity.h"

namespace tarnwick::printers {

using ippwire::Attribute;
using ippwire::Message;
using ippwire::Value;

namespace {

// printer-state idle.
constexpr int32_t kPrinterIdle = 3;

}  // namespace

// Asks for one job and reports a refusal inside the result. The call goes through exchange, which
// hands back the answer with its status code, so a caller must look at Status as well as at the
// Result, as markOf does. The Result itself fails only when the request could not be built or the
// exchange failed.
base::Result<PrinterJob> IPPClient::AskJob(const base::Context& ctx, const std::string& uri,
                                           int64_t id) {
  // The id travels as a 32-bit IPP integer, so it has to fit int32_t although the parameter is
  // wider.
  TW_ASSIGN_OR_RETURN(
      Message req,
      newRequest(user(), ippwire::kGetJobAttributes, uri,
                 {Attribute{"job-id", {Value{ippwire::kInteger, static_cast<int32_t>(id)}}},
                  strAttr("requested-attributes", ippwire::kKeyword,
                          {"job-state", "job-state-reasons", "job-state-message", "job-uuid",
                           "job-name", "time-at-creation", "job-printer-up-time", "job-impressions",
                           "job-impressions-completed", "job-media-sheets",
                           "job-media-sheets-completed"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->exchange(ctx, uri, Document{}, req));
  PrinterJob out;
  out.Status = answer.Code;
  // IPP codes from 0x0400 up are errors. For a job the printer no longer knows (0x0406) the caller
  // gets Status 0x0406 and the other fields as PrinterJob starts them, so they say nothing about
  // the job.
  if (answer.Code >= 0x0400) return out;
  out.State = intValue(answer, ippwire::kJobAttributes, "job-state");
  // An attribute with several values, kept in the printer's order. Values that are not text are
  // skipped. The keyword "none" stays in the list here, unlike in PrinterReasons and StateOf.
  if (const Attribute* a = answer.Find(ippwire::kJobAttributes, "job-state-reasons")) {
    for (const auto& v : a->Values)
      if (const auto* t = std::get_if<std::string>(&v.V)) out.Reasons.push_back(*t);
  }
  out.Message = firstText(answer, "job-state-message");
  out.UUID = firstText(answer, "job-uuid");
  out.Name = firstText(answer, "job-name");
  // These two go into the job's mark in markOf, as Created and UpAtSend. When the up-time is unset
  // there, markOf takes it from Clock instead.
  out.Created = firstInt(answer, "time-at-creation");
  out.UpTime = firstInt(answer, "job-printer-up-time");
  out.Impressions = firstInt(answer, "job-impressions");
  out.ImpressionsDone = firstInt(answer, "job-impressions-completed");
  out.Sheets = firstInt(answer, "job-media-sheets");
  out.SheetsDone = firstInt(answer, "job-media-sheets-completed");
  return out;
}

// Two levels to check: a failed Result means the question failed, while an empty optional means
// the printer answered without a usable up-time.
base::Result<std::optional<int64_t>> IPPClient::UpTime(const base::Context& ctx,
                                                       const std::string& uri) {
  TW_ASSIGN_OR_RETURN(
      Message req,
      newRequest(user(), ippwire::kGetPrinterAttributes, uri,
                 {strAttr("requested-attributes", ippwire::kKeyword, {"printer-up-time"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  const Attribute* a = answer.Find(ippwire::kPrinterAttributes, "printer-up-time");
  // Looks at the first value only. get_if gives null when that value is of another type, so an
  // absent attribute, an empty one and a mistyped one all end as "not told".
  const int32_t* v = a && !a->Values.empty() ? std::get_if<int32_t>(&a->Values[0].V) : nullptr;
  if (!v) return std::optional<int64_t>();
  return std::optional<int64_t>(*v);
}

// Asks for the whole list at once and falls back to two requests when the printer refuses that
// with an IPP status. The fallback does not remove duplicates, so a caller should allow for the
// same job-id appearing twice.
base::Result<std::vector<ListedJob>> IPPClient::ListJobs(const base::Context& ctx,
                                                         const std::string& uri) {
  auto ask = [&](std::string_view which) -> base::Result<std::vector<ListedJob>> {
    TW_ASSIGN_OR_RETURN(Message req,
                        newRequest(user(), ippwire::kGetJobs, uri,
                                   {strAttr("which-jobs", ippwire::kKeyword, {std::string(which)}),
                                    strAttr("requested-attributes", ippwire::kKeyword,
                                            {"job-id", "job-name", "time-at-creation", "job-state",
                                             "job-originating-user-name"})}));
    // The list's answer has a time of its own: a printer that trickles it
    // keeps every byte within the stall limit and would hold its printer
    // for hours.
    auto [lctx, cancel] = limits_.jobList > base::Duration::zero()
                              ? base::WithTimeout(ctx, limits_.jobList)
                              : base::WithCancel(ctx);
    auto answer = impl_->roundTrip(lctx, uri, Document{}, req);
    // Late means the list's own limit ran out while the caller's context was still live. If the
    // caller's context ended, its error passes through unchanged further down. This has to be
    // worked out before cancel(), which ends lctx itself and would make each failure look late.
    // With a jobList limit of zero there is no deadline of its own, so late stays false.
    const bool late = !answer && lctx.Done() && !ctx.Done();
    cancel();
    // Both errors are wrapped, so a caller can test with base::Is for ErrJobListUnread or for the
    // cause beneath it.
    if (late)
      return base::Fail(
          base::WrapErrors(fmt::format("ipp {}: the printer's job list did not end within {}", uri,
                                       base::FormatDuration(limits_.jobList)),
                           {ErrJobListUnread, answer.error()}));
    if (!answer && base::Is(answer.error(), ippwire::ErrSectionTooLarge))
      return base::Fail(
          base::WrapErrors(fmt::format("ipp {}: the printer's job list is too large to read", uri),
                           {ErrJobListUnread, answer.error()}));
    if (!answer) return base::Fail(answer.error());
    return listedJobs(*answer);
  };
  auto all = ask("all");
  // The halves are tried only when the printer itself answered with an error status. A success, an
  // ended context, a busy printer or an error without a status returns as it is, since asking
  // twice more would not help. The test reads the error's text, so it depends on the ": status 0x"
  // wording staying the same where that error is made.
  if (all || ctx.Done() || Busy(all.error()) ||
      all.error().Text().find(": status 0x") == std::string::npos)
    return all;
  // A printer that knows only the two halves of its list (which-jobs
  // "all" came after them) is asked for each.
  TW_ASSIGN_OR_RETURN(std::vector<ListedJob> out, ask("not-completed"));
  // Asked second on purpose of order: a job that finishes between the two requests shows up in
  // both halves, where the reverse order could miss it in both. If either half fails, the whole
  // call fails rather than return a partial list.
  TW_ASSIGN_OR_RETURN(std::vector<ListedJob> done, ask("completed"));
  out.insert(out.end(), done.begin(), done.end());
  return out;
}

// Both readings come from one answer, so they belong to the same moment. markOf subtracts them to
// find when the printer started: time 1700000000 with up-time 3600 gives 1699996400. Each field is
// filled on its own, and markOf needs both for that sum.
base::Result<PrinterClock> IPPClient::Clock(const base::Context& ctx, const std::string& uri) {
  TW_ASSIGN_OR_RETURN(Message req,
                      newRequest(user(), ippwire::kGetPrinterAttributes, uri,
                                 {strAttr("requested-attributes", ippwire::kKeyword,
                                          {"printer-up-time", "printer-current-time"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  PrinterClock out;
  if (const Attribute* a = answer.Find(ippwire::kPrinterAttributes, "printer-up-time");
      a && !a->Values.empty()) {
    if (const int32_t* v = std::get_if<int32_t>(&a->Values[0].V)) out.UpTime = *v;
  }
  if (const Attribute* a = answer.Find(ippwire::kPrinterAttributes, "printer-current-time");
      a && !a->Values.empty()) {
    // A printer without a set clock may send an out-of-band value here instead of a date. get_if
    // then gives null and Time stays unset.
    if (const auto* v = std::get_if<ippwire::DateTime>(&a->Values[0].V))
      out.Time = base::ToUnix(v->At);
  }
  return out;
}

base::Result<std::vector<std::string>> IPPClient::PrinterReasons(const base::Context& ctx,
                                                                 const std::string& uri) {
  TW_ASSIGN_OR_RETURN(
      Message req,
      newRequest(user(), ippwire::kGetPrinterAttributes, uri,
                 {strAttr("requested-attributes", ippwire::kKeyword, {"printer-state-reasons"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  std::vector<std::string> out = stringValues(answer, "printer-state-reasons");
  // IPP sends the keyword "none" when there is nothing to report. With it erased, an empty list
  // means no reasons.
  std::erase(out, "none");
  return out;
}

base::Result<Info> IPPClient::Identify(const base::Context& ctx, const std::string& uri) {
  // Built once, at the first call, and shared by later ones. The printer is asked for these
  // attributes only, so anything newly read below or in capsFrom has to be added here too.
  static const std::vector<std::string> kRequested = {
      "document-format-supported",
      "media-supported",
      "media-default",
      "print-color-mode-supported",
      "color-supported",
      "sides-supported",
      "pwg-raster-document-resolution-supported",
      "pwg-raster-document-sheet-back",
      "urf-supported",
      "printer-make-and-model",
      "printer-device-id",
      "printer-uuid",
      "printer-name",
  };
  TW_ASSIGN_OR_RETURN(Message req,
                      newRequest(user(), ippwire::kGetPrinterAttributes, uri,
                                 {strAttr("requested-attributes", ippwire::kKeyword, kRequested)}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  // Takes the first value, trimmed. A missing attribute and one holding only blanks both come out
  // as an empty string.
  auto first = [&](std::string_view name) {
    auto v = stringValues(answer, name);
    return v.empty() ? std::string() : std::string(base::TrimSpace(v.front()));
  };
  Info info;
  info.MakeAndModel = first("printer-make-and-model");
  info.DeviceID = first("printer-device-id");
  info.UUID = first("printer-uuid");
  info.Name = first("printer-name");
  info.Caps = capsFrom(answer);
  return info;
}

base::Result<model::Caps> IPPClient::Probe(const base::Context& ctx, const std::string& uri) {
  TW_ASSIGN_OR_RETURN(Info info, Identify(ctx, uri));
  // The move has to be spelled out: Caps is a member of a local, which the language would
  // otherwise copy.
  return std::move(info.Caps);
}

// True only for an idle printer that does not say it refuses jobs. State 3 with the accepting
// attribute absent gives true, state 3 with it false gives false, and state 4 (processing) gives
// false either way.
base::Result<bool> IPPClient::Ready(const base::Context& ctx, const std::string& uri) {
  TW_ASSIGN_OR_RETURN(Message req,
                      newRequest(user(), ippwire::kGetPrinterAttributes, uri,
                                 {strAttr("requested-attributes", ippwire::kKeyword,
                                          {"printer-state", "printer-is-accepting-jobs"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  const Attribute* state = answer.Find(ippwire::kPrinterAttributes, "printer-state");
  const int32_t* code =
      state && !state->Values.empty() ? std::get_if<int32_t>(&state->Values[0].V) : nullptr;
  // Without a state the question is unanswered, so this is an error and not a plain "not ready".
  if (!code) return base::Fail(base::NewError(fmt::format("ipp {}: no printer-state", uri)));
  // A printer that leaves out printer-is-accepting-jobs is taken at its state.
  const Attribute* accepting =
      answer.Find(ippwire::kPrinterAttributes, "printer-is-accepting-jobs");
  // A pointer keeps three cases apart: null for not told, else the printer's true or false.
  const bool* takes = accepting && !accepting->Values.empty()
                          ? std::get_if<bool>(&accepting->Values[0].V)
                          : nullptr;
  return *code == kPrinterIdle && (!takes || *takes);
}

// Gives the raw state code and its reasons and leaves the judgement to the caller, where Ready
// boils them down to yes or no. A missing state is an error here too, but missing reasons are not.
base::Result<Condition> IPPClient::StateOf(const base::Context& ctx, const std::string& uri) {
  TW_ASSIGN_OR_RETURN(Message req,
                      newRequest(user(), ippwire::kGetPrinterAttributes, uri,
                                 {strAttr("requested-attributes", ippwire::kKeyword,
                                          {"printer-state", "printer-state-reasons"})}));
  TW_ASSIGN_OR_RETURN(Message answer, impl_->roundTrip(ctx, uri, Document{}, req));
  const Attribute* state = answer.Find(ippwire::kPrinterAttributes, "printer-state");
  const int32_t* code =
      state && !state->Values.empty() ? std::get_if<int32_t>(&state->Values[0].V) : nullptr;
  if (!code) return base::Fail(base::NewError(fmt::format("ipp {}: no printer-state", uri)));
  Condition c;
  c.State = *code;
  c.Reasons = stringValues(answer, "printer-state-reasons");
  std::erase(c.Reasons, "none");
  return c;
}

// Runs on the client that IPPClient::Default() returns, so the request carries that client's user
// name.
base::Result<Info> Identify(const base::Context& ctx, const std::string& uri) {
  return IPPClient::Default().Identify(ctx, uri);
}

base::Result<model::Caps> Probe(const base::Context& ctx, const std::string& uri) {
  return IPPClient::Default().Probe(ctx, uri);
}

}  // namespace tarnwick::printers
