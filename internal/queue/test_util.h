// Test fixtures of the queue: a real store in a temporary folder, a clock
// the test moves, a recording backend and a capturing logger.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/printers/backend.h"
#include "internal/printers/busy.h"
#include "internal/queue/queue.h"
#include "internal/store/store.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/latch.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/small_disk.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::queue::testing {

// The shared temporary folder.
using ::tarnwick::testutil::TempDir;

using ::tarnwick::testutil::FakeClock;

// A fixed, whole-second starting time for fake clocks.
[[nodiscard]] base::Time T0();

// One call of a backend's Print, as the backend saw it.
struct PrintCall {
  model::Printer printer;
  printers::Doc doc;
  std::string data;  // the file's content when Print was called
  base::Time at;     // the fake clock's time
};

// A backend factory whose backends record every call and answer with the
// handler (success when none is set). Thread-safe.
class FakeBackends {
 public:
  using Handler = std::function<base::Status(const base::Context&, const PrintCall&)>;
  explicit FakeBackends(FakeClock* clock = nullptr) : clock_(clock) {}

  void SetHandler(Handler h);
  // What the backends' StateReporter answers (none set: an error, as from
  // a printer that cannot tell), and how often it was asked.
  using ReadyHandler =
      std::function<base::Result<bool>(const base::Context&, const model::Printer&)>;
  void SetReady(ReadyHandler h);
  [[nodiscard]] int ReadyAsked();
  // What the backends' StateReporter says of the printer's condition
  // (none set: that it cannot tell), and how often it was asked.
  using StateHandler = std::function<base::Result<printers::Condition>(const model::Printer&)>;
  void SetStateOf(StateHandler h);
  [[nodiscard]] int StateAsked();
  // The factory to hand to the queue; the FakeBackends must outlive it.
  [[nodiscard]] printers::BackendFactory Factory();
  // Makes the factory itself fail for printers of this id.
  void FailFactory(int64_t printerID, base::Error err);

  [[nodiscard]] std::vector<PrintCall> Calls();
  // The spooler ids given to Withdraw, in order, and what Withdraw answers
  // (none set: success).
  [[nodiscard]] std::vector<int64_t> Withdrawn();
  using WithdrawHandler = std::function<base::Status(int64_t id)>;
  void SetWithdraw(WithdrawHandler h);
  // What Resume answers (none set: send again), and the ids it was asked
  // about, in order.
  using ResumeHandler = std::function<base::Result<printers::Resumed>(const base::Context&,
                                                                      const printers::KeptJob&)>;
  void SetResume(ResumeHandler h);
  [[nodiscard]] std::vector<int64_t> Resumed();
  [[nodiscard]] size_t Count();
  // Waits until at least n calls have been made (or 20 s have passed).
  bool WaitCount(size_t n);
  // The most calls that ran at the same time for one printer / in all.
  [[nodiscard]] int MaxConcurrentPerPrinter();
  [[nodiscard]] int MaxConcurrent();

 private:
  friend class fakeBackend;
  base::Status print(const base::Context& ctx, const model::Printer& p, const printers::Doc& d);
  base::Result<bool> ready(const base::Context& ctx, const model::Printer& p);
  base::Result<printers::Condition> stateOf(const model::Printer& p);
  base::Status withdraw(int64_t id);
  base::Result<printers::Resumed> resume(const base::Context& ctx, const printers::KeptJob& kept);

  FakeClock* clock_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  Handler handler_;
  ReadyHandler ready_;
  int readyAsked_ = 0;
  StateHandler state_;
  int stateAsked_ = 0;
  std::map<int64_t, base::Error> factoryErrors_;
  std::vector<PrintCall> calls_;
  std::vector<int64_t> withdrawn_;
  WithdrawHandler withdraw_;
  ResumeHandler resume_;
  std::vector<int64_t> resumed_;
  std::map<std::string, int> activePer_;
  int active_ = 0;
  int maxPer_ = 0;
  int max_ = 0;
};

// What a printer answers while it prints another job (wraps printers::ErrBusy).
[[nodiscard]] base::Error BusyError();

// A converter that passes every document through unchanged.
[[nodiscard]] Converter PassThrough();

using ::tarnwick::testutil::SmallDisk;

// The shared test logger that keeps every record.
using ::tarnwick::testutil::CaptureLogger;

// A gate that print handlers wait on until the test opens it (or 20 s pass,
// so that a fault shows as a failure rather than a hang).
using Gate = ::tarnwick::testutil::Latch;

// Waits up to 20 s for pred to hold, polling; false when it never did.
bool Eventually(const std::function<bool()>& pred);

// Reads a whole file ("" when it cannot be read) / writes one.
[[nodiscard]] std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
[[nodiscard]] bool Exists(const std::string& path);
// The names of the entries of a folder, sorted.
[[nodiscard]] std::vector<std::string> List(const std::string& dir);

// A PDF job of the device given (0: none) for the printer, as a Print-Job
// of one copy makes it.
model::Job IPPJob(int64_t device, int64_t printer);

// Odoo job 77 of link 4 ("Delivery slip", a PDF of one copy) for the
// printer, as a poller hands it to SubmitOdoo.
model::Job OdooJob(int64_t printer);

// A document of n bytes that counts what was read of it.
class SizedDoc final : public base::io::Reader {
 public:
  explicit SizedDoc(int64_t n) : left_(n) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  [[nodiscard]] int64_t read() const { return read_; }

 private:
  int64_t left_;
  int64_t read_ = 0;
};

// A printer row of the kind given, stored; returns it with its id.
model::Printer AddPrinter(store::Store& st, std::string slug, std::string kind = "ipp",
                          std::string language = "pdf");

// The queue, its store and its spool folder in one temporary folder, with a
// fake clock and fake backends; the dispatcher runs on its own thread
// between StartRun and StopRun.
class Harness {
 public:
  Harness();
  // With the store and the spool folder in dataDir rather than in dir.
  explicit Harness(std::string dataDir);
  ~Harness();

  // Builds the queue (again, after a change of timing or converter).
  void Build();
  // Builds the queue with a sleep that moves the fake clock instead of
  // waiting (and ends at once when its context has ended).
  void SleepMovesClock();
  // Builds the queue on the real wall and steady clocks.
  void RealClocks();
  void StartRun();
  void StopRun();
  // Stores a pending IPP job with a document, through SubmitIPP.
  int64_t Submit(int64_t printerID, const std::string& data,
                 std::string format = "application/pdf");
  model::Job Job(int64_t id);

  TempDir dir;
  std::string spool;
  std::unique_ptr<store::Store> st;
  FakeClock clock{T0()};
  FakeBackends backends{&clock};
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  Converter conv = PassThrough();
  Timing timing;
  ShareRule shares;
  std::unique_ptr<Queue> q;

 private:
  base::Context runCtx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread runner_;
};

}  // namespace tarnwick::queue::testing
