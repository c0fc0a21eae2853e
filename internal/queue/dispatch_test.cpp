// The dispatcher, the workers, the retry rule and Idle.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/printers/backend.h"
#include "internal/queue/test_util.h"
#include "internal/store/test_db.h"

namespace tarnwick::queue {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Exists;
using testing::Gate;
using testing::Harness;
using testing::PrintCall;
using testing::T0;

// Four jobs wait for one printer before the run starts, so a dispatcher that gave a printer more
// than one worker would have work for the extra ones. The handler keeps each print busy for 20ms
// to make an overlap visible. The order is read from the recorded data: call 0 must carry "job 1",
// call 3 "job 4".
TEST(Dispatch, OnePrintersJobsPrintOneAfterAnotherInIdOrder) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  std::vector<int64_t> ids;
  for (int i = 1; i <= 4; i++) ids.push_back(h.Submit(p.ID, "job " + std::to_string(i)));
  h.backends.SetHandler([](const base::Context&, const PrintCall&) {
    std::this_thread::sleep_for(20ms);  // room for a second worker to show up
    return base::Status();
  });
  h.StartRun();
  ASSERT_TRUE(h.backends.WaitCount(4));
  // WaitCount returns once the fourth print has begun, not once it has ended, so the last job's
  // row has to be polled for "done" before the run is stopped. Stopping earlier could cut that
  // print and put the job back to pending.
  ASSERT_TRUE(Eventually([&] { return h.Job(ids.back()).State == "done"; }));
  h.StopRun();

  auto calls = h.backends.Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(calls[i].data, "job " + std::to_string(i + 1));
  EXPECT_EQ(h.backends.MaxConcurrentPerPrinter(), 1);
  for (int64_t id : ids) {
    model::Job j = h.Job(id);
    EXPECT_EQ(j.State, "done");
    EXPECT_EQ(j.Attempts, 1);
    // The row no longer names the spool file once the job is done, so the check below gets the
    // file's path from the queue by the job's id.
    EXPECT_EQ(j.SpoolPath, "");
    // The harness clock stands at T0 until a test moves it, which is why times can be compared
    // exactly here.
    EXPECT_EQ(j.DoneAt, T0());
    EXPECT_FALSE(Exists(h.q->spoolPath(id)));
  }
}

TEST(Dispatch, TwoPrintersPrintAtTheSameTime) {
  Harness h;
  auto a = testing::AddPrinter(*h.st, "a");
  auto b = testing::AddPrinter(*h.st, "b");
  h.Submit(a.ID, "for a");
  h.Submit(b.ID, "for b");
  // A third job keeps printer a supplied with work while its first print is held. If it got a
  // worker of its own, the per-printer maximum would be 2 instead of 1.
  h.Submit(a.ID, "for a again");
  // Each first print waits until the other printer's print has begun.
  Gate aStarted, bStarted;
  // Written by the workers' threads and read by the test's, hence atomic.
  std::atomic<bool> timedOut{false};
  h.backends.SetHandler([&](const base::Context&, const PrintCall& c) {
    if (c.data == "for a") {
      aStarted.Open();
      // Wait gives false when the gate stays shut too long. With printers served one after the
      // other, the first print would wait for one that cannot begin, and the timeout would show it
      // instead of a hang.
      if (!bStarted.Wait()) timedOut = true;
    } else if (c.data == "for b") {
      bStarted.Open();
      if (!aStarted.Wait()) timedOut = true;
    }
    return base::Status();
  });
  h.StartRun();
  ASSERT_TRUE(h.backends.WaitCount(3));
  h.StopRun();
  EXPECT_FALSE(timedOut);
  // The gates force the two first prints to overlap, so 2 is reached, and two printers with one
  // print each allow no more.
  EXPECT_EQ(h.backends.MaxConcurrent(), 2);
  EXPECT_EQ(h.backends.MaxConcurrentPerPrinter(), 1);
}

TEST(Dispatch, JobThatBecomesDueWhileItsPrinterPrintsWaitsForThatWorker) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  const int64_t first = h.Submit(p.ID, "first");
  Gate release;
  h.backends.SetHandler([&](const base::Context&, const PrintCall& c) {
    // Only the first job is held. The second returns at once, so a second worker would show up in
    // the count right away.
    if (c.data == "first") release.Wait();
    return base::Status();
  });
  h.StartRun();
  ASSERT_TRUE(h.backends.WaitCount(1));
  // Several dispatch passes see the new job while the worker is busy.
  const int64_t second = h.Submit(p.ID, "second");
  // The worker is still held during this sleep, so the count can only rise if the new job was
  // given to another worker. The state of "second" is checked later, once the first print is
  // released.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.backends.Count(), 1u);
  release.Open();
  ASSERT_TRUE(h.backends.WaitCount(2));
  ASSERT_TRUE(Eventually([&] { return h.Job(second).State == "done"; }));
  h.StopRun();
  EXPECT_EQ(h.Job(first).State, "done");
  EXPECT_EQ(h.backends.MaxConcurrentPerPrinter(), 1);
  EXPECT_EQ(h.backends.Calls()[1].data, "second");
}

