// The job queue as the IPP print service's intake: the adapter that lets
// ippserver depend on its Submitter interface alone, never on the queue.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/ippserver/service.h"
#include "internal/printers/busy.h"
#include "internal/queue/queue.h"

namespace tarnwick::app {

// The job queue as a Submitter; q must outlive it. Safe from many request
// threads at once, as the queue's intake is.
class QueueSubmitter final : public ippserver::Submitter {
 public:
  // How long a cancel waits for the printer's word on the job: a printer
  // that does not answer holds the device's request no longer. A copy not
  // taken back by then is taken back later all the same.
  static constexpr base::Duration kCancelWait = std::chrono::seconds(3);

  static constexpr int32_t kPrinterProcessing = 4;

  explicit QueueSubmitter(queue::Queue& q) : q_(q) {}
  base::Result<int64_t> SubmitIPP(const base::Context& ctx, model::Job job,
                                  base::io::Reader& doc) override {
    return told(q_.SubmitIPP(ctx, std::move(job), doc));
  }
  base::Result<int64_t> CreateIPP(model::Job job) override {
    return told(q_.CreateIPP(std::move(job)));
  }
  void Cancelled(int64_t jobID) override {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCancelWait);
    if (auto st = q_.SettleCancelled(ctx, jobID); !st)
      base::log::Warn("app: withdraw the spooler job of a cancelled job",
                      {{"job", jobID}, {"err", st.error()}});
    cancel();
  }
  ippserver::PrinterCondition Condition(const model::Printer& p) override {
    queue::PrinterCondition c = q_.Condition(p);
    std::string holding = printers::HoldingReasons(c.Reasons);
    return {c.Stopped, std::move(c.Reasons), c.State == kPrinterProcessing, std::move(holding)};
  }

 private:
  // The queue's refusal for a share as the print service knows it.
  static base::Result<int64_t> told(base::Result<int64_t> id) {
    if (!id && base::Is(id.error(), queue::ErrOverShare))
      return base::Fail(base::WrapErrors(id.error().Text(), {ippserver::ErrOverShare, id.error()}));
    return id;
  }

  queue::Queue& q_;
};

}  // namespace tarnwick::app
