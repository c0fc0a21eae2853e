// The IPP client: Print-Job to network printers (ipp:// and ipps://) and to
// IPP-over-USB printers on this machine, and Get-Printer-Attributes to learn
// what a printer is (Identify) and what it takes (Probe).
//
// One IPPClient serves the whole process (IPPClient::Default): its pool of
// idle connections and its set of printers that asked for TLS are shared by
// the queue's workers, discovery and the admin UI. Every operation is safe
// to call from any number of threads at once and is bound to its caller's
// context, which can end it at any moment.
//
// Errors name the printer by the URI as the caller gave it:
//   ipp <uri>: HTTP 404 Not Found
//   ipp <uri>: status 0x040a client-error-document-format-not-supported: Unsupported format
//   ipp <uri>: bad reply: <codec error>
// Failures to exchange at all are the HTTP client's errors (they name the
// method and the http or https address). None of them is Permanent. The
// statuses of a printer that cannot take a job now (server-error-busy,
// server-error-service-unavailable, server-error-not-accepting-jobs) wrap
// ErrBusy (busy.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/model/printer.h"
#include "internal/printers/backend.h"

namespace tarnwick::printers {

// What Identify learns of a printer. Each text is the first text value of
// its attribute, trimmed of white space, or empty.
struct Info {
  std::string MakeAndModel;  // printer-make-and-model
  std::string DeviceID;      // printer-device-id (IEEE 1284, see usbsys::ParseDeviceID)
  std::string UUID;          // printer-uuid
  std::string Name;          // printer-name
  model::Caps Caps;

  bool operator==(const Info&) const = default;
};

// The limits of the client's exchanges. Zero means no limit of that kind.
struct IPPLimits {
  // TCP connection set-up.
  base::Duration connect = std::chrono::seconds(5);
  // The TLS handshake once the TCP connection stands. Without it a printer
  // that accepts the connection and then says nothing would hold its
  // print target until the caller's context ends.
  base::Duration tlsHandshake = std::chrono::seconds(30);
  // From the end of the request until the answer's headers begin.
  base::Duration responseHeader = std::chrono::seconds(120);
  // While the request is sent or the answer read: no byte moved either way
  // for this long. A printer that stops reading an upload fails the
  // attempt after this long instead of blocking its printer for ever.
  base::Duration stall = std::chrono::seconds(30);
  // Idle connections are kept this long for reuse.
  base::Duration idle = std::chrono::seconds(30);
};

class IPPClient {
 public:
  using Limits = IPPLimits;

  explicit IPPClient(Limits limits = {});
  IPPClient(const IPPClient&) = delete;
  IPPClient& operator=(const IPPClient&) = delete;
  ~IPPClient();

  // The process's one client, made on first use and never destroyed.
  static IPPClient& Default();

  // Sends the document with Print-Job. No error means HTTP 200 with an IPP
  // status below 0x0400; the job is not followed afterwards, but the
  // job-id of the answer, when it has one, goes to doc.Accepted. Uses every
  // field of doc. The file is streamed, never held in memory.
  [[nodiscard]] base::Status Print(const base::Context& ctx, const std::string& uri,
                                   const Doc& doc);
  // Get-Job-Attributes of job id: kPrinted when the printer has the job
  // (pending, held, processing or completed), kSendAgain when it was
  // cancelled or aborted or the printer answers with an error status (it
  // cannot tell); an error when no answer came.
  [[nodiscard]] base::Result<Resumed> Followed(const base::Context& ctx, const std::string& uri,
                                               int64_t id);
  // Cancel-Job of job id. An error status (the printer forgot the job, or
  // it is past cancelling) is no error: nothing more can be taken back; an
  // error means no answer came.
  [[nodiscard]] base::Status Cancel(const base::Context& ctx, const std::string& uri, int64_t id);
  // One Get-Printer-Attributes request.
  [[nodiscard]] base::Result<Info> Identify(const base::Context& ctx, const std::string& uri);
  // Identify reduced to the capabilities.
  [[nodiscard]] base::Result<model::Caps> Probe(const base::Context& ctx, const std::string& uri);
  // One Get-Printer-Attributes request for printer-state and
  // printer-is-accepting-jobs: true when the printer is idle and does not
  // say that it refuses jobs. "ipp <uri>: no printer-state" when it leaves
  // the state out.
  [[nodiscard]] base::Result<bool> Ready(const base::Context& ctx, const std::string& uri);

  // Whether the printer at this authority (host:port of its http address)
  // has asked for TLS; from then on every request to it goes over https.
  [[nodiscard]] bool Upgraded(std::string_view authority) const;
  // Closes the idle connections now.
  void CloseIdleConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// IPPClient::Default().Identify / Probe, for holders of function values.
[[nodiscard]] base::Result<Info> Identify(const base::Context& ctx, const std::string& uri);
[[nodiscard]] base::Result<model::Caps> Probe(const base::Context& ctx, const std::string& uri);

// The size written in a PWG self-describing media name (iso_a4_210x297mm,
// na_letter_8.5x11in), in millimetres rounded to hundredths; nullopt when the
// name gives none (no dimensions, custom_min/custom_max, units other than mm
// or in). Name is the whole name. There is no table of named sizes.
[[nodiscard]] std::optional<model::Media> ParseMedia(std::string_view name);

}  // namespace tarnwick::printers