TEST(Dispatch, UploadWakesTheDispatcherAtOnce) {
  Harness h;
  // The timing has to be changed before Build, which makes the queue that uses it. With an hour
  // between polls, a missed wake-up cannot be hidden by the next poll.
  h.timing.pollEvery = 1h;
  h.Build();
  auto a = testing::AddPrinter(*h.st, "a");
  auto b = testing::AddPrinter(*h.st, "b");
  h.Submit(a.ID, "before");
  h.StartRun();
  // The first pass has run once a's job printed; b has no worker yet, so
  // only a wake-up (the next poll is an hour away) can start one.
  ASSERT_TRUE(h.backends.WaitCount(1));
  // This must come after the first print has begun. Submitted earlier, the job could be found by
  // the first pass itself and the test would prove nothing about waking.
  h.Submit(b.ID, "after");
  EXPECT_TRUE(h.backends.WaitCount(2));
  h.StopRun();
}

TEST(Dispatch, JobsWithoutPrinterAreNeverDispatched) {
  Harness h;
  // Printer id 0 stands for a job that has no printer. It is different from an id whose printer is
  // gone, which is dispatched and then fails (see "printer deleted" below).
  const int64_t id = h.Submit(0, "nowhere");
  h.StartRun();
  // Nothing can be waited for when nothing should happen, so the test gives the dispatcher time
  // for several polls and then checks that the job was left alone.
  std::this_thread::sleep_for(150ms);
  h.StopRun();
  EXPECT_EQ(h.backends.Count(), 0u);
  EXPECT_EQ(h.Job(id).State, "pending");
}

// What one attempt leaves behind, for every kind of outcome.
TEST(Attempt, PermanentAndPassingFailures) {
  static const base::Error busy =
      base::NewError("ipp ipp://127.0.0.1:1/ipp/print: server-error-busy");
  // One row of the table. Each row sets at most one of the three errors, so the stage that fails
  // is known: making the backend, converting, or printing. The defaults describe a PDF job on a
  // PDF printer that prints without trouble.
  struct Case {
    std::string name;
    std::string format = "application/pdf";
    std::string language = "pdf";
    bool noPrinter = false;
    base::Error convErr{};
    base::Error printErr{};
    base::Error factoryErr{};
    // expected
    std::string state{};
    std::string error{};
    // Whether the backend's print was called, not whether it succeeded: a print that returns an
    // error still counts as one call.
    bool printed = true;
  };
  // The rule behind the rows: an error of a known permanent kind ends the job, any other failure
  // here leaves it pending for a later try. The kind is found inside wrapped errors, as with
  // ErrRawRefused two levels down. For "partly printed" the inner error is the passing one, yet
  // the PartialError around it decides: with 1 of 3 copies out, sending the job again would print
  // that copy twice. The stored error is the full text of the outermost error.
  const std::vector<Case> cases = {
      {.name = "printed", .state = "done"},
      {.name = "passing print error", .printErr = busy, .state = "pending", .error = busy.Text()},
      {.name = "partly printed",
       .printErr = printers::PartialError::Make(1, 3, busy),
       .state = "failed",
       .error = "printers: 1 of 3 copies printed, then: " + busy.Text()},
      {.name = "driver refuses raw data",
       .printErr =
           base::Errorf("printers: print: {}", base::Errorf("x: {}", printers::ErrRawRefused)),
       .state = "failed",
       .error = "printers: print: x: " + printers::ErrRawRefused.Text()},
      {.name = "format the backend never takes",
       .printErr =
           base::WrapErrors("printers: CUPS queue \"Office\" cannot take \"image/urf\" documents",
                            {printers::ErrFormatRefused}),
       .state = "failed",
       .error = "printers: CUPS queue \"Office\" cannot take \"image/urf\" documents"},
      {.name = "malformed page ranges",
       .convErr = base::Errorf("{}: \"9-x\"", convert::ErrBadPageRanges),
       .state = "failed",
       .error = "convert: malformed page-ranges: \"9-x\"",
       .printed = false},
      {.name = "page too large",
       .convErr = base::Errorf("convert: page 1: {}", render::ErrPageTooLarge),
       .state = "failed",
       .error = "convert: page 1: render: page exceeds the 40 Mpx limit",
       .printed = false},
      {.name = "document gone",
       .convErr = base::ErrnoError("open", "/spool/1.in", ENOENT),
       .state = "failed",
       .error = "open /spool/1.in: no such file or directory",
       .printed = false},
      {.name = "renderer would not start",
       .convErr = base::Errorf("app: start PDF renderer: {}", base::NewError("engine exited")),
       .state = "pending",
       .error = "app: start PDF renderer: engine exited",
       .printed = false},
      {.name = "bad printer configuration",
       .factoryErr = base::NewError("printers: raw printer \"p1\" needs a host and port"),
       .state = "pending",
       .error = "printers: raw printer \"p1\" needs a host and port",
       .printed = false},
      {.name = "label data for a PDF printer",
       .format = "zpl",
       .state = "failed",
       .error = "printer does not take ZPL",
       .printed = false},
      {.name = "label data for a label printer",
       .format = "zpl",
       .language = "zpl",
       .state = "done"},
      {.name = "printer deleted",
       .noPrinter = true,
       .state = "failed",
       .error = "printer no longer exists",
       .printed = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row gives it its own store, log and call count, so the counts of 0
    // and 1 below hold for that row alone.
    Harness h;
    bool converted = false;
    h.conv = [&](const base::Context&, const std::string& path, std::string_view format,
                 const model::Caps&, const convert::Options&) -> base::Result<convert::Output> {
      converted = true;
      if (c.convErr) return base::Fail(c.convErr);
      return convert::Output{path, std::string(format)};
    };
    h.Build();
    auto p = testing::AddPrinter(*h.st, "p1", "ipp", c.language);
    // The failure is registered under the printer's id, so the printer has to be added first.
    if (c.factoryErr) h.backends.FailFactory(p.ID, c.factoryErr);
    h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
      if (c.printErr) return base::Fail(c.printErr);
      return base::Ok();
    });
    // No printer with id 999 is added, so the job points to a printer that does not exist, as it
    // would after a deletion.
    const int64_t id = h.Submit(c.noPrinter ? 999 : p.ID, "document", c.format);
    h.StartRun();
    // Both halves are needed. The attempt is counted as it begins, so Attempts is already 1 while
    // the job is printing, and before the claim the state is not "printing" either. Rows that fail
    // before the backend is called, such as the deleted printer, count as an attempt too.
    ASSERT_TRUE(
        Eventually([&] { return h.Job(id).Attempts == 1 && h.Job(id).State != "printing"; }));
    h.StopRun();

    model::Job j = h.Job(id);
    EXPECT_EQ(j.State, c.state);
    EXPECT_EQ(j.Error, c.error);
    EXPECT_EQ(j.Attempts, 1);
    EXPECT_EQ(h.backends.Count(), c.printed ? 1u : 0u);
    if (c.format == "zpl") {
      EXPECT_FALSE(converted);  // label data is never converted
    }
    // A job that will be tried again keeps its document and has no end time. Its next try is 30s
    // after the failure, and since the clock stands still it cannot start a second attempt before
    // the run stops.
    if (c.state == "pending") {
      EXPECT_EQ(j.NextTryAt, T0() + 30s);
      EXPECT_TRUE(Exists(j.SpoolPath));
      EXPECT_FALSE(j.DoneAt.has_value());
    } else {
      // An ended job, done or failed, gets its end time and loses its spool file.
      EXPECT_EQ(j.DoneAt, T0());
      EXPECT_EQ(j.SpoolPath, "");
      EXPECT_FALSE(Exists(h.q->spoolPath(id)));
    }
  }
}

