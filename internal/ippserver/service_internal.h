// The print service's inner parts, shared by the front end (front.cpp), the
// job operations (job_ops.cpp) and the queries (queries.cpp). Internal to
// the package.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log_limit.h"
#include "internal/base/time.h"
#include "internal/ippserver/auth_cache.h"
#include "internal/ippserver/printer_attrs_cache.h"
#include "internal/ippserver/service.h"
#include "internal/ippwire/ippwire.h"
#include "internal/model/device.h"
#include "internal/model/job.h"
#include "internal/model/printer.h"

namespace tarnwick::ippserver {

// A printer's load: state 4 while one of its jobs prints, else 3; the count
// of its printing and pending jobs. On an error: what was known so far.
struct Load {
  int32_t state = 3;
  int32_t queued = 0;
  base::Error err;
};

// One per New. Read-only after construction except for the latch, the
// caches and the kept loads, which are safe for concurrent use.
struct server {
  Deps d;            // MaxBytes already defaulted
  base::Time start;  // when New ran: the printers' last state and configuration change
  mutable std::atomic<bool> noServerID{false};  // the server-id warning was logged
  // Refusals a client can repeat at will: a line a minute each, with the
  // count left out, so that a flood of wrong keys cannot flood the log.
  mutable base::log::LogLimiter blockedLog, deniedLog;
  // Uploads that their clients cut, aborted or let stall: the client's
  // doing, as often as it likes.
  mutable base::log::LogLimiter cutLog;
  // Uploads refused for a full disk or a device over its spool share: a
  // flood of them would write a line each.
  mutable base::log::LogLimiter diskFullLog, overShareLog;
  // Create-Job's store errors: a flood of requests meets the same fault.
  mutable base::log::LogLimiter createLog;
  mutable printerAttrCache attrs;  // the printers' encoded attribute sets
  mutable authCache auth;          // the devices and printers requests named
  mutable std::mutex loadMu;       // guards loads
  // Each printer's load with the store's LocalChanges it was counted at.
  mutable std::map<int64_t, std::pair<int64_t, Load>> loads;
};

// One IPP request, built by serveIPP and read by every operation.
struct request {
  const server* s = nullptr;
  base::Context ctx = base::Context::Background();  // ends when the client goes away
  ippwire::Message msg;                             // the decoded request
  base::io::Reader* body = nullptr;                 // positioned at the first document byte
  model::Device device;
  model::Printer printer;
  std::string printerURI;
  std::string infoURL;
  // Encoded groups that the answer carries after its own (the cached
  // printer-attributes group of Get-Printer-Attributes); empty for most.
  std::string encodedGroups;
};

// An operation's answer when a step refuses the request, or its value.
template <typename T>
using Step = std::expected<T, ippwire::Message>;

// ---- shared by every operation (service.cpp) ----

// "ipps://" host:port "/p/" key "/" slug; an IPv6 host goes in brackets.
[[nodiscard]] std::string printerURI(const Deps& d, std::string_view key, std::string_view slug);
// The same with "https://".
[[nodiscard]] std::string infoURL(const Deps& d, std::string_view key, std::string_view slug);
// "urn:uuid:" and the name-based SHA-1 UUID of the slug under the server_id
// setting (or, without a valid one, under the UUID of the host name).
[[nodiscard]] std::string printerUUID(const server& s, std::string_view slug);
// The same from the server_id setting as read (or the error of reading it).
[[nodiscard]] std::string printerUUID(const server& s, const base::Result<std::string>& serverID,
                                      std::string_view slug);

[[nodiscard]] Load load(const server& s, int64_t printerID);

// What a phone is told of its printer, in Get-Printer-Attributes and on the
// printer's page alike: its load here, and its state as the printer says
// it (5 stopped or not answering, 4 at work, maybe for another client, else
// the load's) with what the printer says of itself.
struct PrinterTold {
  Load load;
  int32_t state = 3;
  PrinterCondition cond;
};
[[nodiscard]] PrinterTold printerTold(const server& s, const model::Printer& p);
// The same counted afresh, never from what load keeps.
[[nodiscard]] Load countLoad(const server& s, int64_t printerID);

// The skeleton of every answer: the request's version (1.1 unless it is 1.x
// or 2.x), the status, the request id, and the operation-attributes group
// with the charset, the language and a status-message when msg is not empty.
[[nodiscard]] ippwire::Message reply(const request& r, uint16_t status, std::string_view msg = {});
void addGroup(ippwire::Message& m, uint8_t tag, std::vector<ippwire::Attribute> attrs);
// The first attribute of that name in an operation-attributes group.
[[nodiscard]] const ippwire::Attribute* opAttr(const request& r, std::string_view name);
// Its first value as text; "" for a value of another kind or no attribute.
[[nodiscard]] std::string opString(const request& r, std::string_view name);
// Logs "ipp: " what and answers server-error-internal-error.
[[nodiscard]] ippwire::Message internal(const request& r, std::string_view what,
                                        const base::Error& err);

// The language of the information page for an Accept-Language header:
// the first listed primary tag that is ar, en or tr; en otherwise.
[[nodiscard]] std::string infoLang(std::string_view acceptLanguage);

// The checks of every request and the dispatch to the operations.
[[nodiscard]] ippwire::Message handle(request& r);

// ---- job operations (job_ops.cpp) ----

[[nodiscard]] ippwire::Message printJob(request& r);
[[nodiscard]] ippwire::Message validateJob(request& r);
[[nodiscard]] ippwire::Message createJob(request& r);
[[nodiscard]] ippwire::Message sendDocument(request& r);

// The job the request names (job-id, else the end of job-uri), if it is
// this device's IPP job on this printer; "job not found" otherwise.
[[nodiscard]] Step<model::Job> targetJob(request& r);
// Fails the job if its state is one of from, with text as its error; a job
// that has moved on is left alone (false). Removes its spool file.
[[nodiscard]] base::Result<bool> fail(const server& s, int64_t id,
                                      const std::vector<std::string_view>& from,
                                      std::string_view text);

// The page-ranges text ("1-3,5") of ascending, non-overlapping ranges.
[[nodiscard]] std::optional<std::string> pageRanges(const std::vector<ippwire::Value>& values);
// A user name as a device sent it, without control and format characters.
[[nodiscard]] std::string cleanUserName(std::string_view s);

// The reader handed to the queue: passes the document through and fails
// with ErrTooLarge once more than max bytes have arrived. Never asks its
// source for more than max + 1 bytes in all.
// What a document reader reports when the request's body ended before the
// document did, or could not be read (its client went away, stalled or was
// closed for a waiting request); it wraps the body's own error.
inline const base::Error ErrUploadCut = base::NewError("ippserver: upload cut");

class limitedBody final : public base::io::Reader {
 public:
  // max is held below the largest 64-bit number, so that max + 1 exists.
  limitedBody(base::io::Reader& r, int64_t max)
      : r_(r), max_(std::clamp<int64_t>(max, 0, std::numeric_limits<int64_t>::max() - 1)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  [[nodiscard]] int64_t n() const { return n_; }

 private:
  base::io::Reader& r_;
  int64_t n_ = 0;  // bytes delivered so far
  const int64_t max_;
};

// ---- queries, cancellation and printer attributes (queries.cpp) ----

[[nodiscard]] ippwire::Message getPrinterAttributes(request& r);
[[nodiscard]] ippwire::Message getJobAttributes(request& r);
[[nodiscard]] ippwire::Message getJobs(request& r);
[[nodiscard]] ippwire::Message cancelJob(request& r);
[[nodiscard]] ippwire::Message cancelMyJobs(request& r);
[[nodiscard]] ippwire::Message closeJob(request& r);

}  // namespace tarnwick::ippserver
