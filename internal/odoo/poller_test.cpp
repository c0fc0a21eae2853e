// The pollers against the test agent, with a clock and waits the test
// drives and a recording stand-in for the queue's SubmitOdoo (the real
// queue and printers are in e2e_test.cpp).
#include "internal/odoo/poller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/base/random.h"
#include "internal/odoo/client.h"
#include "internal/odoo/test_agent.h"
#include "internal/testutil/log_capture.h"

namespace tarnwick::odoo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Agent;
using testing::kToken;

constexpr const char* kPoll = "/print_agent/poll";
constexpr const char* kResult = "/print_agent/result";

// Holds the poller between cycles: every wait is recorded, moves the clock
// on by its length and returns once the test lets the next cycle run.
class Cycles {
 public:
  base::Time Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  bool Wait(const base::Context& ctx, base::Duration d) {
    auto unregister = base::AfterFunc(ctx, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    waits_.push_back(d);
    now_ += d;
    cv_.notify_all();
    cv_.wait(lock, [&] { return allowed_ > 0 || ctx.Done(); });
    bool go = !ctx.Done();
    if (go) allowed_--;
    lock.unlock();
    unregister();
    return go;
  }
  // Waits until n cycles have ended (a few minutes at most, for slow
  // sanitizer builds).
  bool Ended(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 240s, [&] { return waits_.size() >= n; });
  }
  // Lets the next cycle run.
  void Next() {
    std::lock_guard<std::mutex> lock(mu_);
    allowed_++;
    cv_.notify_all();
  }
  std::vector<base::Duration> Waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::Time now_ = base::FromUnix(1767225600);  // 2026-01-01T00:00:00Z
  std::vector<base::Duration> waits_;
  int allowed_ = 0;
};

// What the poller handed to the queue.
struct Submitted {
  model::Job job;
  size_t size = 0;
  std::string head;  // the document's first bytes
  base::Time deadline{};
};

struct PollerTest : ::testing::Test {
  void SetUp() override {
    TW_REQUIRE_PROGRAM("python3");
    agent = std::make_unique<Agent>(dir.path());
    ASSERT_TRUE(agent->ok());
    auto s = store::Open(dir.Join("tarnwick.db"));
    ASSERT_TRUE(s) << s.error().Text();
    st = std::move(*s);
    office = addPrinter("office", "Office", "main", true);
    labels = addPrinter("labels", "Labels", "main", false);
    north = addPrinter("north", "North", "north", true);
    link.Name = "HQ";
    link.URL = agent->url();
    link.Token = kToken;
    link.Site = "main";
    link.Enabled = true;
    auto id = st->UpsertOdooLink(link);
    ASSERT_TRUE(id);
    link.ID = *id;
  }
  void TearDown() override { Stop(); }

  model::Printer addPrinter(std::string slug, std::string name, std::string site, bool enabled) {
    model::Printer p;
    p.Slug = std::move(slug);
    p.Name = std::move(name);
    p.Kind = "ipp";
    p.URI = "ipp://127.0.0.1:1/ipp/print";
    p.Language = "pdf";
    p.Site = std::move(site);
    p.Enabled = enabled;
    auto id = st->UpsertPrinter(p);
    EXPECT_TRUE(id);
    p.ID = id.value_or(0);
    return p;
  }

  void Start(std::optional<http::Client> client = std::nullopt) {
    Env env;
    env.now = [this] { return cycles.Now(); };
    env.wait = [this](const base::Context& c, base::Duration d) { return cycles.Wait(c, d); };
    env.http = std::move(client);
    env.submit = [this](const base::Context& c, model::Job job, std::string_view doc,
                        base::Time deadline) -> base::Status {
      {
        std::lock_guard<std::mutex> lock(mu);
        submitted.push_back({job, doc.size(), std::string(doc.substr(0, 16)), deadline});
      }
      if (onSubmit) return onSubmit(c, job);
      return base::Ok();
    };
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    runner = std::thread([this, c = c, env] { RunWith(c, *st, nullptr, link, env); });
  }
  void Stop() {
    if (stop) stop();
    if (runner.joinable()) runner.join();
  }
  std::vector<Submitted> Subs() {
    std::lock_guard<std::mutex> lock(mu);
    return submitted;
  }
  model::OdooLink Link() {
    auto links = st->ListOdooLinks();
    EXPECT_TRUE(links);
    return links && !links->empty() ? (*links)[0] : model::OdooLink{};
  }
  // The reports the agent recorded, by job id.
  std::map<int64_t, json> Reports() {
    std::map<int64_t, json> out;
    for (auto& r : agent->Results()) out[r["job_id"].get<int64_t>()] = r;
    return out;
  }