TEST(Attempt, PassingFailureIsTriedAgainThirtySecondsLater) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  std::atomic<int> n{0};
  h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
    // The counter makes only the first call fail; the second one prints.
    if (n++ == 0) return base::Fail(base::NewError("raw 127.0.0.1:9100: i/o timeout"));
    return base::Ok();
  });
  const int64_t id = h.Submit(p.ID, "doc");
  h.StartRun();
  // The failure must be stored before the clock moves, because the next try is reckoned from the
  // time of the failure. Moving the clock too soon would shift it past T0 + 30s.
  ASSERT_TRUE(Eventually([&] { return h.Job(id).Attempts == 1 && h.Job(id).State == "pending"; }));
  // The two steps probe both sides of the limit: at T0 + 29s the job is not yet due, at exactly T0
  // + 30s it is.
  h.clock.Advance(29s);
  std::this_thread::sleep_for(200ms);  // ten polls: not due yet
  EXPECT_EQ(h.backends.Count(), 1u);
  h.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "done"; }));
  h.StopRun();
  auto calls = h.backends.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].at, T0() + 30s);
  model::Job j = h.Job(id);
  EXPECT_EQ(j.Attempts, 2);
  // The first attempt's error is wiped when a later one succeeds.
  EXPECT_EQ(j.Error, "");
}

TEST(Attempt, RetriesEndAfterOneHour) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
    return base::Fail(base::NewError("raw 127.0.0.1:9100: connection refused"));
  });
  const int64_t id = h.Submit(p.ID, "doc");
  // The job was taken at T0, so the clock makes it 59 minutes old before its first attempt. The
  // hour is thus tested by the job's age and not by a number of tries: it ends after only two.
  h.clock.Set(T0() + 59min);
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(id).Attempts == 1 && h.Job(id).State == "pending"; }));
  // The first failure comes at 59 minutes, within the hour, so one more try is planned for 59min
  // 30s.
  EXPECT_EQ(h.Job(id).NextTryAt, T0() + 59min + 30s);
  EXPECT_TRUE(Exists(h.q->spoolPath(id)));

  // At 61 minutes the planned try is due and runs, and its failure now falls after the hour. The
  // job ends as failed with the error of that last attempt.
  h.clock.Set(T0() + 61min);
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "failed"; }));
  h.StopRun();
  model::Job j = h.Job(id);
  EXPECT_EQ(j.Attempts, 2);
  EXPECT_EQ(j.Error, "raw 127.0.0.1:9100: connection refused");
  EXPECT_EQ(j.DoneAt, T0() + 61min);
  EXPECT_FALSE(Exists(h.q->spoolPath(id)));
}

