// What a device asks about its printer and its jobs, and how it cancels or
// closes them: Get-Printer-Attributes, Get-Job-Attributes, Get-Jobs,
// Cancel-Job, Cancel-My-Jobs and Close-Job. A device only ever sees its own
// IPP jobs on the printer of the request's path.
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/ippserver/job_attrs.h"
#include "internal/ippserver/job_message.h"
#include "internal/ippserver/printer_attrs.h"
#include "internal/ippserver/service_internal.h"

namespace tarnwick::ippserver {

namespace {

using ippwire::Message;

constexpr int64_t kJobWindow = 1000;  // every job list looks at the newest 1000 rows

const std::vector<std::string_view> kCancellable = {model::kStatePending, model::kStateCreated};
// Cancel-Job also takes back a job its printer is working on, or holds: the
// queue ends that attempt and withdraws the printer's copy.
const std::vector<std::string_view> kCancelJobStates = {model::kStatePending, model::kStateCreated,
                                                        model::kStatePrinting};

// The text values of requested-attributes, in order; none without the attribute.
std::optional<std::vector<std::string>> requested(const request& r) {
  const ippwire::Attribute* a = opAttr(r, "requested-attributes");
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& v : a->Values)
    if (const auto* s = std::get_if<std::string>(&v.V)) names.push_back(*s);
  return names;
}

// A cancelled job whose document is with the spooler or the printer (its
// worker sends or follows it, or an earlier attempt left it there) must not
// print there either. The job may have been claimed since it was read, so
// the queue is told in any case.
void withdraw(const request& r, const model::Job& job) {
  if (r.s->d.Q != nullptr) r.s->d.Q->Cancelled(job.ID);
}

// What the printer says of itself now, for the jobs that wait for it:
// asked of the queue once a request, and only when such a job is told.
class printerNow {
 public:
  explicit printerNow(const request& r) : r_(r) {}
  const PrinterCondition* operator()(const model::Job& j) {
    if (j.State != model::kStatePending && j.State != model::kStatePrinting) return nullptr;
    if (r_.s->d.Q == nullptr) return nullptr;
    if (!said_) said_ = r_.s->d.Q->Condition(r_.printer);
    return &*said_;
  }

 private:
  const request& r_;
  std::optional<PrinterCondition> said_;
};

base::Result<std::vector<model::Job>> ownJobs(const request& r) {
  TW_ASSIGN_OR_RETURN(auto all, r.s->d.St->ListJobs(kJobWindow));
  std::vector<model::Job> own;
  for (auto& j : all) {
    if (j.Source == model::kSourceIPP && j.DeviceID == r.device.ID && j.PrinterID == r.printer.ID)
      own.push_back(std::move(j));
  }
  return own;
}

}  // namespace

Message getPrinterAttributes(request& r) {
  // The printer's own word on what holds it, so that the phone can say
  // "out of paper" before and while it prints.
  PrinterTold told = printerTold(*r.s, r.printer);
  if (told.load.err) return internal(r, "list jobs", told.load.err);
  // The printer's own attributes come encoded from the cache; v gives only
  // what differs by request.
  printerView v;
  v.PrinterURI = r.printerURI;
  v.InfoURL = r.infoURL;
  v.PrinterState = told.state;
  v.QueuedJobs = told.load.queued;
  v.StateReasons = std::move(told.cond.Reasons);
  v.RequestTime = base::Now();
  v.StartTime = r.s->start;
  auto group = r.s->attrs.Group(*r.s, r.printer, v, requested(r));
  if (!group) return internal(r, "encode printer attributes", group.error());
  r.encodedGroups = std::move(*group);
  return reply(r, ippwire::kSuccessfulOk);
}

Message getJobAttributes(request& r) {
  auto job = targetJob(r);
  if (!job) return std::move(job).error();
  Message m = reply(r, ippwire::kSuccessfulOk);
  printerNow printer(r);
  addGroup(m, ippwire::kJobAttributes,
           filter(jobAttrs(r.printerURI, r.device.Name, base::Now(), *job,
                           messageLang(opString(r, "attributes-natural-language")), printer(*job)),
                  requested(r)));
  return m;
}

Message getJobs(request& r) {
  std::string which = opAttr(r, "which-jobs") != nullptr ? opString(r, "which-jobs") : "";
  int64_t limit = 0;
  if (const ippwire::Attribute* a = opAttr(r, "limit"); a != nullptr && !a->Values.empty()) {
    if (const auto* i = std::get_if<int32_t>(&a->Values.front().V)) limit = *i;
  }
  auto names = requested(r);
  if (!names) names = std::vector<std::string>{"job-id", "job-uri"};
  auto jobs = ownJobs(r);
  if (!jobs) return internal(r, "list jobs", jobs.error());

  Message m = reply(r, ippwire::kSuccessfulOk);
  base::Time now = base::Now();
  const std::string_view lang = messageLang(opString(r, "attributes-natural-language"));
  int64_t added = 0;
  printerNow printer(r);
  for (const auto& j : *jobs) {
    int32_t state = ippJobState(j.State, j.Error).State;
    bool keep = which == "all" || (which == "completed" ? state >= 7 : state < 7);
    if (!keep) continue;
    if (limit > 0 && added >= limit) break;
    addGroup(m, ippwire::kJobAttributes,
             filter(jobAttrs(r.printerURI, r.device.Name, now, j, lang, printer(j)), names));
    added++;
  }
  return m;
}

Message cancelJob(request& r) {
  auto job = targetJob(r);
  if (!job) return std::move(job).error();
  auto changed = fail(*r.s, job->ID, kCancelJobStates, model::kErrCanceled);
  if (!changed) return internal(r, "cancel job", changed.error());
  if (!*changed)
    return reply(r, ippwire::kClientErrorNotPossible, "job can no longer be cancelled");
  withdraw(r, *job);
  // The printer may have completed the job just before the cancel reached
  // it: the queue has then made it done, and the cancel did not happen.
  auto now = r.s->d.St->JobByID(job->ID);
  if (!now) return internal(r, "cancel job", now.error());
  if (now->State == model::kStateDone)
    return reply(r, ippwire::kClientErrorNotPossible,
                 "job can no longer be cancelled: the printer had already printed it");
  return reply(r, ippwire::kSuccessfulOk);
}

Message cancelMyJobs(request& r) {
  auto jobs = ownJobs(r);
  if (!jobs) return internal(r, "list jobs", jobs.error());
  for (const auto& j : *jobs) {
    if (j.State != model::kStatePending && j.State != model::kStateCreated) continue;
    // A job that moved on since the list was read is left alone by fail.
    auto changed = fail(*r.s, j.ID, kCancellable, model::kErrCanceled);
    if (!changed) return internal(r, "cancel job", changed.error());
    if (*changed) withdraw(r, j);
  }
  return reply(r, ippwire::kSuccessfulOk);
}

Message closeJob(request& r) {
  auto job = targetJob(r);
  if (!job) return std::move(job).error();
  auto changed = fail(*r.s, job->ID, {model::kStateCreated}, "no document");
  if (!changed) return internal(r, "close job", changed.error());
  return reply(r, ippwire::kSuccessfulOk);
}

}  // namespace tarnwick::ippserver