  testutil::TempDir dir{"odoo-poller"};
  std::unique_ptr<Agent> agent;
  std::unique_ptr<store::Store> st;
  model::Printer office, labels, north;
  model::OdooLink link;
  Cycles cycles;
  std::mutex mu;  // guards submitted
  std::vector<Submitted> submitted;
  std::function<base::Status(const base::Context&, const model::Job&)> onSubmit;
  base::CancelFunc stop;
  std::thread runner;
};

json withContent(json job, json content) {
  job["content"] = std::move(content);
  return job;
}

TEST_F(PollerTest, PrintsTheJobsAndReportsEachOutcome) {
  testutil::LogCapture logs;
  using testing::Job;
  using testing::RawJob;
  const std::string pdf = testing::SamplePDF();
  json unknown = Job(3, "pdf", "North", pdf);
  unknown["force"] = true;
  json usb = RawJob(8, "10.0.0.9", 9100, "^XA^XZ");
  usb["connection"] = "usb";
  agent->SetJobs(json::array({
      Job(1, "pdf", "Office", pdf),
      [&] {
        json j = Job(2, "zpl", "Labels", "^XA^XZ");
        j["force"] = true;
        return j;
      }(),
      unknown,
      RawJob(4, "10.0.0.9", 0, "^XA^XZ"),
      RawJob(5, "10.0.0.9", 9100, "^XA^FDhello^FS^XZ"),
      withContent(Job(6, "pdf", "Office", ""), "not-base64!!"),
      Job(7, "PDF", "Office", pdf),
      usb,
  }));
  Start();
  ASSERT_TRUE(cycles.Ended(1));

  auto polls = agent->Calls(kPoll);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["params"]["system_queues"], json::array({"Office"}))
      << "only the enabled printers of the link's site";

  auto subs = Subs();
  ASSERT_EQ(subs.size(), 2u);
  const model::Job& a = subs[0].job;
  EXPECT_EQ(a.Source, "odoo");
  EXPECT_EQ(a.Copies, 1);
  EXPECT_EQ(a.OdooLinkID, link.ID);
  EXPECT_EQ(a.OdooJobID, 1);
  EXPECT_EQ(a.Title, "Job 1");
  EXPECT_EQ(a.Format, "application/pdf");
  EXPECT_EQ(a.PrinterID, office.ID);
  EXPECT_FALSE(a.Raw);
  EXPECT_EQ(subs[0].size, pdf.size());
  EXPECT_EQ(subs[0].head, pdf.substr(0, 16));
  // Later jobs of the batch wait: this one may not wait for its printer.
  EXPECT_EQ(subs[0].deadline, base::FromUnix(1767225600));
  const model::Job& b = subs[1].job;
  EXPECT_EQ(b.Format, "zpl");
  EXPECT_EQ(b.PrinterID, 0);
  ASSERT_TRUE(b.Raw);
  EXPECT_EQ(*b.Raw, (model::RawTarget{"10.0.0.9", 9100}));
  EXPECT_EQ(subs[1].head, "^XA^FDhello^FS^X");

  auto reports = Reports();
  struct Want {
    int64_t id;
    bool ok;
    json err;
  } want[] = {
      {1, true, nullptr},
      {2, false, "printer disabled"},
      {3, false, "unknown printer North"},
      {4, false, "raw printer has no host or port"},
      {5, true, nullptr},
      {6, false, "invalid content: illegal base64 data at input byte 3"},
      {7, false, "unsupported content type: PDF"},
      {8, false, "unknown connection type: usb"},
  };
  ASSERT_EQ(reports.size(), std::size(want));
  for (const Want& w : want) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(reports[w.id]["ok"], w.ok);
    EXPECT_EQ(reports[w.id]["error"], w.err);
  }
  EXPECT_EQ(logs->With("odoo: job printed").size(), 2u);
  auto failed = logs->With("odoo: job failed");
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_EQ(failed[0].Get("job"), "2");
  EXPECT_EQ(failed[0].Get("err"), "printer disabled");

  model::OdooLink l = Link();
  EXPECT_EQ(l.LastOK, "2026-01-01T00:00:00Z");
  EXPECT_EQ(l.LastError, "");
  EXPECT_EQ(cycles.Waits(), std::vector<base::Duration>{2s});
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(2));
  EXPECT_EQ(Subs().size(), 2u) << "reported jobs are not handed out again";
}

