/*
 * Lets queue tests run a real store and spool folder against printers that are only callbacks. The
 * queue asks the factory for a backend, and that backend forwards its calls to the one
 * FakeBackends that made it, which records the call under its mutex and then runs the test's
 * handler outside it. The harness ties these to a clock moved by hand, and a changed timing or
 * converter reaches the queue through another Build.
 */
#include "internal/queue/test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnwick::queue::testing {

base::Time T0() { return base::FromUnix(1'750'000'000); }

// ---- fake backends ----

class fakeBackend : public printers::Backend, public printers::StateReporter {
 public:
  // Keeps its own copy of the printer, so a handler sees the row as it was when the queue asked
  // for this backend, even if the store's row changes later.
  fakeBackend(FakeBackends* owner, model::Printer p) : owner_(owner), p_(std::move(p)) {}
  base::Status Print(const base::Context& ctx, const printers::Doc& doc) override {
    return owner_->print(ctx, p_, doc);
  }
  base::Result<bool> Ready(const base::Context& ctx) override { return owner_->ready(ctx, p_); }
  base::Result<printers::Condition> StateOf(const base::Context&) override {
    return owner_->stateOf(p_);
  }
  base::Status Withdraw(const base::Context&, int64_t id) override { return owner_->withdraw(id); }
  base::Result<printers::Resumed> Resume(const base::Context& ctx,
                                         const printers::KeptJob& kept) override {
    return owner_->resume(ctx, kept);
  }

 private:
  FakeBackends* owner_;
  model::Printer p_;
};

void FakeBackends::SetHandler(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(h);
}

printers::BackendFactory FakeBackends::Factory() {
  return [this](const model::Printer& p) -> base::Result<std::unique_ptr<printers::Backend>> {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Looked up on each call of the factory, so FailFactory also works after the queue has been
      // given the factory.
      auto it = factoryErrors_.find(p.ID);
      if (it != factoryErrors_.end()) return base::Fail(it->second);
    }
    return std::make_unique<fakeBackend>(this, p);
  };
}

void FakeBackends::SetReady(ReadyHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  ready_ = std::move(h);
}

base::Result<bool> FakeBackends::ready(const base::Context& ctx, const model::Printer& p) {
  ReadyHandler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    readyAsked_++;
    // The handler is copied under the lock and called without it: it may block on a gate or call
    // back into this object, and either would deadlock on mu_ if it were still held.
    h = ready_;
  }
  if (!h) return base::Fail(base::NewError("fake printer: cannot tell its state"));
  return h(ctx, p);
}

void FakeBackends::SetStateOf(StateHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = std::move(h);
}

int FakeBackends::StateAsked() {
  std::lock_guard<std::mutex> lock(mu_);
  return stateAsked_;
}

base::Result<printers::Condition> FakeBackends::stateOf(const model::Printer& p) {
  StateHandler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stateAsked_++;
    h = state_;
  }
  if (!h) return base::Fail(printers::ErrNoCondition);
  return h(p);
}

base::Status FakeBackends::withdraw(int64_t id) {
  WithdrawHandler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the handler answers, so an id whose withdrawal is refused is listed too.
    withdrawn_.push_back(id);
    h = withdraw_;
  }
  return h ? h(id) : base::Ok();
}

void FakeBackends::SetWithdraw(WithdrawHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  withdraw_ = std::move(h);
}

void FakeBackends::SetResume(ResumeHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  resume_ = std::move(h);
}

std::vector<int64_t> FakeBackends::Resumed() {
  std::lock_guard<std::mutex> lock(mu_);
  return resumed_;
}

base::Result<printers::Resumed> FakeBackends::resume(const base::Context& ctx,
                                                     const printers::KeptJob& kept) {
  ResumeHandler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    resumed_.push_back(kept.ID);
    h = resume_;
  }
  if (!h) return printers::Resumed::kSendAgain;
  return h(ctx, kept);
}