// The write that counts the attempt right after the claim fails (a trigger
// of the test makes SQLite refuse it): the job goes back to pending instead
// of staying printing until the next start, and prints once writes work.
TEST(Attempt, FailedWriteAfterTheClaimPutsTheJobBack) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  const int64_t id = h.Submit(p.ID, "doc");
  {
    // A second connection to the same database file, closed at the end of this block before the
    // run starts.
    store::testing::RawDB raw(h.dir.Join("tarnwick.db"));
    // The trigger refuses only an update that raises attempts while the state is "printing". The
    // write that puts the job back sets the state to pending, so it gets through.
    raw.Exec(
        "CREATE TRIGGER refuse_claim BEFORE UPDATE OF attempts ON jobs "
        "WHEN NEW.state = 'printing' AND NEW.attempts > OLD.attempts "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  h.StartRun();
  // The log entry is the sign that the refused write has happened. The state alone would not tell,
  // as the job is pending both before the claim and after it was put back.
  ASSERT_TRUE(Eventually([&] { return !h.log->With("queue: job").empty(); }));
  h.StopRun();
  model::Job j = h.Job(id);
  EXPECT_EQ(j.State, "pending");
  // The count never reached the store, and a claim undone this way is not taken for a crash. The
  // document was not sent either.
  EXPECT_EQ(j.Attempts, 0);
  EXPECT_EQ(j.Crashes, 0);
  EXPECT_EQ(h.backends.Count(), 0u);
  auto logged = h.log->With("queue: job");
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].Get("err").find("database or disk is full"), std::string::npos)
      << logged[0].Get("err");

  store::testing::RawDB(h.dir.Join("tarnwick.db")).Exec("DROP TRIGGER refuse_claim");
  // The same harness is run again with the clock still at T0. The job prints without any advance,
  // so putting it back did not delay its next try.
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "done"; }));
  h.StopRun();
  j = h.Job(id);
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.Crashes, 0);
  EXPECT_EQ(h.backends.Count(), 1u);
}

TEST(Attempt, ShutdownDuringAPrintIsNoAttempt) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  h.backends.SetHandler([&](const base::Context& ctx, const PrintCall&) -> base::Status {
    // The wait ends early when the context is cancelled, which StopRun brings about. The handler
    // then returns an ordinary timeout error, which in a running server would count as an attempt;
    // here the stop decides, not the kind of error.
    ctx.WaitFor(20s);
    return base::Fail(base::NewError("raw 127.0.0.1:9100: i/o timeout"));
  });
  const int64_t id = h.Submit(p.ID, "doc");
  h.StartRun();
  ASSERT_TRUE(h.backends.WaitCount(1));
  EXPECT_EQ(h.Job(id).State, "printing");
  EXPECT_EQ(h.Job(id).Attempts, 1);  // counted as it began
  h.StopRun();
  model::Job j = h.Job(id);
  EXPECT_EQ(j.State, "pending");
  // The attempt counted at the start is taken back, from 1 to 0, and no error is stored.
  EXPECT_EQ(j.Attempts, 0);
  EXPECT_EQ(j.Error, "");
  // The job stays due at T0, so the next start can print it without a delay.
  EXPECT_EQ(j.NextTryAt, T0());
  EXPECT_TRUE(Exists(j.SpoolPath));
}