// While Odoo answers badly the waits grow 4, 8, 16, 30, 30 s; one good cycle
// brings them back to 2 s. The error is written once.
TEST_F(PollerTest, BackOffAfterFailuresAndAfterARefusedToken) {
  agent->Misbehave(kPoll, "garbage", 5);
  Start();
  ASSERT_TRUE(cycles.Ended(1));
  EXPECT_EQ(Link().LastError, "odoo /print_agent/poll: unexpected response");
  // Cleared under the poller: the same error again is not written again.
  ASSERT_TRUE(st->SetOdooLinkStatus(link.ID, std::nullopt, ""));
  for (size_t n = 2; n <= 6; n++) {
    cycles.Next();
    ASSERT_TRUE(cycles.Ended(n));
  }
  EXPECT_EQ(cycles.Waits(), (std::vector<base::Duration>{4s, 8s, 16s, 30s, 30s, 2s}));
  EXPECT_EQ(Link().LastError, "");
  EXPECT_EQ(Link().LastOK, "2026-01-01T00:01:28Z") << "the success is written at once";

  agent->Misbehave(kPoll, "refuse", 3);
  for (size_t n = 7; n <= 10; n++) {
    cycles.Next();
    ASSERT_TRUE(cycles.Ended(n));
    if (n == 7) {
      EXPECT_EQ(Link().LastError, "token refused");
      ASSERT_TRUE(st->SetOdooLinkStatus(link.ID, std::nullopt, ""));
    }
  }
  auto w = cycles.Waits();
  EXPECT_EQ(std::vector<base::Duration>(w.begin() + 6, w.end()),
            (std::vector<base::Duration>{30s, 30s, 30s, 2s}));
  EXPECT_EQ(Link().LastError, "") << "token refused was written once";
}

TEST_F(PollerTest, SuccessesAreWrittenAtMostEveryThirtySeconds) {
  Start();
  ASSERT_TRUE(cycles.Ended(1));
  EXPECT_EQ(Link().LastOK, "2026-01-01T00:00:00Z");
  // 2 s per cycle: cycles at 2, 4, ... 28 s write nothing, the one at 30 s does.
  for (size_t n = 2; n <= 15; n++) {
    cycles.Next();
    ASSERT_TRUE(cycles.Ended(n));
  }
  EXPECT_EQ(Link().LastOK, "2026-01-01T00:00:00Z");
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(16));
  EXPECT_EQ(Link().LastOK, "2026-01-01T00:00:30Z");
}

