// The backend of printers of kind ipp, on the IPP client.

#include "internal/printers/ipp_internal.h"

namespace tarnwick::printers {

base::Status ippBackend::Print(const base::Context& ctx, const Doc& doc) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  return client.Print(ctx, uri_, doc);
}

base::Result<Resumed> ippBackend::Resume(const base::Context& ctx, const KeptJob& kept) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  if (kept.ID == kUnansweredJob) return client.FindUnanswered(ctx, uri_, kept);
  // A job that never had all of its document is never followed: taken
  // back, it is sent again whole.
  if (cutMark(kept.Mark)) return client.TakeBackCut(ctx, uri_, kept);
  return client.Follow(ctx, uri_, kept, true);
}

base::Status ippBackend::Withdraw(const base::Context& ctx, int64_t id) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  return client.Cancel(ctx, uri_, id);
}

base::Status ippBackend::WithdrawKept(const base::Context& ctx, const KeptJob& kept) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  if (kept.ID == 0) return client.CancelUnnamed(ctx, uri_, kept);
  if (kept.ID == kUnansweredJob) return client.CancelUnanswered(ctx, uri_, kept);
  return client.Cancel(ctx, uri_, kept);
}

base::Result<bool> ippBackend::Ready(const base::Context& ctx) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  return client.Ready(ctx, uri_);
}

base::Result<Condition> ippBackend::StateOf(const base::Context& ctx) {
  IPPClient& client = client_ ? *client_ : IPPClient::Default();
  return client.StateOf(ctx, uri_);
}

}  // namespace tarnwick::printers
