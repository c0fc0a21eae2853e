// Reading a stored error text: the printers, the HTTP client and the
// network layer write their failures in their own English, and a few of
// their phrases tell the cause.
#include "internal/printers/error_reading.h"

#include <initializer_list>
#include <optional>
#include <utility>

#include "internal/model/job.h"
#include "internal/printers/backend.h"

namespace tarnwick::printers {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool hasAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (has(text, p)) return true;
  return false;
}

// The first "<digits> of <digits> copies printed" in text: the words of the
// partial-print error.
std::optional<std::pair<std::string, std::string>> copiesPrinted(std::string_view text) {
  constexpr std::string_view kOf = " of ", kTail = " copies printed";
  for (size_t at = text.find(kOf); at != std::string_view::npos; at = text.find(kOf, at + 1)) {
    size_t start = at;
    while (start > 0 && isDigit(text[start - 1])) start--;
    if (start == at) continue;
    size_t end = at + kOf.size();
    while (end < text.size() && isDigit(text[end])) end++;
    if (end == at + kOf.size() || text.substr(end, kTail.size()) != kTail) continue;
    return std::pair{std::string(text.substr(start, at - start)),
                     std::string(text.substr(at + kOf.size(), end - at - kOf.size()))};
  }
  return std::nullopt;
}

// What an answer of another kind than an IPP message tells: the IPP client's
// "ipp <uri>: HTTP <status>" (any status but 200) or "ipp <uri>: bad reply"
// is something else answering there (a web server, a wrong path), except a
// printer's HTTP refusal of the client itself (401, 403: a password or a
// rule it asks for), which is the printer's own error. kNone for the rest.
ErrorCause httpAnswer(std::string_view text) {
  if (!text.starts_with("ipp ") && !has(text, ": ipp ")) return ErrorCause::kNone;
  if (has(text, ": bad reply: ")) return ErrorCause::kNotIPP;
  constexpr std::string_view kHTTP = ": HTTP ";
  for (size_t at = text.find(kHTTP); at != std::string_view::npos; at = text.find(kHTTP, at + 1)) {
    size_t d = at + kHTTP.size();
    if (d + 3 > text.size() || !isDigit(text[d]) || !isDigit(text[d + 1]) || !isDigit(text[d + 2]))
      continue;
    std::string_view code = text.substr(d, 3);
    return code == "401" || code == "403" ? ErrorCause::kIPPError : ErrorCause::kNotIPP;
  }
  return ErrorCause::kNone;
}

// The name of "lookup <name>: no such host" (the network layer's words).
std::string unknownHost(std::string_view text) {
  constexpr std::string_view kTail = ": no such host", kLookup = "lookup ";
  const size_t tail = text.find(kTail);
  const size_t lookup = text.rfind(kLookup, tail);
  if (lookup == std::string_view::npos) return "";
  return std::string(text.substr(lookup + kLookup.size(), tail - lookup - kLookup.size()));
}

// The words of the IPP client for a job the printer ended; the printer's
// own reasons follow them.
constexpr std::string_view kAbortedJob = "the printer aborted job ";
constexpr std::string_view kCancelledJob = "the printer cancelled job ";

}  // namespace

ErrorReading ReadError(std::string_view error) {
  ErrorReading r;
  if (error.empty()) return r;
  if (error == model::kErrCanceled) {
    r.Cause = ErrorCause::kCanceled;
    return r;
  }
  if (auto n = copiesPrinted(error)) {
    r.Cause = ErrorCause::kPartial;
    r.Copies = n->first;
    r.Of = n->second;
    return r;
  }
  if (has(error, ErrRawRefused.Text())) r.Cause = ErrorCause::kRawDriver;
  // The printer's own reasons follow these words and may say anything, so
  // they are read before the network's phrases.
  else if (has(error, kAbortedJob))
    r.Cause = ErrorCause::kAborted;
  else if (has(error, kCancelledJob))
    r.Cause = ErrorCause::kCanceledAt;
  else if (has(error, "server-error-busy"))
    r.Cause = ErrorCause::kBusy;
  else if (hasAny(error, {ErrFormatRefused.Text(), "document-format-not-supported"}))
    r.Cause = ErrorCause::kFormat;
  else if (has(error, ": no such host")) {
    r.Cause = ErrorCause::kNoHost;
    r.Host = unknownHost(error);
  } else if (has(error, "connection refused"))
    r.Cause = ErrorCause::kRefused;
  else if (hasAny(error,
                  {"i/o timeout", "no route to host", "host is down", "network is unreachable",
                   "connection timed out", "context deadline exceeded"}))
    r.Cause = ErrorCause::kNoAnswer;
  else if (hasAny(error, {"tls: ", "x509: ", "certificate"}))
    r.Cause = ErrorCause::kTLS;
  else if (has(error, "status 0x") && hasAny(error, {"client-error-", "server-error-"}))
    r.Cause = ErrorCause::kIPPError;
  else
    r.Cause = httpAnswer(error);
  return r;
}

PrinterWords EndedJobWords(std::string_view error) {
  size_t at = error.find(kAbortedJob);
  size_t skip = kAbortedJob.size();
  if (at == std::string_view::npos) {
    at = error.find(kCancelledJob);
    skip = kCancelledJob.size();
  }
  if (at == std::string_view::npos) return {};
  std::string_view rest = error.substr(at + skip);
  // "<its job id>: <reasons> (<its message>)"
  size_t i = 0;
  while (i < rest.size() && isDigit(rest[i])) i++;
  if (i == 0 || rest.substr(i, 2) != ": ") return {};
  rest.remove_prefix(i + 2);
  PrinterWords w;
  const size_t open = rest.find(" (");
  w.Reasons = std::string(rest.substr(0, open));
  if (open != std::string_view::npos && rest.ends_with(")"))
    w.Message = std::string(rest.substr(open + 2, rest.size() - open - 3));
  return w;
}

}  // namespace tarnwick::printers