std::vector<int64_t> FakeBackends::Withdrawn() {
  std::lock_guard<std::mutex> lock(mu_);
  return withdrawn_;
}

int FakeBackends::ReadyAsked() {
  std::lock_guard<std::mutex> lock(mu_);
  return readyAsked_;
}

base::Error BusyError() {
  return base::WrapErrors("ipp ipp://fake/ipp/print: status 0x0507 server-error-busy",
                          {printers::ErrBusy});
}

void FakeBackends::FailFactory(int64_t printerID, base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  factoryErrors_[printerID] = std::move(err);
}

base::Status FakeBackends::print(const base::Context& ctx, const model::Printer& p,
                                 const printers::Doc& d) {
  // Reads the file before the handler runs, so the record keeps what the printer was given even if
  // the file is later changed or removed. Without a fake clock the call is stamped with wall time.
  PrintCall call{p, d, ReadFile(d.Path), clock_ ? clock_->Now() : base::Now()};
  // Concurrency is counted by the queue's lock key, not by p.ID: rows that yield the same key
  // count as one printer.
  const std::string key = lockKey(p);
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    active_++;
    max_ = std::max(max_, active_);
    // The peaks never go down. With two overlapping calls for one key and a third for another,
    // max_ becomes 3 and maxPer_ 2, and both stay so once the calls have ended.
    maxPer_ = std::max(maxPer_, ++activePer_[key]);
    h = handler_;
  }
  // Wakes WaitCount before the handler runs, so a test can wait for a call to begin while its
  // handler is still held at a gate.
  cv_.notify_all();
  base::Status s = h ? h(ctx, call) : base::Ok();
  {
    std::lock_guard<std::mutex> lock(mu_);
    active_--;
    activePer_[key]--;
  }
  cv_.notify_all();
  return s;
}

std::vector<PrintCall> FakeBackends::Calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

size_t FakeBackends::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

// Counts calls begun, not ended: the nth may still be in its handler when this returns true.
bool FakeBackends::WaitCount(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
}

int FakeBackends::MaxConcurrentPerPrinter() {
  std::lock_guard<std::mutex> lock(mu_);
  return maxPer_;
}

int FakeBackends::MaxConcurrent() {
  std::lock_guard<std::mutex> lock(mu_);
  return max_;
}

Converter PassThrough() {
  return [](const base::Context&, const std::string& path, std::string_view format,
            const model::Caps&, const convert::Options&) -> base::Result<convert::Output> {
    // The output is the input path itself; no second file is made.
    return convert::Output{path, std::string(format)};
  };
}

// ---- helpers ----

bool Eventually(const std::function<bool()>& pred) {
  // Measured on the real steady clock, since a fake clock would not reach the deadline by itself.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // A failed ASSERT returns from this function only; the calling test goes on, marked as failed.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // Looks at the entry itself without following links, so a dangling symlink counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

model::Job IPPJob(int64_t device, int64_t printer) {
  model::Job j;
  j.Source = std::string(model::kSourceIPP);
  j.DeviceID = device;
  j.PrinterID = printer;
  j.Title = "doc";
  j.Format = "application/pdf";
  j.Copies = 1;
  return j;
}

// The link and job ids are fixed, so two calls describe the same Odoo job; a test that needs two
// must change OdooJobID.
model::Job OdooJob(int64_t printer) {
  model::Job j;
  j.OdooLinkID = 4;
  j.OdooJobID = 77;
  j.Title = "Delivery slip";
  j.Format = "application/pdf";
  j.Copies = 1;
  j.PrinterID = printer;
  return j;
}

// Makes its bytes as they are asked for, so a huge document takes no memory. Ten bytes read
// through a buffer of four come as 4, 4 and 2, then ErrEOF.
base::Result<size_t> SizedDoc::Read(std::span<char> buf) {
  if (left_ == 0) return base::Fail(base::ErrEOF);
  size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(left_));
  std::fill_n(buf.data(), n, 'x');
  left_ -= static_cast<int64_t>(n);
  read_ += static_cast<int64_t>(n);
  return n;
}