// Each misbehaviour of the agent shows as the link's last error, and the
// poller goes on polling.
TEST_F(PollerTest, MisbehavingAgentShowsOnTheLink) {
  struct Case {
    std::string path, mode;
    std::string want;
  } cases[] = {
      {kPoll, "garbage", "odoo /print_agent/poll: unexpected response"},
      {kPoll, "close", "odoo /print_agent/poll: unexpected response"},
      {kPoll, "http502", "odoo /print_agent/poll: HTTP 502"},
      {kPoll, "rpcerror", "odoo /print_agent/poll: jsonrpc error odoo.exceptions.UserError"},
      {kPoll, "noresult", "odoo /print_agent/poll: response has no result"},
      {kPoll, "nojobs", "odoo /print_agent/poll: malformed result"},
      {kPoll, "refuse", "token refused"},
      {kResult, "badresult", "odoo /print_agent/result: malformed result"},
      {kResult, "garbage", "odoo /print_agent/result: unexpected response"},
  };
  http::ClientOptions o;
  o.timeout = 2s;
  Start(http::Client(o));
  ASSERT_TRUE(cycles.Ended(1));
  size_t n = 1;
  int64_t jobID = 100;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.mode + " " + tc.path);
    if (tc.path == std::string(kResult))
      agent->SetJobs(json::array({testing::RawJob(++jobID, "10.0.0.9", 9100, "^XA^XZ")}));
    agent->Misbehave(tc.path, tc.mode, 1);
    cycles.Next();
    ASSERT_TRUE(cycles.Ended(++n));
    EXPECT_EQ(Link().LastError, tc.want);
    cycles.Next();
    ASSERT_TRUE(cycles.Ended(++n));
    EXPECT_EQ(Link().LastError, "") << "the next cycle succeeds";
  }
  // An agent slower than the client's time-out.
  agent->Misbehave(kPoll, "hang", 1, 5);
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(++n));
  EXPECT_TRUE(Link().LastError.starts_with("odoo /print_agent/poll: ")) << Link().LastError;
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(++n));
  EXPECT_EQ(Link().LastError, "");
}

// A report that fails is retried every cycle; the job is not printed again
// meanwhile, although Odoo keeps handing it out.
TEST_F(PollerTest, NothingPrintedTwiceAfterALostReport) {
  testutil::LogCapture logs;
  agent->SetJobs(json::array({testing::RawJob(9, "10.0.0.9", 9100, "^XA^XZ")}));
  agent->Misbehave(kResult, "lose", 2);
  Start();
  ASSERT_TRUE(cycles.Ended(1));
  EXPECT_EQ(Link().LastError, "odoo /print_agent/result: unexpected response");
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(2));
  EXPECT_EQ(Reports().size(), 0u);
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(3));
  EXPECT_EQ(Subs().size(), 1u);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[9]["ok"], true);
  EXPECT_EQ(agent->Results().size(), 1u) << "reported once";
  EXPECT_EQ(Link().LastError, "");

  // A report that keeps failing is given up an hour after its first failure;
  // the job may then be printed again.
  agent->SetJobs(json::array({testing::RawJob(10, "10.0.0.9", 9100, "^XA^XZ")}));
  agent->Misbehave(kResult, "lose", -1);
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(4));
  cycles.Advance(59min);
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(5));
  EXPECT_TRUE(logs->With("odoo: dropping result after failed retries").empty());
  EXPECT_EQ(Subs().size(), 2u);
  cycles.Advance(2min);
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(6));
  auto dropped = logs->With("odoo: dropping result after failed retries");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, base::log::Level::kError);
  EXPECT_EQ(dropped[0].Get("job"), "10");
  EXPECT_EQ(Subs().size(), 3u);
}

TEST_F(PollerTest, BusyPrinterAndSpentBatchLeaveJobsForLater) {
  testutil::LogCapture logs;
  agent->SetJobs(json::array({testing::RawJob(1, "10.0.0.9", 9100, "^XA^XZ"),
                              testing::RawJob(2, "10.0.0.8", 9100, "^XA^XZ"),
                              testing::RawJob(3, "10.0.0.8", 9100, "^XA^XZ")}));
  int calls = 0;
  onSubmit = [&](const base::Context&, const model::Job& j) -> base::Status {
    calls++;
    if (calls == 1) return base::Failf("wrapped: {}", queue::ErrPrinterBusy);
    if (j.OdooJobID == 2) cycles.Advance(81s);  // this print used up the batch
    return base::Ok();
  };
  Start();
  ASSERT_TRUE(cycles.Ended(1));
  auto busy = logs->With("odoo: job left for later, printer busy");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].Get("job"), "1");
  auto slow = logs->With("odoo: job skipped, batch too slow");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].Get("job"), "3");
  EXPECT_EQ(Reports().size(), 1u) << "only job 2 is reported";
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(2));
  auto reports = Reports();
  EXPECT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1]["ok"], true);
  EXPECT_EQ(reports[3]["ok"], true);
}