TEST(Attempt, ConversionOutputGoesAfterTheAttemptAndTheDocumentCarriesTheJob) {
  Harness h;
  // Filled in on the worker's thread and read only after StopRun.
  convert::Options seen;
  std::string output;
  h.conv = [&](const base::Context&, const std::string& path, std::string_view,
               const model::Caps& caps,
               const convert::Options& opts) -> base::Result<convert::Output> {
    seen = opts;
    EXPECT_EQ(caps.Formats, model::List<std::string>({"application/pdf"}));
    // The converted file lies beside the spooled document under a longer name. The fake only
    // creates it; removing it after the attempt is the queue's work, which the end of the test
    // checks.
    output = path + ".0123456789ab.out.pwg";
    testing::WriteFile(output, "converted");
    return convert::Output{output, "image/pwg-raster"};
  };
  h.Build();
  auto p = testing::AddPrinter(*h.st, "p1");
  // Each field set here is followed to where it arrives: the title, media, sides and color mode in
  // the document given to the backend, the media and page ranges also in the conversion options.
  // There the monochrome mode becomes Gray, and the long edge becomes Duplex without Tumble.
  model::Job in;
  in.Source = "ipp";
  in.PrinterID = p.ID;
  in.Title = "Minutes";
  in.Format = "image/jpeg";
  in.Media = "na_letter_8.5x11in";
  in.Sides = "two-sided-long-edge";
  in.ColorMode = "process-monochrome";
  // Zero copies means the client gave none. The backend must still be asked for 1.
  in.Copies = 0;
  in.PageRanges = "2-3";
  base::io::StringReader r("jpeg bytes");
  auto id = h.q->SubmitIPP(base::Context::Background(), in, r);
  ASSERT_TRUE(id);
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(*id).State == "done"; }));
  h.StopRun();

  auto calls = h.backends.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const printers::Doc& d = calls[0].doc;
  EXPECT_EQ(d.Path, output);
  EXPECT_EQ(calls[0].data, "converted");
  EXPECT_EQ(d.Format, "image/pwg-raster");
  EXPECT_EQ(d.Title, "Minutes");
  EXPECT_EQ(d.Copies, 1);
  EXPECT_EQ(d.Media, "na_letter_8.5x11in");
  EXPECT_EQ(d.Sides, "two-sided-long-edge");
  EXPECT_EQ(d.ColorMode, "process-monochrome");
  EXPECT_EQ(seen.Media, "na_letter_8.5x11in");
  EXPECT_TRUE(seen.Gray);
  EXPECT_TRUE(seen.Duplex);
  EXPECT_FALSE(seen.Tumble);
  EXPECT_EQ(seen.PageRanges, "2-3");
  // Neither the converted file nor the spooled document may outlive the job.
  EXPECT_FALSE(Exists(output));
  EXPECT_TRUE(testing::List(h.spool).empty());
}

TEST(Run, StoreFailuresAreLoggedAndRunGoesOn) {
  Harness h;
  // The store is closed before the run starts, so every pass meets the error from the beginning.
  ASSERT_TRUE(h.st->Close());
  h.StartRun();
  // Two entries are needed: one shows that the failure was logged, the second that the loop went
  // on to another pass after it.
  ASSERT_TRUE(Eventually([&] { return h.log->With("queue: list pending jobs").size() >= 2; }));
  h.StopRun();
  auto purge = h.log->With("queue: purge");
  // The listing failed at least twice by now while the purge was tried once, so the purge is not
  // part of every pass.
  ASSERT_EQ(purge.size(), 1u);
  EXPECT_EQ(purge[0].level, base::log::Level::kError);
  EXPECT_EQ(purge[0].Get("err"), "queue: purge jobs: store: database is closed");
}

TEST(Run, AbortsStaleCreatedJobsEverySweep) {
  Harness h;
  // Sweeps are spaced in real time, while a job's age is taken from the harness clock. That lets
  // the test run several sweeps before and after the job grows old.
  h.timing.sweepEvery = 30ms;
  h.Build();
  model::Job j;
  j.Source = "ipp";
  j.PrinterID = 1;
  j.State = "created";
  j.CreatedAt = T0();
  // Written straight to the store, as a job that was announced and whose document has not come
  // yet.
  auto id = h.st->CreateJob(j);
  ASSERT_TRUE(id);
  h.StartRun();
  // About three sweeps pass while the job's age is still zero, and they must leave it as it is.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.Job(*id).State, "created");
  h.clock.Advance(61s);
  EXPECT_TRUE(Eventually([&] { return h.Job(*id).State == "failed"; }));
  h.StopRun();
  EXPECT_EQ(h.Job(*id).Error, "aborted: no document");
}

