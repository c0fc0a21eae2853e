/*
 * Checks the job side of Store, each test on a new database file: what is written and read back,
 * changes of state that depend on the present state, which jobs are due, printer retry times, and
 * clean-up in batches. Create inserts a small job through the Store and returns its id; a test
 * that needs more reads the job, edits it and writes it back with UpdateJob. RawDB looks at or
 * alters the same file directly, for the stored text and for values a job object cannot hold.
 * Several tests count on ids starting at 1 and rising by one in a new file.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/model/test_printer.h"
#include "internal/store/store.h"
#include "internal/store/test_db.h"

namespace tarnwick::store {
namespace {

using testing::MustOpen;
using testing::RawDB;
using testing::TempDir;

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("tarnwick.db");
    s_ = MustOpen(path_);
    ASSERT_TRUE(s_);
  }
  // With created left at its zero value the store uses the current time. The next try is not set
  // either, so it equals the creation time.
  int64_t Create(std::string state, int64_t printer = 1, base::Time created = {}) {
    model::Job j;
    j.Source = "ipp";
    j.State = std::move(state);
    j.PrinterID = printer;
    j.CreatedAt = created;
    auto id = s_->CreateJob(j);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }
  // Members are destroyed in reverse order, so the store goes before the directory with its file.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> s_;
};

// Apart from the printer id, the fields get values other than their defaults, so a column that is
// dropped or bound in the wrong place shows up in the comparison. The single-column setters are
// then checked the same way, against the whole job.
TEST_F(JobsTest, EveryFieldRoundTrips) {
  model::Job j;
  j.UserName = "anna";
  j.DeviceLabel = "Anna's iPhone";
  j.Source = "odoo";
  j.DeviceID = 4;
  j.OdooLinkID = 2;
  j.OdooJobID = 991;
  j.PrinterID = 0;
  j.Title = "Invoice 'INV/7'";
  j.Format = "application/pdf";
  j.SpoolPath = "/var/lib/tarnwick/spool/1.in";
  j.Size = 123456;
  j.State = "failed";
  j.Error = "raw 10.0.0.9:9100: connection refused";
  j.Attempts = 3;
  j.Crashes = 1;
  j.SpoolerJobID = 4711;
  j.SpoolerSentAt = base::FromUnix(1'714'557'650);
  j.SpoolerJobMark = "up=120;created=118;uuid=urn:uuid:4711";
  j.OdooReported = true;
  j.LostSends = 2;
  j.CreatedAt = base::FromUnix(1714557600);
  j.NextTryAt = base::FromUnix(1714557630);
  j.DoneAt = base::FromUnix(1714557700);
  j.Media = "iso_a4_210x297mm";
  j.Sides = "two-sided-long-edge";
  j.ColorMode = "monochrome";
  j.Copies = 2;
  j.PageRanges = "1-3,5";
  j.Raw = model::RawTarget{"10.0.0.9", 9100};
  auto id = s_->CreateJob(j);
  ASSERT_TRUE(id) << id.error().Text();
  auto got = s_->JobByID(*id);
  ASSERT_TRUE(got) << got.error().Text();
  // The job was created without an id, so it is filled in before the two are compared as a whole.
  j.ID = *id;
  EXPECT_EQ(*got, j);
  // UpdateJob writes it like every other column.
  j.Crashes = 2;
  ASSERT_TRUE(s_->UpdateJob(j));
  EXPECT_EQ(s_->JobByID(*id)->Crashes, 2);
  // The worker records the spooler's job id alone, leaving the rest as it is.
  // Without a time given, the earlier job's time goes with its id.
  ASSERT_TRUE(s_->SetJobSpoolerID(*id, 12));
  j.SpoolerJobID = 12;
  j.SpoolerSentAt = {};
  j.SpoolerJobMark.clear();
  EXPECT_EQ(*s_->JobByID(*id), j);
  // ...with the time the spooler took it, to whole seconds.
  const base::Time sent = base::FromUnix(1'714'557'700);
  // The 400 milliseconds are cut off on writing, so the time read back equals sent itself.
  ASSERT_TRUE(s_->SetJobSpoolerID(*id, 13, sent + std::chrono::milliseconds(400), "up=7"));
  j.SpoolerJobID = 13;
  j.SpoolerSentAt = sent;
  j.SpoolerJobMark = "up=7";
  EXPECT_EQ(*s_->JobByID(*id), j);
  // The id after the only job does not exist.
  auto gone = s_->SetJobSpoolerID(*id + 1, 3);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
  // ...and the sends the printer lost, alone.
  ASSERT_TRUE(s_->SetJobLostSends(*id, 3));
  j.LostSends = 3;
  EXPECT_EQ(*s_->JobByID(*id), j);
  EXPECT_TRUE(base::Is(s_->SetJobLostSends(*id + 1, 1).error(), ErrNotFound));
  // The tries lie 30 and 100 seconds after the creation time, hence 10:00:30 and 10:01:40.
  EXPECT_EQ(RawDB(path_).One("SELECT created_at || ' ' || next_try_at || ' ' || done_at FROM jobs"),
            "2024-05-01T10:00:00Z 2024-05-01T10:00:30Z 2024-05-01T10:01:40Z");
}

// The printer's reasons go only onto a job that is printing.
TEST_F(JobsTest, ErrorTextOnlyWhilePrinting) {
  const int64_t printing = Create("printing");
  const int64_t failed = Create("failed");
  ASSERT_TRUE(s_->SetJobError(printing, "waiting at the printer: media-empty"));
  EXPECT_EQ(s_->JobByID(printing)->Error, "waiting at the printer: media-empty");
  // The row exists but is not printing, and this is reported in the same way as a missing row.
  auto refused = s_->SetJobError(failed, "waiting at the printer: media-empty");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNotFound));
  EXPECT_EQ(s_->JobByID(failed)->Error, "");
}

TEST_F(JobsTest, JobsToWithdrawAreCancelledJobsWithASpoolerJob) {
  struct Row {
    std::string state, error;
    int64_t spooler;
    bool listed;
  };
  // A row is listed only if it meets all three conditions: failed, the error "canceled", and a
  // spooler job id other than 0. Each unlisted row breaks at least one of them.
  const std::vector<Row> rows = {
      {"failed", "canceled", 17, true}, {"failed", "canceled", 0, false},
      {"failed", "jammed", 17, false},  {"pending", "", 17, false},
      {"printing", "", 17, false},      {"failed", "canceled", 18, true},
  };
  std::vector<int64_t> want;
  for (const Row& r : rows) {
    const int64_t id = Create(r.state);
    // Create sets only the state, so the other two fields are added by writing the whole job back.
    model::Job j = *s_->JobByID(id);
    j.Error = r.error;
    j.SpoolerJobID = r.spooler;
    ASSERT_TRUE(s_->UpdateJob(j));
    // Ids rise in the order of creation, which is also the order JobsToWithdraw returns.
    if (r.listed) want.push_back(id);
  }
  auto got = s_->JobsToWithdraw();
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<int64_t> ids;
  for (const auto& j : *got) ids.push_back(j.ID);
  EXPECT_EQ(ids, want);
}

// Only rows that name a spool file count, whatever their state, summed by
// sender (an Odoo link's rows apart from a device's).
TEST_F(JobsTest, SpoolUseSumsTheSpooledDocumentsBySender) {
  struct row {
    int64_t device, link, size;
    std::string path;
  };
  // Device 5 holds 1000 + 250 = 1250 bytes and link 3 holds 600 + 70 = 670. The 9999 bytes have no
  // path and do not count. Link 4 has only a row without a path, so it does not appear at all.
  const row rows[] = {
      {5, 0, 1000, "/s/1.in"}, {5, 0, 250, "/s/2.in"}, {5, 0, 9999, ""},  // ended: no file
      {7, 0, 40, "/s/4.in"},   {0, 3, 600, "/s/5.in"}, {0, 3, 70, "/s/6.in"}, {0, 4, 8, ""},
  };
  for (const row& r : rows) {
    model::Job j;
    j.Source = r.link != 0 ? "odoo" : "ipp";
    j.State = r.path.empty() ? "done" : "pending";
    j.DeviceID = r.device;
    j.OdooLinkID = r.link;
    j.Size = r.size;
    j.SpoolPath = r.path;
    ASSERT_TRUE(s_->CreateJob(j));
  }
  auto use = s_->SpoolUse();
  ASSERT_TRUE(use) << use.error().Text();
  // Sorted by device and then by link, so the link's entry with device 0 comes first.
  std::vector<Store::SpoolHeld> want = {{0, 3, 670}, {5, 0, 1250}, {7, 0, 40}};
  EXPECT_EQ(*use, want);
}

TEST_F(JobsTest, WithoutRawReadsBackWithoutRawAndNulls) {
  int64_t id = Create("pending");
  auto got = s_->JobByID(id);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Raw.has_value());
  EXPECT_FALSE(got->DoneAt.has_value());
  // Joining with NULL would make the whole text NULL, so each column goes through quote() to
  // become the word NULL.
  EXPECT_EQ(
      RawDB(path_).One("SELECT quote(raw_host) || quote(raw_port) || quote(done_at) FROM jobs"),
      "NULLNULLNULL");
  // A host without a port reads as port 0.
  RawDB(path_).Exec("UPDATE jobs SET raw_host = 'lp.local'");
  got = s_->JobByID(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Raw, (model::RawTarget{"lp.local", 0}));
}

TEST_F(JobsTest, CreateDefaultsTimesToOneSecond) {
  // The stored time loses its fraction, so the lower bound is cut to the second too; otherwise it
  // could lie after the stored time.
  base::Time before = base::TruncateSeconds(base::Now());
  int64_t id = Create("pending", 7);
  base::Time after = base::Now();
  auto got = s_->JobByID(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedAt, got->NextTryAt);
  EXPECT_GE(got->CreatedAt, before);
  EXPECT_LE(got->CreatedAt, after);
  EXPECT_EQ(got->CreatedAt, base::TruncateSeconds(got->CreatedAt));
  // A job is due from its next try on, that second included, and not one second earlier.
  auto due = s_->DueJobs(7, got->CreatedAt);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].ID, id);
  due = s_->DueJobs(7, got->CreatedAt - std::chrono::seconds(1));
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
}

TEST_F(JobsTest, TimesAreStoredInUTCWholeSeconds) {
  model::Job j;
  j.Source = "ipp";
  j.State = "pending";
  // 2024-05-01T13:00:00.75+03:00 is 10:00:00.75 UTC.
  auto t = base::ParseRFC3339("2024-05-01T13:00:00.75+03:00");
  ASSERT_TRUE(t);
  j.CreatedAt = *t;
  auto id = s_->CreateJob(j);
  ASSERT_TRUE(id);
  // The fraction is cut, not rounded: 10:00:00.75 becomes 10:00:00 and not 10:00:01.
  EXPECT_EQ(RawDB(path_).One("SELECT created_at FROM jobs"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(s_->JobByID(*id)->CreatedAt, base::FromUnix(1714557600));
}

TEST_F(JobsTest, ZeroAndUnreadableTimes) {
  int64_t id = Create("pending");
  RawDB raw(path_);
  // Earlier versions wrote their zero time as year 1; an empty text also reads as zero.
  raw.Exec("UPDATE jobs SET created_at = '0001-01-01T00:00:00Z', next_try_at = '', done_at = ''");
  auto got = s_->JobByID(id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(base::IsZero(got->CreatedAt));
  EXPECT_TRUE(base::IsZero(got->NextTryAt));
  // For the end time an empty text means that there is none.
  EXPECT_FALSE(got->DoneAt.has_value());
  // The zero time is written back in the same form.
  ASSERT_TRUE(s_->UpdateJob(*got));
  EXPECT_EQ(raw.One("SELECT created_at || '|' || next_try_at FROM jobs"),
            "0001-01-01T00:00:00Z|0001-01-01T00:00:00Z");

  // A second job with good times, so that the failing list below shows one bad row taking the good
  // one with it.
  Create("pending");
  // One text is no time at all, one has a year that is not accepted, and one has a month 13.
  for (std::string bad : {"yesterday", "1500-01-01T00:00:00Z", "2024-13-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    raw.Exec("UPDATE jobs SET next_try_at = '" + bad + "' WHERE id = " + std::to_string(id));
    auto one = s_->JobByID(id);
    ASSERT_FALSE(one);
    // The row exists, so a caller must be able to tell bad data from a missing job.
    EXPECT_FALSE(base::Is(one.error(), ErrNotFound));
    EXPECT_NE(one.error().Text().find("parsing time"), std::string::npos) << one.error().Text();
    EXPECT_FALSE(s_->JobsInState("pending")) << "one bad row fails the whole list";
  }
}

TEST_F(JobsTest, SetJobStateIsCompareAndSet) {
  struct Case {
    std::string start;
    std::vector<std::string_view> from;
    std::string to;
    bool changed;
    std::string after;
  };
  // In the first case the job already has the wanted state, but printing is not among the from
  // states, so the answer is still false. The second finds it as the second entry of the list. In
  // the last, a finished job is not pulled back to failed.
  const Case cases[] = {
      {"printing", {"pending"}, "printing", false, "printing"},
      {"printing", {"pending", "printing"}, "failed", true, "failed"},
      {"pending", {"pending"}, "printing", true, "printing"},
      {"created", {"created"}, "receiving", true, "receiving"},
      {"done", {"created", "receiving", "pending", "printing"}, "failed", false, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " -> " + c.to);
    int64_t id = Create(c.start);
    model::Job before = *s_->JobByID(id);
    auto changed = s_->SetJobState(id, c.from, c.to);
    ASSERT_TRUE(changed) << changed.error().Text();
    EXPECT_EQ(*changed, c.changed);
    model::Job after = *s_->JobByID(id);
    EXPECT_EQ(after.State, c.after);
    // With the old state put back, the two jobs must be equal in all other fields.
    after.State = before.State;
    EXPECT_EQ(after, before) << "only the state changes";
  }
}

TEST_F(JobsTest, SetJobStateEdgeCases) {
  auto missing = s_->SetJobState(999, {"pending"}, "printing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Refused for the empty list, before the id matters: job 1 does not exist either, yet this is an
  // error and not false.
  auto empty = s_->SetJobState(1, {}, "printing");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "store: SetJobState needs at least one from state");
}

TEST_F(JobsTest, SetJobStateRaceHasOneWinner) {
  constexpr int kJobs = 30;
  std::vector<int64_t> ids;
  for (int i = 0; i < kJobs; i++) ids.push_back(Create("pending"));
  std::atomic<int> wins{0};
  {
    // Six threads try all 30 jobs, 180 attempts in all, and each job may be won once. The threads
    // are joined at the end of the block, before the count is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; t++)
      threads.emplace_back([&] {
        for (int64_t id : ids) {
          auto won = s_->SetJobState(id, {"pending"}, "printing");
          if (won && *won) wins++;
        }
      });
  }
  EXPECT_EQ(wins.load(), kJobs);
}

TEST_F(JobsTest, UpdateJobWritesWholeRowAndFindsMissing) {
  int64_t id = Create("printing");
  model::Job j = *s_->JobByID(id);
  j.State = "pending";
  j.Attempts = 2;
  j.Error = "ipp://p/ipp/print: printer busy";
  j.NextTryAt = j.CreatedAt + std::chrono::seconds(30);
  j.Raw = model::RawTarget{"h", 1};
  ASSERT_TRUE(s_->UpdateJob(j));
  EXPECT_EQ(*s_->JobByID(id), j);
  // Writing a job without a raw target has to clear the columns that the write before filled.
  j.Raw.reset();
  ASSERT_TRUE(s_->UpdateJob(j));
  EXPECT_FALSE(s_->JobByID(id)->Raw.has_value());

  // The cutoff is one second after the creation time because only jobs created strictly before it
  // are deleted.
  auto purged = s_->PurgeJobsBefore(j.CreatedAt + std::chrono::seconds(1));
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, std::vector<int64_t>{id});
  // An update of a deleted job must not bring the row back.
  auto st = s_->UpdateJob(j);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotFound));
  auto gone = s_->JobByID(id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
}

TEST_F(JobsTest, Lists) {
  base::Time t0 = base::FromUnix(1714557600);
  // Gives ids 1 to 5, created one minute apart: 1, 3 and 5 are pending and 2 and 4 done, while 1
  // to 3 belong to printer 1 and 4 and 5 to printer 2.
  for (int i = 0; i < 5; i++)
    Create(i % 2 == 0 ? "pending" : "done", i < 3 ? 1 : 2, t0 + std::chrono::minutes(i));
  auto latest = s_->ListJobs(2);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].ID, 5);
  EXPECT_EQ((*latest)[1].ID, 4);

  auto pending = s_->JobsInState("pending");
  ASSERT_TRUE(pending);
  std::vector<int64_t> ids;
  for (const auto& j : *pending) ids.push_back(j.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 5}));

  // Long after all next tries, printer 1 has jobs 1 and 3: job 2 is done and job 5 belongs to the
  // other printer.
  auto due = s_->DueJobs(1, t0 + std::chrono::minutes(10));
  ASSERT_TRUE(due);
  ids.clear();
  for (const auto& j : *due) ids.push_back(j.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3}));
  // Job 3 was created at two minutes and its next try is the same, so at one minute only job 1 is
  // due.
  due = s_->DueJobs(1, t0 + std::chrono::minutes(1));
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u) << "job 3 is not due before its next try";

  auto none = s_->JobsInState("receiving");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A printer that cannot be reached holds every one of its pending jobs
// until its retry time, also those taken after the time was set and after
// the database is opened again; jobs of other printers go on.
TEST_F(JobsTest, APrinterRetryTimeHoldsEveryJobOfThePrinterAcrossAReopen) {
  const base::Time t0 = base::FromUnix(1714557600);
  // The retry time is a column of the printer's row, so this test needs real printers and not just
  // a printer id in the jobs.
  auto away = s_->UpsertPrinter(model::TestIPPPrinter("away", "ipp://127.0.0.1:9/ipp/print"));
  auto other = s_->UpsertPrinter(model::TestIPPPrinter("other", "ipp://127.0.0.1:9/ipp/x"));
  ASSERT_TRUE(away && other);
  auto ids = [](const base::Result<std::vector<model::Job>>& jobs) {
    std::vector<int64_t> out;
    if (jobs)
      for (const auto& j : *jobs) out.push_back(j.ID);
    return out;
  };
  // The first failed to connect at t0: its own next try and its printer's
  // retry time are the same.
  const base::Time until = t0 + std::chrono::seconds(30);
  const int64_t first = Create("pending", *away, t0);
  auto j = s_->JobByID(first);
  ASSERT_TRUE(j);
  j->NextTryAt = until;
  ASSERT_TRUE(s_->UpdateJob(*j));
  ASSERT_TRUE(s_->SetPrinterRetryAt(*away, until));
  // Its own next try is t0 + 10 s, so at 20 seconds only the printer's retry time can hold it
  // back. The job of the other printer has the same times and is due.
  const int64_t later = Create("pending", *away, t0 + std::chrono::seconds(10));
  const int64_t elsewhere = Create("pending", *other, t0 + std::chrono::seconds(10));
  EXPECT_EQ(ids(s_->DueJobs(*away, t0 + std::chrono::seconds(20))), std::vector<int64_t>{});
  EXPECT_EQ(ids(s_->DueJobs(*other, t0 + std::chrono::seconds(20))),
            std::vector<int64_t>{elsewhere});

  // The first store is closed before the file is opened again, so what follows comes from the file
  // and not from memory.
  ASSERT_TRUE(s_->Close());
  s_ = MustOpen(path_);
  ASSERT_TRUE(s_);
  auto retries = s_->PrinterRetryTimes();
  ASSERT_TRUE(retries) << retries.error().Text();
  EXPECT_EQ(*retries, (std::map<int64_t, base::Time>{{*away, t0 + std::chrono::seconds(30)}}));
  // The hold ends exactly at the retry time: nothing at 29 seconds, both jobs at 30.
  EXPECT_EQ(ids(s_->DueJobs(*away, t0 + std::chrono::seconds(29))), std::vector<int64_t>{})
      << "the job taken last is held as the first";
  EXPECT_EQ(ids(s_->DueJobs(*away, t0 + std::chrono::seconds(30))),
            (std::vector<int64_t>{first, later}));

  // Back before its time: the time is cleared, the jobs that waited for it
  // are due at once, in order, and one with a later try of its own keeps it.
  const int64_t ownTry = Create("pending", *away, t0 + std::chrono::seconds(11));
  j = s_->JobByID(ownTry);
  ASSERT_TRUE(j);
  j->NextTryAt = t0 + std::chrono::seconds(90);
  ASSERT_TRUE(s_->UpdateJob(*j));
  // At 20 seconds the first job's try moves from 30 to 20. The later job's try at 10 is already
  // past and stays, and the one at 90 lies beyond the printer's time and is left alone.
  ASSERT_TRUE(s_->PrinterBack(*away, until, t0 + std::chrono::seconds(20)));
  EXPECT_EQ(ids(s_->DueJobs(*away, t0 + std::chrono::seconds(20))),
            (std::vector<int64_t>{first, later}));
  EXPECT_EQ(s_->JobByID(ownTry)->NextTryAt, t0 + std::chrono::seconds(90));
  retries = s_->PrinterRetryTimes();
  ASSERT_TRUE(retries);
  EXPECT_TRUE(retries->empty());
  ASSERT_TRUE(s_->SetPrinterRetryAt(*away, until));
  ASSERT_TRUE(s_->SetPrinterRetryAt(*away, base::Time{}));
  retries = s_->PrinterRetryTimes();
  ASSERT_TRUE(retries);
  EXPECT_TRUE(retries->empty()) << "the zero time clears it";
  EXPECT_TRUE(s_->SetPrinterRetryAt(999, t0)) << "a printer that is gone";
}

TEST_F(JobsTest, PurgeDeletesEveryStateAndIdsAreNeverReused) {
  base::Time t0 = base::FromUnix(1714557600);
  int i = 0;
  for (std::string state : {"pending", "printing", "done", "failed", "created"})
    Create(state, 1, t0 + std::chrono::seconds(i++));
  // The jobs were created at t0 to t0 + 4 s. The cutoff is the time of the fifth, which stays
  // because it is not earlier.
  auto n = s_->PurgeJobsBefore(t0 + std::chrono::seconds(4));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (std::vector<int64_t>{1, 2, 3, 4}));
  auto left = s_->ListJobs(10);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].State, "created");

  // Empties the table, so the id 6 below cannot come from the highest id still present.
  ASSERT_EQ(*s_->PurgeJobsBefore(t0 + std::chrono::hours(1)), std::vector<int64_t>{5});
  EXPECT_EQ(Create("pending"), 6) << "a deleted job's id is never given again";
}

// The clean-up's batches: at most limit rows, lowest ids first, only those
// in the right state and old enough; the created jobs end in one write and
// no longer count as waiting for their document.
TEST_F(JobsTest, CreatedJobsAndOldRowsGoInBatches) {
  base::Time t0 = base::FromUnix(1714557600);
  // Jobs 1 to 5 are created at t0 to t0 + 4 s. Job 6 is pending from t0, and job 7 is created at
  // t0 + 10 s, too late for the cutoff.
  for (int i = 0; i < 5; i++) Create("created", 1, t0 + std::chrono::seconds(i));
  Create("pending", 1, t0);
  Create("created", 1, t0 + std::chrono::seconds(10));
  // Create sets no device, so all seven jobs are given one sender here.
  RawDB(path_).Exec("UPDATE jobs SET device_id = 4");
  // Six created jobs, not seven, since job 6 is pending; no bytes, since none names a spool file.
  EXPECT_EQ(*s_->SpoolUse(), (std::vector<Store::SpoolHeld>{{4, 0, 0, 6}}));

  const base::Time done = t0 + std::chrono::minutes(2);
  auto first = s_->FailCreatedBefore(t0 + std::chrono::seconds(5), "aborted", done, 3);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(*s_->FailCreatedBefore(t0 + std::chrono::seconds(5), "aborted", done, 3),
            (std::vector<int64_t>{4, 5}));
  // An empty result tells the caller that no matching job is left.
  EXPECT_TRUE(s_->FailCreatedBefore(t0 + std::chrono::seconds(5), "aborted", done, 3)->empty());
  model::Job j = *s_->JobByID(2);
  EXPECT_EQ(j.State, "failed");
  EXPECT_EQ(j.Error, "aborted");
  EXPECT_EQ(j.DoneAt, done);
  EXPECT_EQ(s_->JobByID(6)->State, "pending");
  EXPECT_EQ(s_->JobByID(7)->State, "created");
  // Only job 7 still waits for its document; the five failed ones have dropped out of the count.
  EXPECT_EQ(*s_->SpoolUse(), (std::vector<Store::SpoolHeld>{{4, 0, 0, 1}}));
  EXPECT_TRUE(*s_->AnyJobInState("created"));
  EXPECT_FALSE(*s_->AnyJobInState("receiving"));

  // Four jobs are older than t0 + 3 s: 1, 2 and 3, now failed, and the pending 6. In batches of
  // two that gives 1 and 2, then 3 and 6. Job 4, created exactly at the cutoff, stays.
  EXPECT_EQ(*s_->PurgeJobsBefore(t0 + std::chrono::seconds(3), 2), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(*s_->PurgeJobsBefore(t0 + std::chrono::seconds(3), 2), (std::vector<int64_t>{3, 6}));
  EXPECT_TRUE(s_->PurgeJobsBefore(t0 + std::chrono::seconds(3), 2)->empty());
}

TEST_F(JobsTest, DeleteJobRemovesOnlyThatRow) {
  int64_t a = Create("printing");
  int64_t b = Create("pending");
  ASSERT_TRUE(s_->DeleteJob(a));
  EXPECT_TRUE(base::Is(s_->JobByID(a).error(), ErrNotFound));
  auto left = s_->ListJobs(10);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, b);
  EXPECT_TRUE(s_->DeleteJob(a)) << "a row that is gone already is no error";
}

}  // namespace
}  // namespace tarnwick::store