// Each job gets only its own share of the batch's wait: while later jobs
// wait, none (a busy printer's job is handed back at once), and the last
// one what is left. A job handed back is offered first again at the next
// poll, where it is the last and may wait.
TEST_F(PollerTest, OnlyTheLastJobOfABatchMayWaitForItsPrinter) {
  agent->SetJobs(json::array({testing::RawJob(1, "10.0.0.9", 9100, "^XA^XZ"),
                              testing::RawJob(2, "10.0.0.8", 9100, "^XA^XZ"),
                              testing::RawJob(3, "10.0.0.7", 9100, "^XA^XZ")}));
  onSubmit = [&](const base::Context&, const model::Job& j) -> base::Status {
    if (j.OdooJobID == 1 && Subs().size() == 1) return base::Fail(queue::ErrPrinterBusy);
    return base::Ok();
  };
  Start();
  ASSERT_TRUE(cycles.Ended(1));
  auto subs = Subs();
  ASSERT_EQ(subs.size(), 3u);
  const base::Time start = base::FromUnix(1767225600);
  EXPECT_EQ(subs[0].deadline, start);
  EXPECT_EQ(subs[1].deadline, start);
  EXPECT_EQ(subs[2].deadline, start + 80s);
  auto reports = Reports();
  EXPECT_FALSE(reports.contains(1)) << "a busy printer's job is not reported";
  EXPECT_EQ(reports.size(), 2u);
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(2));
  subs = Subs();
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[3].job.OdooJobID, 1);
  EXPECT_EQ(subs[3].deadline, start + cycles.Waits()[0] + 80s);
  EXPECT_EQ(Reports()[1]["ok"], true);
}

// A printer's jobs of one batch print in the batch's order: once one of
// them is left for later (its printer busy), the later ones for that
// printer are left for later too, not printed before it, while another
// printer's job prints. At the next poll they go in order, the first of
// them waiting for its printer as the jobs behind it are its own.
TEST_F(PollerTest, AJobLeftForLaterHoldsBackItsPrintersLaterJobs) {
  testutil::LogCapture logs;
  agent->SetJobs(json::array({testing::RawJob(1, "10.0.0.9", 9100, "^XA^XZ"),
                              testing::RawJob(2, "10.0.0.8", 9100, "^XA^XZ"),
                              testing::RawJob(3, "10.0.0.9", 9100, "^XA^XZ"),
                              testing::RawJob(4, "10.0.0.9", 9100, "^XA^XZ")}));
  onSubmit = [&](const base::Context&, const model::Job& j) -> base::Status {
    if (j.OdooJobID == 1 && Subs().size() == 1) return base::Fail(queue::ErrPrinterBusy);
    return base::Ok();
  };
  Start();
  ASSERT_TRUE(cycles.Ended(1));
  auto subs = Subs();
  ASSERT_EQ(subs.size(), 2u) << "a later job of the busy printer was printed before job 1";
  EXPECT_EQ(subs[1].job.OdooJobID, 2);
  auto held = logs->With("odoo: job left for later, an earlier job for its printer waits");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].Get("job"), "3");
  EXPECT_EQ(held[1].Get("job"), "4");
  EXPECT_EQ(Reports().size(), 1u);
  cycles.Next();
  ASSERT_TRUE(cycles.Ended(2));
  subs = Subs();
  ASSERT_EQ(subs.size(), 5u);
  std::vector<int64_t> order;
  for (size_t i = 2; i < subs.size(); i++) order.push_back(subs[i].job.OdooJobID);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 3, 4}));
  // Only jobs of its own printer come after job 1: it may wait for it.
  EXPECT_GT(subs[2].deadline, subs[1].deadline);
  EXPECT_EQ(Reports().size(), 4u);
}