// A printer that is off: its first job fails to connect and waits for the
// printer's retry time, which holds every job of it, those taken later and
// after a restart of the server too. Once the printer answers again, well
// before that time, the job it lost goes first, at once, and the others
// follow in the order taken.
TEST(PrinterAway, ItsJobsWaitForItAcrossARestartAndGoInOrderOnceItAnswers) {
  Harness h;
  h.timing.awayAskEvery = 20ms;
  h.Build();
  const auto p = testing::AddPrinter(*h.st, "office");
  // Switches the print, resume and ready handlers together, so the printer looks off or on from
  // every side at once.
  std::atomic<bool> off{true};
  // The error carries ErrConnRefused inside it and not just in its text, so code that looks for
  // the kind of error can find it.
  const base::Error refused =
      base::Errorf("ipp ipp://127.0.0.1:9/ipp/print: {}",
                   base::WrapErrors("dial tcp 127.0.0.1:9: connect: connection refused",
                                    {base::ErrConnRefused}));
  h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
    if (off) return base::Fail(refused);
    return base::Ok();
  });
  // The printer had taken the first job, and loses it when it comes back.
  h.backends.SetResume(
      [&](const base::Context&, const printers::KeptJob&) -> base::Result<printers::Resumed> {
        // Called for a job that already has an id at the printer. While the printer is off this
        // fails; afterwards kSendAgain says that the printer no longer has the job and the
        // document must be sent anew.
        if (off) return base::Fail(refused);
        return printers::Resumed::kSendAgain;
      });
  // The question put to a printer that is away. An error means it is still off, true that its jobs
  // may go.
  h.backends.SetReady([&](const base::Context&, const model::Printer&) -> base::Result<bool> {
    if (off) return base::Fail(refused);
    return true;
  });
  std::vector<int64_t> ids;
  ids.push_back(h.Submit(p.ID, "job 1"));
  model::Job held = h.Job(ids[0]);
  // Makes the job look as if an earlier run had sent it and the printer had given it id 17. This
  // is stored before the run starts, so that the first pass resumes the job instead of sending it.
  held.SpoolerJobID = 17;
  held.SpoolerSentAt = T0() - 1min;
  ASSERT_TRUE(h.st->UpdateJob(held));
  ids.push_back(h.Submit(p.ID, "job 2"));
  h.StartRun();
  // Waiting for a printer that holds the job is no attempt of ours.
  ASSERT_TRUE(Eventually([&] {
    auto retry = h.st->PrinterRetryTimes();
    return retry && retry->contains(p.ID) && h.Job(ids[0]).State == "pending";
  }));
  EXPECT_EQ(h.Job(ids[0]).Attempts, 0);
  EXPECT_EQ(h.Job(ids[0]).SpoolerJobID, 17) << "still followed there";
  // Taken once the printer's retry time was set.
  ids.push_back(h.Submit(p.ID, "job 3"));
  ids.push_back(h.Submit(p.ID, "job 4"));
  // Time for several polls and several questions to the printer, none of which may send a job.
  std::this_thread::sleep_for(200ms);

  // The server stops and starts again on the same database.
  h.StopRun();
  // The queue is dropped before the store it works on is closed. The reopened store and a new
  // queue then know only what was written to the database, so the printer's retry time has to come
  // from there.
  h.q.reset();
  ASSERT_TRUE(h.st->Close());
  auto reopened = store::Open(h.dir.Join("tarnwick.db"));
  ASSERT_TRUE(reopened) << reopened.error().Text();
  h.st = std::move(*reopened);
  h.Build();
  h.StartRun();
  std::this_thread::sleep_for(200ms);
  // Count covers print calls only; the failed resumes are not among them.
  EXPECT_EQ(h.backends.Count(), 0u) << "a job sent before the printer's retry time";
  for (int64_t id : ids) EXPECT_EQ(h.Job(id).Attempts, 0) << "job " << id;

  // The clock has not left T0, so the retry time cannot be reached. Only the printer's answer can
  // set the jobs free, which the check of each call's time confirms.
  off = false;
  ASSERT_TRUE(Eventually([&] { return h.Job(ids.back()).State == "done"; }))
      << h.Job(ids.back()).State;
  h.StopRun();
  auto calls = h.backends.Calls();
  // One print for each job. The first, lost by the printer, is sent once more and still goes ahead
  // of the others.
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < calls.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].data, "job " + std::to_string(i + 1)) << "in the order taken";
    EXPECT_LT(calls[i].at, T0() + 30s) << "waited for the retry time, not for the printer";
    EXPECT_EQ(h.Job(ids[i]).State, "done") << h.Job(ids[i]).Error;
  }
  auto retries = h.st->PrinterRetryTimes();
  ASSERT_TRUE(retries);
  EXPECT_TRUE(retries->empty()) << "the printer is back";
  EXPECT_FALSE(h.log->With("queue: the printer answers again; its jobs go now").empty());
}

// A printer whose backend cannot say whether it answers (a raw socket) is
// tried again at its retry time, with all its jobs in the order taken.
TEST(PrinterAway, OneThatCannotBeAskedIsTriedAgainAtItsRetryTime) {
  Harness h;
  h.timing.awayAskEvery = 20ms;
  h.Build();
  // No ready handler is set in this test. The jobs are ZPL for a ZPL printer and so need no
  // conversion.
  const auto p = testing::AddPrinter(*h.st, "labels", "raw", "zpl");
  std::atomic<bool> off{true};
  h.backends.SetHandler([&](const base::Context&, const PrintCall&) -> base::Status {
    if (off)
      return base::Fail(base::WrapErrors("dial tcp 127.0.0.1:9100: connect: connection refused",
                                         {base::ErrConnRefused}));
    return base::Ok();
  });
  std::vector<int64_t> ids{h.Submit(p.ID, "job 1", "zpl")};
  h.StartRun();
  ASSERT_TRUE(
      Eventually([&] { return h.Job(ids[0]).Attempts == 1 && h.Job(ids[0]).State == "pending"; }));
  ids.push_back(h.Submit(p.ID, "job 2", "zpl"));
  // The printer works again from here on, but nothing tells the queue. Asking every 20ms does not
  // help with this backend, so the count stays at 1 until the retry time.
  off = false;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.backends.Count(), 1u) << "sent before the printer's retry time";
  h.clock.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return h.Job(ids.back()).State == "done"; }));
  h.StopRun();
  auto calls = h.backends.Calls();
  // The failed first send of job 1 is call 0; after 30s job 1 is sent again as call 1, and job 2
  // follows.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].data, "job 1");
  EXPECT_EQ(calls[2].data, "job 2");
}

