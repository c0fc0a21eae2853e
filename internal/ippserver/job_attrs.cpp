#include "internal/ippserver/job_attrs.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "internal/ippserver/attrs.h"
#include "internal/ippserver/job_message.h"

namespace tarnwick::ippserver {

using ippwire::Attribute;

IPPJobState ippJobState(std::string_view state, std::string_view error) {
  if (state == model::kStateDone) return {9, "job-completed-successfully"};
  if (state == model::kStateFailed) {
    if (error == model::kErrCanceled) return {7, "job-canceled-by-user"};
    return {8, "aborted-by-system"};
  }
  if (state == model::kStateCreated || state == model::kStateReceiving) return {3, "job-incoming"};
  if (state == model::kStatePrinting) return {5, "job-printing"};
  return {3, "none"};
}

std::string jobURI(std::string_view printerURI, int64_t id) {
  std::string s(printerURI);
  s += '/';
  s += std::to_string(id);
  return s;
}

namespace {

// The document size in whole kibibytes, rounded up. The sum Size + 1023
// could overflow for absurd sizes, and a count beyond 32 bits would wrap to
// a small number, so large sizes are clamped to the int32 maximum.
int32_t kOctets(int64_t size) {
  if (size <= 0) return 0;
  int64_t k = size / 1024 + (size % 1024 != 0 ? 1 : 0);
  if (k > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(k);
}

}  // namespace

std::vector<Attribute> jobAttrs(std::string_view printerURI, std::string_view userName,
                                base::Time now, const model::Job& job, std::string_view lang,
                                const PrinterCondition* printer) {
  const IPPJobState st = ippJobState(job.State, job.Error);
  const std::string name = job.Title.empty() ? std::string("Untitled") : job.Title;
  const std::string user = cut(userName.empty() ? std::string_view("tarnwick") : userName, 255);

  std::vector<Attribute> a;
  a.reserve(21);
  // Job ids beyond 32 bits keep their low bits, as IPP's job-id is 32-bit;
  // job-uri carries the whole id.
  a.push_back(intA("job-id", {static_cast<int32_t>(static_cast<uint32_t>(job.ID))}));
  a.push_back(strA("job-uri", ippwire::kUri, {jobURI(printerURI, job.ID)}));
  a.push_back(strA("job-printer-uri", ippwire::kUri, {std::string(printerURI)}));
  a.push_back(strA("job-name", ippwire::kName, {name}));
  a.push_back(strA("job-originating-user-name", ippwire::kName, {user}));
  a.push_back(enumA("job-state", {st.State}));
  a.push_back(kwA("job-state-reasons", {std::string(st.Reason)}));
  a.push_back(intA("time-at-creation", {unix32(job.CreatedAt)}));
  a.push_back(oob("time-at-processing", ippwire::kNoValue));
  a.push_back(dateA("date-time-at-creation", job.CreatedAt));
  a.push_back(oob("date-time-at-processing", ippwire::kNoValue));
  a.push_back(intA("job-printer-up-time", {unix32(now)}));
  a.push_back(intA("job-k-octets", {kOctets(job.Size)}));
  if (job.DoneAt) {
    a.push_back(intA("time-at-completed", {unix32(*job.DoneAt)}));
    a.push_back(dateA("date-time-at-completed", *job.DoneAt));
  } else {
    a.push_back(oob("time-at-completed", ippwire::kNoValue));
    a.push_back(oob("date-time-at-completed", ippwire::kNoValue));
  }
  a.push_back(intA("number-of-documents", {job.Format.empty() ? 0 : 1}));
  if (!job.Format.empty()) {
    a.push_back(strA("document-format", ippwire::kMimeMediaType, {job.Format}));
  }
  if (job.Copies >= 1) {
    // Copies are at most 99 from intake; clamp rather than wrap anything else.
    int64_t c = std::min<int64_t>(job.Copies, std::numeric_limits<int32_t>::max());
    a.push_back(intA("copies", {static_cast<int32_t>(c)}));
  }
  if (!job.Media.empty()) a.push_back(kwA("media", {job.Media}));
  if (!job.Sides.empty()) a.push_back(kwA("sides", {job.Sides}));
  if (!job.ColorMode.empty()) a.push_back(kwA("print-color-mode", {job.ColorMode}));
  // Why a job has not printed yet, or why it failed, in words the phone
  // shows as they are; a cancelled one that it was. Never the stored error
  // text itself: it names the printer's inside address and its job number.
  auto message = [&](std::string text) {
    if (text.empty()) return;
    text = cut(text, 255);
    // The answer's own language is English: another goes with its language.
    if (lang == "en") {
      a.push_back(strA("job-state-message", ippwire::kText, {text}));
      return;
    }
    Attribute m{"job-state-message", {}};
    m.Values.push_back(
        ippwire::Value{ippwire::kTextWithLanguage, ippwire::LangString{std::string(lang), text}});
    a.push_back(std::move(m));
  };
  const PrinterCondition none;
  const PrinterCondition& said = printer != nullptr ? *printer : none;
  if (job.State == model::kStatePrinting && job.Error.starts_with(model::kWaitingAtPrinter)) {
    message(
        waitingMessage(lang, std::string_view(job.Error).substr(model::kWaitingAtPrinter.size())));
  } else if (job.State == model::kStatePrinting) {
    message(pendingMessage(lang, said, "", true));
  } else if (job.State == model::kStatePending) {
    message(pendingMessage(lang, said, job.Error));
  } else if (job.State == model::kStateFailed && job.Error == model::kErrCanceled) {
    message(std::string(cancelledMessage(lang)));
  } else if (job.State == model::kStateFailed) {
    message(failedMessage(lang, job.Error));
  }
  return a;
}

bool isTemplate(std::string_view name) {
  for (std::string_view end : {"-default", "-supported", "-ready", "-database"}) {
    if (name.ends_with(end)) return true;
  }
  for (std::string_view n : {"media", "sides", "copies", "media-col", "finishings", "print-quality",
                             "print-color-mode", "printer-resolution", "orientation-requested"}) {
    if (name == n) return true;
  }
  return false;
}

std::vector<Attribute> filter(std::vector<Attribute> attrs,
                              const std::optional<std::vector<std::string>>& requested) {
  if (!requested) return attrs;
  std::set<std::string, std::less<>> wanted;
  bool templ = false;
  for (const auto& n : *requested) {
    if (n == "all" || n == "job-description" || n == "printer-description") return attrs;
    if (n == "job-template") {
      templ = true;
      continue;
    }
    wanted.insert(n);
  }
  std::vector<Attribute> out;
  for (auto& a : attrs) {
    if (wanted.contains(a.Name) || (templ && isTemplate(a.Name))) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace tarnwick::ippserver