// The poller writes only the status columns: an administrator's edit made
// during a cycle stays.
TEST_F(PollerTest, AnEditOfTheLinkDuringACycleIsKept) {
  agent->SetJobs(json::array({testing::RawJob(1, "10.0.0.9", 9100, "^XA^XZ")}));
  model::OdooLink edited = link;
  edited.Name = "Head office";
  edited.Token = "rotated";
  edited.Database = "prod";
  edited.Enabled = false;
  onSubmit = [&](const base::Context&, const model::Job&) -> base::Status {
    EXPECT_TRUE(st->UpsertOdooLink(edited));
    return base::Ok();
  };
  Start();
  ASSERT_TRUE(cycles.Ended(1));
  model::OdooLink want = edited;
  want.LastOK = "2026-01-01T00:00:00Z";
  EXPECT_EQ(Link(), want);
}

// Documents too large for one reply do not block the poll: a text over
// 50 MiB fails its job alone, a document that does not fit beside the
// others waits for the next poll.
TEST_F(PollerTest, LargeDocumentsAreFetchedOverSeveralPolls) {
  testutil::LogCapture logs;
  auto fill = [](int64_t id, int64_t k, std::string tail = "") {
    json j = testing::RawJob(id, "10.0.0.9", 9100, "");
    j["fill"] = k;
    if (!tail.empty()) j["tail"] = tail;
    return j;
  };
  const int64_t third = 17476266;  // "ABC" repeated: 52428798 bytes
  agent->SetJobs(json::array({
      fill(1, third + 2),      // a text of 69905072 characters: never kept
      fill(2, third, "QUI="),  // exactly 50 MiB
      fill(3, third + 1),      // 50 MiB and one byte, left for the next poll
      testing::RawJob(4, "10.0.0.9", 9100, "^XA^XZ"),
  }));
  // Time enough for 200 MB on a slow build; the time-out is not what is tested.
  http::ClientOptions o;
  o.timeout = 300s;
  Start(http::Client(o));
  ASSERT_TRUE(cycles.Ended(1));
  auto subs = Subs();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].job.OdooJobID, 2);
  EXPECT_EQ(subs[0].size, 52428800u);
  EXPECT_EQ(subs[0].head, "ABCABCABCABCABCA");
  EXPECT_EQ(subs[1].job.OdooJobID, 4);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1]["error"], "document larger than 50 MiB");
  EXPECT_EQ(reports[2]["ok"], true);
  EXPECT_EQ(Link().LastError, "");
  auto later = logs->With("odoo: job left for later, reply too large");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Get("job"), "3");

  cycles.Next();
  ASSERT_TRUE(cycles.Ended(2));
  reports = Reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[3]["ok"], false);
  EXPECT_EQ(reports[3]["error"], "document larger than 50 MiB");
  EXPECT_EQ(Subs().size(), 2u);
}

// A stop during a poll ends the poller at once; a print that had finished
// when the stop came is still reported, once; the rest is left to Odoo.
TEST_F(PollerTest, AStopDuringAPollOrAPrint) {
  agent->Misbehave(kPoll, "hang", 1, 30);
  Start();
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Link().LastError, "odoo /print_agent/poll: context canceled");
  EXPECT_TRUE(cycles.Waits().empty());

  agent->SetJobs(json::array({testing::RawJob(1, "10.0.0.9", 9100, "^XA^XZ"),
                              testing::RawJob(2, "10.0.0.9", 9100, "^XA^XZ")}));
  onSubmit = [&](const base::Context&, const model::Job&) -> base::Status {
    stop();  // the stop arrives as the first print ends
    return base::Ok();
  };
  Start();
  runner.join();
  EXPECT_EQ(Subs().size(), 1u);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[1]["ok"], true);

  // A print cut short by the stop is not reported: Odoo hands it out again.
  onSubmit = [&](const base::Context& c, const model::Job&) -> base::Status {
    stop();
    return base::Fail(c.Err());
  };
  Start();
  runner.join();
  EXPECT_EQ(agent->Results().size(), 1u);
  EXPECT_EQ(Subs().size(), 2u);
}

}  // namespace
}  // namespace tarnwick::odoo