model::Printer AddPrinter(store::Store& st, std::string slug, std::string kind,
                          std::string language) {
  model::Printer p;
  p.Slug = slug;
  p.Name = slug;
  p.Kind = std::move(kind);
  p.URI = "ipp://127.0.0.1:1/ipp/print";
  p.Language = std::move(language);
  p.Site = "main";
  p.Enabled = true;
  p.Caps.Formats = {"application/pdf"};
  auto id = st.UpsertPrinter(p);
  EXPECT_TRUE(id) << id.error().Text();
  p.ID = id ? *id : 0;
  return p;
}

// ---- the harness ----

Harness::Harness() : Harness(std::string()) {}

Harness::Harness(std::string dataDir) {
  if (dataDir.empty()) dataDir = dir.path();
  spool = dataDir + "/spool";
  // Also creates dataDir itself when it is absent, which has to happen before the store is opened
  // in it.
  std::filesystem::create_directories(spool);
  auto opened = store::Open(dataDir + "/tarnwick.db");
  EXPECT_TRUE(opened) << opened.error().Text();
  if (opened) st = std::move(*opened);
  timing.now = [this] { return clock.Now(); };
  // The busy waits' steady clock moves with the fake clock.
  timing.mono = [this] {
    // Both clocks derive from the one fake clock, so advancing it by 5 s moves deadlines on either
    // by 5 s.
    return base::MonoTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        clock.Now().time_since_epoch()));
  };
  timing.pollEvery = std::chrono::milliseconds(20);
  Build();
}

// The order matters: the runner thread uses q, and q uses the store, so the thread ends first and
// the store closes last.
Harness::~Harness() {
  StopRun();
  q.reset();
  if (st) (void)st->Close();
}

// Call only while the dispatcher is stopped, as this destroys the queue that Run would be using.
// The store and spool keep their contents.
void Harness::Build() { q = Queue::New(*st, spool, conv, backends.Factory(), log, timing, shares); }

void Harness::SleepMovesClock() {
  timing.sleep = [this](const base::Context& ctx, base::Duration d) -> base::Status {
    // An ended context is checked first, so a cancelled sleep leaves the clock where it was.
    if (ctx.Done()) return base::Fail(ctx.Err());
    clock.Advance(d);
    return base::Ok();
  };
  Build();
}

// Leaves timing.sleep as it is, and the fake backends still stamp their calls with the fake clock.
void Harness::RealClocks() {
  timing.now = base::Now;
  timing.mono = [] { return std::chrono::steady_clock::now(); };
  Build();
}

// Needs a StopRun before it is called again: assigning to a thread that is still joinable ends the
// process.
void Harness::StartRun() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  runCtx_ = ctx;
  cancel_ = cancel;
  runner_ = std::thread([this, ctx] { q->Run(ctx); });
}

// Cancels before joining, since Run is given no other signal to end. A second call does nothing,
// so the destructor may follow a test's own StopRun.
void Harness::StopRun() {
  if (cancel_) cancel_();
  if (runner_.joinable()) runner_.join();
  cancel_ = nullptr;
}

int64_t Harness::Submit(int64_t printerID, const std::string& data, std::string format) {
  model::Job j = IPPJob(0, printerID);
  j.Format = std::move(format);
  base::io::StringReader r(data);
  auto id = q->SubmitIPP(base::Context::Background(), j, r);
  EXPECT_TRUE(id) << id.error().Text();
  return id ? *id : 0;
}

model::Job Harness::Job(int64_t id) {
  auto j = st->JobByID(id);
  EXPECT_TRUE(j) << j.error().Text();
  return j ? *j : model::Job{};
}

}  // namespace tarnwick::queue::testing