TEST(Idle, ByTheStateOfTheJobs) {
  struct Case {
    std::string name;
    std::string state;
    int64_t printerID;
    base::Duration nextTry;  // after the clock's now
    bool idle;
  };
  // The queue is idle when no job has work to do now. A pending job counts as work only if it has
  // a printer and is due: at 0s or -10s it is, at 1s it is not. Jobs being created, received or
  // printed count in any case. An empty state stands for a store without jobs.
  for (const Case& c : std::vector<Case>{
           {"no jobs", "", 1, 0s, true},
           {"created job waits for its document", "created", 1, 0s, false},
           {"receiving", "receiving", 1, 0s, false},
           {"printing", "printing", 1, 0s, false},
           {"pending and due", "pending", 1, 0s, false},
           {"pending, due earlier", "pending", 1, -10s, false},
           {"pending, waiting for a later try", "pending", 1, 1s, true},
           {"pending without a printer", "pending", 0, 0s, true},
           {"ended jobs only", "failed", 1, 0s, true},
       }) {
    SCOPED_TRACE(c.name);
    // The run is not started, so the answer rests on the stored jobs alone and no worker changes
    // their state.
    Harness h;
    if (!c.state.empty()) {
      model::Job j;
      j.PrinterID = c.printerID;
      j.State = c.state;
      j.CreatedAt = T0();
      j.NextTryAt = T0() + c.nextTry;
      ASSERT_TRUE(h.st->CreateJob(j));
    }
    auto idle = h.q->Idle();
    ASSERT_TRUE(idle) << idle.error().Text();
    EXPECT_EQ(*idle, c.idle);
  }
}

TEST(Idle, NotWhileAWorkerRuns) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  Gate release;
  h.backends.SetHandler([&](const base::Context&, const PrintCall&) {
    release.Wait();
    return base::Status();
  });
  const int64_t id = h.Submit(p.ID, "doc");
  h.StartRun();
  ASSERT_TRUE(h.backends.WaitCount(1));
  // The fallback is the wrong answer on purpose: an error would read as true and fail the check.
  // The later check uses false for the same reason.
  EXPECT_EQ(h.q->Idle().value_or(true), false);
  release.Open();
  ASSERT_TRUE(Eventually([&] { return h.Job(id).State == "done"; }));
  // The job's row says done before the worker has quite finished, so idleness may follow a moment
  // later and is polled for.
  EXPECT_TRUE(Eventually([&] { return h.q->Idle().value_or(false); }));
  h.StopRun();
}

TEST(Idle, StoreErrorIsReturned) {
  Harness h;
  ASSERT_TRUE(h.st->Close());
  auto idle = h.q->Idle();
  ASSERT_FALSE(idle);
  // The error must reach the caller, who could otherwise take an unreadable store for an idle
  // queue.
  EXPECT_TRUE(base::Is(idle.error(), store::ErrClosed));
}

// The server's stop: the send under way may end within the bound the
// caller gives, no other job is begun meanwhile, and a send still under way
// at the bound is cut as a stop cuts it (not an attempt, kept what the
// printer took). A printer that has the whole document ends the wait.
TEST(Stop, TheSendUnderWayMayEndAndNoOtherBegins) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  Gate release;
  h.backends.SetHandler([&](const base::Context&, const PrintCall&) {
    release.Wait();
    return base::Status();
  });
  const int64_t first = h.Submit(p.ID, "first");
  const int64_t second = h.Submit(p.ID, "second");
  h.StartRun();
  // The first send has to be under way before the stop begins; otherwise neither job would be
  // started.
  ASSERT_TRUE(h.backends.WaitCount(1));
  h.q->BeginStop();
  std::atomic<bool> waited{false};
  // WaitForSends blocks, so it runs on its own thread while the test holds the gate. Its bound of
  // 20s is far longer than the test needs, so the wait should end because the send does.
  std::thread waiter([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    h.q->WaitForSends(ctx);
    cancel();
    waited = true;
  });
  // The log entry shows that the waiter is really waiting. Without it, the next check could pass
  // simply because the thread had not started.
  ASSERT_TRUE(Eventually([&] {
    return !h.log->With("queue: waiting for the sends under way to finish before the stop").empty();
  }));
  EXPECT_FALSE(waited.load()) << "the wait ended with the send still under way";
  release.Open();
  waiter.join();
  // The wait ends with the send; the worker writes its outcome just after.
  EXPECT_TRUE(Eventually([&] { return h.Job(first).State == "done"; })) << h.Job(first).State;
  EXPECT_TRUE(h.log->With("queue: sends still under way at the stop are cut").empty());
  h.StopRun();
  // With the first print over, the printer is free and the second job is due. Only the stop begun
  // earlier keeps it from being sent.
  EXPECT_EQ(h.backends.Count(), 1u) << "a job was begun after the stop began";
  const model::Job j = h.Job(second);
  EXPECT_EQ(j.State, "pending");
  EXPECT_EQ(j.Attempts, 0);
}

