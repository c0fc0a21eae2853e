// Internal to the IPP client: the transport of one request to a printer
// and its answer (IPPClient::Impl), shared by the client's files: the send
// (ipp_send.cpp), the questions (ipp_jobs.cpp), the cancels
// (ipp_cancel.cpp) and the unanswered send's search (ipp_unanswered.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/http/client.h"
#include "internal/ippwire/ippwire.h"
#include "internal/printers/ipp.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/send_body.h"
#include "internal/printers/stream_post.h"

namespace tarnwick::printers {

// The longest wait for what a printer offers (IPPClient::Impl::offers).
inline constexpr base::Duration kCompressionAskLimit = std::chrono::seconds(10);
// The statuses of a printer that could not take the compressed document.
inline constexpr uint16_t kStatusCompressionNotSupported = 0x040f;
inline constexpr uint16_t kStatusCompressionError = 0x0410;

// What became of a request: the bytes of it handed to the connection, and
// whether an answer came.
struct SendTrace {
  std::atomic<int64_t> handed{0};
  std::atomic<bool> answered{false};
  // A document made as it is sent was read to its end: all of it was
  // handed to the connection.
  std::atomic<bool> whole{false};
};

// What a send of a produced document tells as it goes, on the sending
// thread, at every send of it.
struct BodyHooks {
  // Just before the first byte of the document (after the message) is
  // handed to the connection.
  std::function<void()> firstByte;
  // Once its last byte (the end of the body) has been handed to the
  // connection, before the answer is read: from then on the printer holds
  // the whole document, whatever becomes of the answer.
  std::function<void()> lastByte;
};

// The document of a request: an open file and its size, or a document made
// while it is sent; trace, when set, hears what became of its last send.
// Document{} is a request without one.
struct Document {
  int fd = -1;
  int64_t size = 0;
  std::shared_ptr<ProducedBody> produced;
  std::shared_ptr<SendTrace> trace;
  // For a produced document.
  BodyHooks hooks;
};

// What a printer offers beyond Print-Job of a document as it is.
struct Offers {
  bool gzip = false;       // gzip-compressed documents
  bool createJob = false;  // Create-Job, then the document by Send-Document
};

// The answer to one request, as it came off its connection (ipp_transport.cpp).
struct Answer;

// The first text value of the job attribute name, trimmed; "" when none.
[[nodiscard]] std::string firstText(const ippwire::Message& answer, std::string_view name);
// The first integer value of the job attribute name, when it has one.
[[nodiscard]] std::optional<int64_t> firstInt(const ippwire::Message& answer,
                                              std::string_view name);

// Every member function is safe to call from any number of threads at once.
struct IPPClient::Impl {
  explicit Impl(const Limits& l);

  // The requesting-user-name of the client's requests.
  [[nodiscard]] std::string userName() const;
  void setUserName(std::string name);

  // Whether the printer at this authority has asked for TLS, and noting
  // that it has.
  [[nodiscard]] bool upgraded(std::string_view authority) const;
  void markUpgraded(std::string authority);

  // One request and its IPP answer, whatever its status; an error only when
  // no IPP answer came. With cut, why the request did not go out whole
  // although the printer answered (nil when it did).
  [[nodiscard]] base::Result<ippwire::Message> exchange(const base::Context& ctx,
                                                        const std::string& uri, const Document& doc,
                                                        const ippwire::Message& request,
                                                        base::Error* cut = nullptr);
  // exchange, with an error status as the error.
  [[nodiscard]] base::Result<ippwire::Message> roundTrip(const base::Context& ctx,
                                                         const std::string& uri,
                                                         const Document& doc,
                                                         const ippwire::Message& request);
  // The answer when its status is below 0x0400, else its status as the error.
  [[nodiscard]] static base::Result<ippwire::Message> ok(const std::string& uri,
                                                         ippwire::Message answer);

  // One Print-Job of doc (the file fd of size bytes unless doc.Produce),
  // gzip-compressed or not, and its answer whatever its status. An error
  // when no answer came, or the producer's own error when the document
  // could not be made. cut as for exchange.
  [[nodiscard]] base::Result<ippwire::Message> printJob(const base::Context& ctx,
                                                        const std::string& uri, const Doc& doc,
                                                        int fd, int64_t size, bool gzip,
                                                        base::Error& cut);
  // The Send-Document of doc's produced document to job id, the last of
  // the job, as printJob; hooks as Document's. madeBadly says whether
  // the error is the producer's own.
  [[nodiscard]] base::Result<ippwire::Message> sendDocument(const base::Context& ctx,
                                                            const std::string& uri, const Doc& doc,
                                                            int64_t id, bool gzip, base::Error& cut,
                                                            BodyHooks hooks, bool& madeBadly);

  // What the printer at uri offers, as it said within the last hour
  // (compression-supported, operations-supported). A printer that cannot
  // be asked within askLimit is taken to offer neither.
  [[nodiscard]] Offers offers(const base::Context& ctx, const std::string& uri,
                              base::Duration askLimit);
  // The printer at uri refused a compressed document: it is sent them as
  // they are for the next hour.
  void refuseGzip(const std::string& uri);
  // The printer at uri took Create-Job and then refused the document's
  // Send-Document: it is sent Print-Job for the next hour.
  void refuseCreateJob(const std::string& uri);

  // Constant after construction.
  http::Client http;
  const StreamLimits streamLimits;

 private:
  static http::ClientOptions options(const Limits& l);
  [[nodiscard]] base::Result<Answer> post(const base::Context& ctx, const std::string& addr,
                                          const std::shared_ptr<const std::string>& msg,
                                          const Document& doc) const;
  // The request req with doc's document as its body.
  [[nodiscard]] base::Result<ippwire::Message> withDocument(const base::Context& ctx,
                                                            const std::string& uri, const Doc& doc,
                                                            ippwire::Message req, int fd,
                                                            int64_t size, bool gzip,
                                                            base::Error& cut, BodyHooks hooks,
                                                            bool* madeBadly = nullptr);
  // Whether operations-supported of a printer-attributes answer lists op.
  static bool takesOperation(const ippwire::Message& answer, uint16_t op);
  void refuse(const std::string& uri, bool Offers::*what);

  mutable std::mutex userMu;
  std::string user{kUser};  // guarded by userMu

  mutable std::mutex upgradedMu;
  // Authorities (host:port of the http address) of printers that answered
  // 426 Upgrade Required. Only ever grows. Guarded by upgradedMu.
  std::set<std::string, std::less<>> upgradedHosts;

  struct Compression {
    Offers offers;
    base::MonoTime until;  // when to ask again
  };
  std::mutex compressionMu;
  // What each printer (by its URI) said of compression-supported and
  // operations-supported. Kept apart from the printer's stored
  // capabilities, so that every printer, however long stored, is asked.
  // Guarded by compressionMu.
  std::map<std::string, Compression, std::less<>> compression;
};

}  // namespace tarnwick::printers
