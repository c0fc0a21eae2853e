// The queue object: construction, spool names, the wake signal, logging.
#include "internal/queue/queue.h"

#include <string>
#include <utility>

namespace tarnwick::queue {

std::unique_ptr<Queue> Queue::New(store::Store& st, std::string spool, Converter conv,
                                  printers::BackendFactory backendFor,
                                  std::shared_ptr<base::log::Logger> log, Timing timing,
                                  ShareRule shares) {
  // The constructor is private, which std::make_unique could not call, so the object is made with
  // a plain new and owned at once.
  return std::unique_ptr<Queue>(new Queue(st, std::move(spool), std::move(conv),
                                          std::move(backendFor), std::move(log),
                                          std::move(timing), shares));
}

Queue::Queue(store::Store& st, std::string spool, Converter conv,
             printers::BackendFactory backendFor, std::shared_ptr<base::log::Logger> log,
             Timing timing, ShareRule shares)
    : st_(&st),
      spool_(std::move(spool)),
      conv_(std::move(conv)),
      backendFor_(std::move(backendFor)),
      log_(std::move(log)),
      timing_(std::move(timing)),
      shares_(shares) {}

Queue::~Queue() {
  // Workers use this object's members and may still keep prepared documents, so they must all have
  // ended before the kept ones are dropped; in the other order one kept late would be missed.
  wg_.Wait();
  dropAllPrepared();
}

// Job 42 gives "/spool/42.in" for the folder "/spool" as for "/spool/"; an empty folder gives
// "42.in", relative to the working directory.
std::string Queue::spoolPath(int64_t id) const {
  std::string name = std::to_string(id) + ".in";
  if (spool_.empty()) return name;
  if (spool_.back() == '/') return spool_ + name;
  return spool_ + "/" + name;
}

void Queue::signal() {
  {
    // Setting the flag under the lock keeps a waiter from missing it between its test of the flag
    // and its sleep.
    std::lock_guard<std::mutex> lock(wakeMu_);
    wakePending_ = true;  // a wake-up already pending absorbs this one
  }
  wakeCv_.notify_all();
}

void Queue::logError(std::string_view msg, base::log::Attrs attrs) {
  // The default logger is looked up at each record, so a later change of it takes effect; it may
  // be null too, hence the test below.
  auto l = log_ ? log_ : base::log::Default();
  if (l && l->Enabled(base::log::Level::kError))
    l->Log(base::log::Level::kError, msg, std::vector<base::log::Attr>(attrs));
}

void Queue::logInfo(std::string_view msg, base::log::Attrs attrs) {
  auto l = log_ ? log_ : base::log::Default();
  if (l && l->Enabled(base::log::Level::kInfo))
    l->Log(base::log::Level::kInfo, msg, std::vector<base::log::Attr>(attrs));
}

void Queue::logWarn(std::string_view msg, base::log::Attrs attrs) {
  auto l = log_ ? log_ : base::log::Default();
  // The attributes are copied into a vector only once the level is known to be enabled.
  if (l && l->Enabled(base::log::Level::kWarn))
    l->Log(base::log::Level::kWarn, msg, std::vector<base::log::Attr>(attrs));
}

}  // namespace tarnwick::queue