TEST(Stop, WhatIsStillSentAtTheBoundIsCutAndKept) {
  struct Case {
    const char* name;
    // What the printer said of the job before the send was cut: 0 nothing,
    // else the id it named before it had the document (Named), or of the
    // job holding all of it (Accepted).
    int64_t named = 0;
    int64_t accepted = 0;
    // False when the printer has the whole document, since cutting the connection then loses
    // nothing. An id named before the document was handed over is not enough.
    bool waits;  // WaitForSends waits for it to its bound
  };
  const Case cases[] = {
      {"no id", 0, 0, true},
      {"named before the document", 5, 0, true},
      {"holding all of it", 0, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto p = testing::AddPrinter(*h.st, "p1");
    h.backends.SetHandler([&](const base::Context& ctx, const PrintCall& call) -> base::Status {
      // The ids are reported before the handler blocks, so they are known when the send is cut.
      // The handler then waits for its context and returns that context's error; "not cut" would
      // mean that no stop came.
      if (c.named) (void)call.doc.Named(c.named);
      if (c.accepted) (void)call.doc.Accepted(c.accepted);
      ctx.WaitFor(20s);
      return base::Fail(ctx.Err() ? ctx.Err() : base::NewError("not cut"));
    });
    const int64_t id = h.Submit(p.ID, "doc");
    h.StartRun();
    ASSERT_TRUE(h.backends.WaitCount(1));
    h.q->BeginStop();
    // Real time is measured here, because the harness clock does not move.
    const auto began = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
    h.q->WaitForSends(ctx);
    cancel();
    const auto took = std::chrono::steady_clock::now() - began;
    if (c.waits) {
      // The bound is 1s; 900ms leaves some room for the measurement while still telling a full
      // wait from one that ended at once.
      EXPECT_GE(took, 900ms);
      EXPECT_FALSE(h.log->With("queue: sends still under way at the stop are cut").empty());
    } else {
      EXPECT_LT(took, 900ms) << "waited for a job the printer had whole";
    }
    h.StopRun();
    const model::Job j = h.Job(id);
    EXPECT_EQ(j.State, "pending");
    EXPECT_EQ(j.Attempts, 0) << "a send cut by the stop is no attempt";
    // The id survives the cut, whichever way it was given: 0, 5 and 7 for the three rows. A later
    // start can use it to ask the printer about the job.
    EXPECT_EQ(j.SpoolerJobID, c.named ? c.named : c.accepted);
    EXPECT_TRUE(Exists(j.SpoolPath));
    EXPECT_EQ(h.backends.Count(), 1u);
  }
}

// The attempts the owner reads are the sends of the document: a send again
// after the printer lost the job is one more, a follow of a job the
// printer holds (after a restart) is none.
TEST(Attempt, TheAttemptsCountTheSends) {
  Harness h;
  auto p = testing::AddPrinter(*h.st, "p1");
  std::atomic<int> calls{0};
  h.backends.SetHandler([&](const base::Context&, const PrintCall& call) -> base::Status {
    // The first send is accepted and then reported lost; the second succeeds. The clock is not
    // moved in between, so a lost job is sent again without the 30s wait of other passing
    // failures.
    if (calls++ == 0) {
      (void)call.doc.Accepted(3);
      return base::Fail(base::WrapErrors("the printer restarted", {printers::ErrLostAtPrinter}));
    }
    return base::Status();
  });
  const int64_t lost = h.Submit(p.ID, "lost once");
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(lost).State == "done"; }));
  h.StopRun();
  EXPECT_EQ(h.backends.Count(), 2u);
  EXPECT_EQ(h.Job(lost).Attempts, 2) << "sent twice";

  // Held at the printer across a restart, then followed to its end there.
  const int64_t held = h.Submit(p.ID, "held");
  model::Job j = h.Job(held);
  j.SpoolerJobID = 9;
  // Stands for the send made before the restart. Following the job to kPrinted must leave this at
  // 1, and the backend's count at the 2 sends of the first job.
  j.Attempts = 1;
  ASSERT_TRUE(h.st->UpdateJob(j));
  h.backends.SetResume([](const base::Context&, const printers::KeptJob&) {
    return base::Result<printers::Resumed>(printers::Resumed::kPrinted);
  });
  h.StartRun();
  ASSERT_TRUE(Eventually([&] { return h.Job(held).State == "done"; }));
  h.StopRun();
  EXPECT_EQ(h.backends.Count(), 2u) << "sent again";
  EXPECT_EQ(h.Job(held).Attempts, 1) << "sent once";
}

}  // namespace
}  // namespace tarnwick::queue
