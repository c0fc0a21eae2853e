// End to end in a private network namespace: the test agent hands out jobs,
// the poller prints them through the real queue to ippeveprinter (PDF) and
// to socat as raw ZPL printers, and reports each outcome.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/convert/convert.h"
#include "internal/odoo/poller.h"
#include "internal/odoo/test_agent.h"
#include "internal/printers/backend.h"
#include "internal/queue/test_late.h"
#include "internal/render/render.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/small_disk.h"

namespace tarnwick::odoo {
namespace {

namespace fs = std::filesystem;
namespace tu = testutil;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 90s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

using testing::RawPrinter;

// What the tests with IPP printers start with: their folder, the DNS-SD
// daemon that ippeveprinter needs, the test agent and the store.
struct Bench {
  explicit Bench(const std::string& name) : h(name), dnssd(h.Join("dnssd")), agent(h.path()) {
    auto s = store::Open(h.Join("tarnwick.db"));
    if (s)
      st = std::move(*s);
    else
      storeError = s.error().Text();
  }
  [[nodiscard]] bool ok() const { return dnssd.ok() && agent.ok() && st; }
  [[nodiscard]] std::string error() const {
    if (!dnssd.ok()) return dnssd.error();
    if (!agent.ok()) return "the test agent did not start";
    return storeError;
  }

  tu::TempDir h;
  tu::DNSSD dnssd;
  testing::Agent agent;
  std::unique_ptr<store::Store> st;
  std::string storeError;
};

// The office printer (ippeveprinter at uri), stored.
model::Printer addOffice(store::Store& st, const std::string& uri) {
  model::Printer office;
  office.Slug = "office";
  office.Name = "Office";
  office.Kind = "ipp";
  office.URI = uri;
  office.Language = "pdf";
  office.Site = "main";
  office.Enabled = true;
  office.Caps.Formats = std::vector<std::string>{"application/pdf", "image/pwg-raster"};
  office.Caps.Media = std::vector<model::Media>{{"iso_a4_210x297mm", 210, 297}};
  office.Caps.DefaultMedia = "iso_a4_210x297mm";
  office.Caps.Resolutions = std::vector<int64_t>{300};
  office.Caps.Color = true;
  auto id = st.UpsertPrinter(office);
  EXPECT_TRUE(id) << id.error().Text();
  office.ID = id.value_or(0);
  return office;
}

// The link to the test agent at url, stored.
model::OdooLink addLink(store::Store& st, const std::string& url) {
  model::OdooLink link;
  link.Name = "HQ";
  link.URL = url;
  link.Token = testing::kToken;
  link.Site = "main";
  link.Enabled = true;
  auto id = st.UpsertOdooLink(link);
  EXPECT_TRUE(id) << id.error().Text();
  link.ID = id.value_or(0);
  return link;
}

// The real queue with its spool folder in h, converting with renderer and
// printing through env.
std::unique_ptr<queue::Queue> newQueue(store::Store& st, const tu::TempDir& h,
                                       render::Renderer& renderer, printers::Env& env,
                                       queue::Timing timing = {}) {
  fs::create_directories(h.Join("spool"));
  return queue::Queue::New(
      st, h.Join("spool"),
      [&renderer](const base::Context& c, const std::string& path, std::string_view format,
                  const model::Caps& caps, const convert::Options& opts) {
        return convert::Prepare(c, renderer, path, format, caps, opts);
      },
      env.Factory(), nullptr, timing);
}

// The renderer and the real queue printing through env, with its
// dispatcher; at the end the dispatcher stops and the queue goes before the
// renderer closes.
struct Printing {
  std::shared_ptr<render::Renderer> renderer;
  printers::Env env;
  std::unique_ptr<queue::Queue> q;
  base::CancelFunc stop = [] {};
  std::thread dispatcher;
  // Runs the queue's dispatcher, which follows the jobs handed to it.
  void Run() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    dispatcher = std::thread([this, c = ctx] { q->Run(c); });
  }
  ~Printing() {
    stop();
    if (dispatcher.joinable()) dispatcher.join();
    q.reset();
    if (renderer) (void)renderer->Close();
  }
};

// Starts the renderer and the real queue over st, its spool folder in h,
// with its dispatcher, as the server runs them.
void startPrinting(store::Store& st, const tu::TempDir& h, Printing& p, queue::Timing timing = {}) {
  auto r = render::Renderer::New(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  p.renderer = *r;
  p.q = newQueue(st, h, *p.renderer, p.env, timing);
  p.Run();
}

// The report of Odoo job id, if any.
std::optional<json> reportOf(testing::Agent& agent, int64_t id) {
  for (auto& rep : agent.Results())
    if (rep["job_id"] == id) return rep;
  return std::nullopt;
}

// The poller of link, running on its own thread until Stop or the end of
// the test.
class Poller {
 public:
  Poller(store::Store& st, queue::Queue* q, const model::OdooLink& link) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&st, q, &link, c = ctx] { odoo::Run(c, st, q, link); });
  }
  ~Poller() { Stop(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST(OdooEndToEnd, JobsPrintOnRealPrintersAndAreReported) {
  TW_PRIVATE_NETWORK();
  for (const char* p : {"python3", "ippeveprinter", "socat", "avahi-daemon", "dbus-daemon"})
    TW_REQUIRE_PROGRAM(p);
  tu::LogCapture logs;
  Bench bench("odoo-e2e");
  ASSERT_TRUE(bench.ok()) << bench.error();
  const tu::TempDir& h = bench.h;
  testing::Agent& agent = bench.agent;
  std::unique_ptr<store::Store>& st = bench.st;
  tu::EvePrinter eve(h.Join("eve"), tu::FreePort(), "application/pdf,image/pwg-raster", "Eve",
                     {"-c", "/bin/true"});
  ASSERT_TRUE(eve.ok());
  RawPrinter labels(h.path(), "labels"), direct(h.path(), "direct");
  ASSERT_TRUE(labels.ok && direct.ok);
  model::Printer office = addOffice(*st, eve.uri());
  model::Printer zebra;
  zebra.Slug = "labels";
  zebra.Name = "Labels";
  zebra.Kind = "raw";
  zebra.Host = "127.0.0.1";
  zebra.Port = labels.port;
  zebra.Language = "zpl";
  zebra.Site = "main";
  zebra.Enabled = true;
  zebra.ID = *st->UpsertPrinter(zebra);
  model::OdooLink link = addLink(*st, agent.url());

  Printing printing;
  ASSERT_NO_FATAL_FAILURE(startPrinting(*st, h, printing));

  const std::string pdf = testing::SamplePDF();
  const std::string label = "^XA^FO50,50^A0N,40,40^FDParcel 42^FS^XZ";
  const std::string rawLabel = "^XA^FDdirect^FS^XZ\r\n\x01\xff";
  agent.SetJobs(json::array({
      testing::Job(1, "pdf", "Office", pdf),
      testing::Job(2, "zpl", "Labels", label),
      testing::RawJob(3, "127.0.0.1", direct.port, rawLabel),
      testing::Job(4, "zpl", "Office", label),
  }));

  Poller poller(*st, printing.q.get(), link);
  // Until the cycle has ended: all four reported and the success written.
  bool reported = eventually([&] {
    auto links = st->ListOdooLinks();
    return agent.Results().size() >= 4 && links && !(*links)[0].LastOK.empty();
  });
  poller.Stop();
  ASSERT_TRUE(reported) << agent.State().dump();

  std::map<int64_t, json> got;
  for (auto& rep : agent.Results()) got[rep["job_id"].get<int64_t>()] = rep;
  EXPECT_EQ(got[1]["ok"], true);
  EXPECT_EQ(got[2]["ok"], true);
  EXPECT_EQ(got[3]["ok"], true);
  EXPECT_EQ(got[4]["ok"], false);
  EXPECT_EQ(got[4]["error"], "printer does not take ZPL");
  EXPECT_EQ(agent.Results().size(), 4u) << "each job reported once";

  ASSERT_TRUE(eve.WaitForDocuments(1));
  std::vector<std::string> docs = eve.Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(readFile(docs[0]).starts_with("%PDF")) << "the printer takes PDF as it is";
  EXPECT_EQ(labels.Received(), label) << "ZPL arrives unchanged";
  EXPECT_EQ(direct.Received(), rawLabel);

  auto jobs = st->ListJobs(10);
  ASSERT_TRUE(jobs);
  std::map<int64_t, model::Job> rows;
  for (auto& j : *jobs) rows[j.OdooJobID] = j;
  EXPECT_EQ(rows[1].State, "done");
  EXPECT_EQ(rows[1].PrinterID, office.ID);
  EXPECT_EQ(rows[2].State, "done");
  EXPECT_EQ(rows[3].State, "done");
  EXPECT_EQ(rows[4].State, "failed");
  EXPECT_EQ(rows[4].Error, "printer does not take ZPL");
  for (auto& [id, j] : rows) EXPECT_EQ(j.OdooLinkID, link.ID) << id;
  auto links = st->ListOdooLinks();
  ASSERT_TRUE(links);
  EXPECT_FALSE((*links)[0].LastOK.empty()) << (*links)[0].LastError;
}

// A printer that takes 2 s a job answers "busy" to the next job of the same
// poll while it prints the one before: that job waits for it and prints, and
// neither is reported failed.
TEST(OdooEndToEnd, JobsForABusyPrinterPrintAndAreNotReportedFailed) {
  TW_PRIVATE_NETWORK();
  for (const char* p : {"python3", "ippeveprinter", "avahi-daemon", "dbus-daemon"})
    TW_REQUIRE_PROGRAM(p);
  tu::LogCapture logs;
  Bench bench("odoo-busy");
  ASSERT_TRUE(bench.ok()) << bench.error();
  const tu::TempDir& h = bench.h;
  testing::Agent& agent = bench.agent;
  std::unique_ptr<store::Store>& st = bench.st;
  const std::string script = tu::WriteSlowPrintCommand(h.path(), 2);
  ASSERT_FALSE(script.empty());
  tu::EvePrinter eve(h.Join("eve"), tu::FreePort(), "application/pdf,image/pwg-raster", "Eve",
                     {"-c", script});
  ASSERT_TRUE(eve.ok());
  addOffice(*st, eve.uri());
  model::OdooLink link = addLink(*st, agent.url());
  Printing printing;
  ASSERT_NO_FATAL_FAILURE(startPrinting(*st, h, printing));

  const std::string pdf = testing::SamplePDF();
  agent.SetJobs(
      json::array({testing::Job(11, "pdf", "Office", pdf), testing::Job(12, "pdf", "Office", pdf),
                   testing::Job(13, "pdf", "Office", pdf)}));
  Poller poller(*st, printing.q.get(), link);
  bool reported = eventually([&] { return agent.Results().size() >= 3; });
  poller.Stop();
  ASSERT_TRUE(reported) << agent.State().dump();

  for (auto& rep : agent.Results()) {
    SCOPED_TRACE(rep.dump());
    EXPECT_EQ(rep["ok"], true);
  }
  EXPECT_EQ(agent.Results().size(), 3u) << "each job reported once";
  ASSERT_TRUE(eve.WaitForDocuments(3));
  EXPECT_EQ(eve.Documents().size(), 3u) << "each printed once";
  auto jobs = st->ListJobs(10);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 3u);
  for (auto& j : *jobs) {
    EXPECT_EQ(j.State, "done") << j.Error;
    EXPECT_EQ(j.Attempts, 1);
  }
}

// An IPP printer of the link's site at uri, stored.
model::Printer addIPPPrinter(store::Store& st, const std::string& slug, const std::string& name,
                             const std::string& uri) {
  model::Printer p;
  p.Slug = slug;
  p.Name = name;
  p.Kind = "ipp";
  p.URI = uri;
  p.Language = "pdf";
  p.Site = "main";
  p.Enabled = true;
  p.Caps.Formats = std::vector<std::string>{"application/pdf"};
  p.Caps.Media = std::vector<model::Media>{{"iso_a4_210x297mm", 210, 297}};
  p.Caps.DefaultMedia = "iso_a4_210x297mm";
  auto id = st.UpsertPrinter(p);
  EXPECT_TRUE(id) << id.error().Text();
  p.ID = id.value_or(0);
  return p;
}

// Two printers on one link, one of them busy with a long job: the other's
// jobs print within the first poll, while the busy printer's next job is
// handed back (not reported) and prints once the printer is free. Nothing
// is reported failed and nothing prints twice.
TEST(OdooEndToEnd, OneBusyPrinterHoldsUpNoOtherPrinterOfTheLink) {
  TW_PRIVATE_NETWORK();
  for (const char* p : {"python3", "ippeveprinter", "avahi-daemon", "dbus-daemon"})
    TW_REQUIRE_PROGRAM(p);
  tu::LogCapture logs;
  Bench bench("odoo-one-busy");
  ASSERT_TRUE(bench.ok()) << bench.error();
  const tu::TempDir& h = bench.h;
  testing::Agent& agent = bench.agent;
  std::unique_ptr<store::Store>& st = bench.st;
  const std::string script = tu::WriteSlowPrintCommand(h.path(), 8);
  ASSERT_FALSE(script.empty());
  tu::EvePrinter slow(h.Join("slow"), tu::FreePort(), "application/pdf", "Slow", {"-c", script});
  ASSERT_TRUE(slow.ok());
  tu::EvePrinter fast(h.Join("fast"), tu::FreePort(), "application/pdf", "Fast",
                      {"-c", "/bin/true"});
  ASSERT_TRUE(fast.ok());
  addIPPPrinter(*st, "slow", "Slow", slow.uri());
  addIPPPrinter(*st, "fast", "Fast", fast.uri());
  model::OdooLink link = addLink(*st, agent.url());
  Printing printing;
  ASSERT_NO_FATAL_FAILURE(startPrinting(*st, h, printing));

  const std::string pdf = testing::SamplePDF();
  agent.SetJobs(
      json::array({testing::Job(1, "pdf", "Slow", pdf), testing::Job(2, "pdf", "Slow", pdf),
                   testing::Job(3, "pdf", "Fast", pdf), testing::Job(4, "pdf", "Fast", pdf)}));
  auto reportOf = [&](int64_t id) { return odoo::reportOf(agent, id); };
  Poller poller(*st, printing.q.get(), link);

  // The fast printer's jobs are reported while the slow one still prints
  // job 1 (8 s), and job 2 has not been sent to it.
  ASSERT_TRUE(eventually([&] { return reportOf(3) && reportOf(4); }, 30s)) << agent.State().dump();
  EXPECT_FALSE(reportOf(2)) << "job 2 was not waited for while jobs 3 and 4 waited";
  EXPECT_EQ(slow.Documents().size(), 1u);
  EXPECT_EQ(fast.Documents().size(), 2u);

  ASSERT_TRUE(eventually([&] { return agent.Results().size() >= 4; }, 60s)) << agent.State().dump();
  for (auto& rep : agent.Results()) {
    SCOPED_TRACE(rep.dump());
    EXPECT_EQ(rep["ok"], true);
  }
  EXPECT_EQ(agent.Results().size(), 4u) << "each job reported once";
  ASSERT_TRUE(slow.WaitForDocuments(2));
  EXPECT_EQ(slow.Documents().size(), 2u) << "each printed once";
  EXPECT_EQ(fast.Documents().size(), 2u);
  EXPECT_FALSE(logs->With("odoo: job left for later, printer busy").empty());
  EXPECT_TRUE(logs->With("odoo: job skipped, batch too slow").empty());
  auto jobs = st->ListJobs(10);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 4u) << "a job handed back leaves no row";
  for (auto& j : *jobs) EXPECT_EQ(j.State, "done") << j.Error;
  poller.Stop();
}

// The printer aborts the job (its print command fails): Odoo hears that it
// failed, with the printer's reason, whether the poll still waited for the
// printer's outcome or the job had gone to the workers by then (the printer
// held it past the follow). It is neither reported printed nor sent again.
TEST(OdooEndToEnd, AJobThePrinterAbortsIsReportedFailedWithTheReason) {
  TW_PRIVATE_NETWORK();
  for (const char* p : {"python3", "ippeveprinter", "avahi-daemon", "dbus-daemon"})
    TW_REQUIRE_PROGRAM(p);
  struct Case {
    std::string name;
    int seconds;  // the printer holds the job this long, then aborts it
    base::Duration follow;
    bool handedOver;
  };
  for (const Case& c : std::vector<Case>{{"while the poll waits", 1, 5s, false},
                                         {"after the workers took it over", 4, 1s, true}}) {
    SCOPED_TRACE(c.name);
    tu::LogCapture logs;
    Bench bench("odoo-abort");
    ASSERT_TRUE(bench.ok()) << bench.error();
    const tu::TempDir& h = bench.h;
    testing::Agent& agent = bench.agent;
    std::unique_ptr<store::Store>& st = bench.st;
    const std::string script =
        tu::WritePrintCommand(h.path(), "sleep " + std::to_string(c.seconds) + "\nexit 1");
    ASSERT_FALSE(script.empty());
    tu::EvePrinter eve(h.Join("eve"), tu::FreePort(), "application/pdf", "Jam", {"-c", script});
    ASSERT_TRUE(eve.ok());
    addIPPPrinter(*st, "jam", "Jam", eve.uri());
    model::OdooLink link = addLink(*st, agent.url());
    queue::Timing timing;
    timing.odooFollow = c.follow;
    Printing printing;
    ASSERT_NO_FATAL_FAILURE(startPrinting(*st, h, printing, timing));

    agent.SetJobs(json::array({testing::Job(21, "pdf", "Jam", testing::SamplePDF())}));
    Poller poller(*st, printing.q.get(), link);
    ASSERT_TRUE(eventually([&] { return !agent.Results().empty(); }, 60s)) << agent.State().dump();
    // A few more polls: nothing more is reported or sent.
    std::this_thread::sleep_for(3s);
    poller.Stop();

    auto results = agent.Results();
    ASSERT_EQ(results.size(), 1u) << "reported once: " << agent.State().dump();
    EXPECT_EQ(results[0]["ok"], false) << results[0].dump();
    const std::string err = results[0]["error"].get<std::string>();
    EXPECT_NE(err.find("the printer aborted job"), std::string::npos) << err;
    EXPECT_EQ(eve.Documents().size(), 1u) << "sent once";
    auto jobs = st->ListJobs(10);
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0].State, "failed");
    EXPECT_EQ((*jobs)[0].Error, err);
    EXPECT_EQ(logs->With("queue: odoo job left with the spooler; its worker follows it").size(),
              c.handedOver ? 1u : 0u);
  }
}

// One printer of the link is switched off (nothing listens at its port)
// for longer than a submission's whole budget, which is made short here.
// Its job is never reported failed and prints once when it is back, while
// the link's other printer prints every job it is given meanwhile within a
// poll or two.
TEST(OdooEndToEnd, APrinterThatIsAwayHoldsUpNoOtherPrinterAndItsJobPrintsOnItsReturn) {
  TW_PRIVATE_NETWORK();
  for (const char* p : {"python3", "ippeveprinter", "avahi-daemon", "dbus-daemon"})
    TW_REQUIRE_PROGRAM(p);
  tu::LogCapture logs;
  Bench bench("odoo-away");
  ASSERT_TRUE(bench.ok()) << bench.error();
  const tu::TempDir& h = bench.h;
  testing::Agent& agent = bench.agent;
  std::unique_ptr<store::Store>& st = bench.st;
  const int awayPort = tu::FreePort();  // nobody listens there until it is back
  tu::EvePrinter fast(h.Join("fast"), tu::FreePort(), "application/pdf", "Fast",
                      {"-c", "/bin/true"});
  ASSERT_TRUE(fast.ok());
  addIPPPrinter(*st, "away", "Away", "ipp://127.0.0.1:" + std::to_string(awayPort) + "/ipp/print");
  addIPPPrinter(*st, "fast", "Fast", fast.uri());
  model::OdooLink link = addLink(*st, agent.url());
  // A budget of 20 s in place of 90 s: the printer is away for longer.
  queue::Timing timing;
  timing.odooTimeout = 20s;
  Printing printing;
  ASSERT_NO_FATAL_FAILURE(startPrinting(*st, h, printing, timing));

  const std::string pdf = testing::SamplePDF();
  json jobs = json::array({testing::Job(1, "pdf", "Away", pdf)});
  agent.SetJobs(jobs);
  Poller poller(*st, printing.q.get(), link);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !agent.Calls("/print_agent/poll").empty(); }, 30s));

  // The other printer's jobs, each offered while the first one's printer
  // is away: each is reported a poll or two after it was offered.
  for (int64_t id : {2, 3}) {
    SCOPED_TRACE(id);
    std::this_thread::sleep_for(2s);
    for (auto& j : jobs)
      if (j["id"] != 1) j["state"] = "done";
    jobs.push_back(testing::Job(id, "pdf", "Fast", pdf));
    const size_t polled = agent.Calls("/print_agent/poll").size();
    agent.SetJobs(jobs);
    const auto offered = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return reportOf(agent, id).has_value(); }, 60s))
        << agent.State().dump();
    // The poll under way when it was offered, the next one, and one more
    // for a slow machine.
    EXPECT_LE(agent.Calls("/print_agent/poll").size() - polled, 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - offered, timing.odooTimeout)
        << "it waited for the printer that is away";
    EXPECT_EQ((*reportOf(agent, id))["ok"], true);
  }
  // Away for longer than the whole budget.
  std::this_thread::sleep_until(began + timing.odooTimeout + 5s);
  EXPECT_FALSE(reportOf(agent, 1))
      << "reported while its printer was away: " << agent.State().dump();

  tu::EvePrinter back(h.Join("away"), awayPort, "application/pdf", "Away", {"-c", "/bin/true"});
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(eventually([&] { return reportOf(agent, 1).has_value(); }, 60s))
      << agent.State().dump();
  std::this_thread::sleep_for(3s);  // a few more polls
  poller.Stop();
  EXPECT_EQ((*reportOf(agent, 1))["ok"], true) << agent.State().dump();
  EXPECT_EQ(agent.Results().size(), 3u) << "each job reported once: " << agent.State().dump();
  EXPECT_EQ(back.Documents().size(), 1u) << "printed once on its return";
  EXPECT_EQ(fast.Documents().size(), 2u);
  auto rows = st->ListJobs(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u) << "an attempt at a printer that is away leaves no row";
  for (auto& j : *rows) EXPECT_EQ(j.State, "done") << j.Error;
}

// The printer has the whole document at once and answers long after the
// submission's time: the job keeps its row, is found in the printer's job
// list and followed there, and Odoo, which offers it again meanwhile, hears
// that it printed, once. The printer gets it once.
TEST(OdooEndToEnd, AJobWhosePrinterAnswersLatePrintsOnceAndIsReportedOnce) {
  TW_PRIVATE_NETWORK();
  for (const char* p : {"python3", "ippeveprinter", "avahi-daemon", "dbus-daemon"})
    TW_REQUIRE_PROGRAM(p);
  tu::LogCapture logs;
  Bench bench("odoo-late");
  ASSERT_TRUE(bench.ok()) << bench.error();
  const tu::TempDir& h = bench.h;
  testing::Agent& agent = bench.agent;
  std::unique_ptr<store::Store>& st = bench.st;
  tu::EvePrinter eve(h.Join("eve"), tu::FreePort(), "application/pdf", "Eve", {"-c", "/bin/true"});
  ASSERT_TRUE(eve.ok());
  const std::string pdf = testing::SamplePDF();
  // Only the request that carries the document is answered late.
  queue::testing::LateProxy proxy("127.0.0.1:" + std::to_string(eve.port()),
                                  queue::testing::LateProxy::Mode::kLate, 8s, pdf.size());
  addIPPPrinter(*st, "late", "Late", proxy.uri());
  model::OdooLink link = addLink(*st, agent.url());
  queue::Timing timing;
  timing.odooTimeout = 3s;
  Printing printing;
  ASSERT_NO_FATAL_FAILURE(startPrinting(*st, h, printing, timing));

  agent.SetJobs(json::array({testing::Job(1, "pdf", "Late", pdf)}));
  Poller poller(*st, printing.q.get(), link);
  ASSERT_TRUE(eventually([&] { return reportOf(agent, 1).has_value(); }, 60s))
      << agent.State().dump();
  std::this_thread::sleep_for(3s);  // a few more polls
  poller.Stop();
  EXPECT_EQ((*reportOf(agent, 1))["ok"], true) << agent.State().dump();
  EXPECT_EQ(agent.Results().size(), 1u) << "reported once: " << agent.State().dump();
  EXPECT_EQ(proxy.documents(), 1) << "sent again";
  EXPECT_EQ(eve.Documents().size(), 1u) << "printed once";
  auto rows = st->ListJobs(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].State, "done") << (*rows)[0].Error;
}

// The data disk is full when an Odoo job arrives: the job is not reported
// failed (Odoo would not offer it again) and prints at a later poll once
// the disk has room; the link's status write meets the full disk on every
// cycle but is logged once.
TEST(OdooEndToEnd, JobArrivingOnAFullDiskPrintsAtALaterPoll) {
  TW_PRIVATE_NETWORK();  // also a mount namespace of the test's own
  for (const char* p : {"python3", "socat"}) TW_REQUIRE_PROGRAM(p);
  tu::LogCapture logs;
  tu::TempDir h("odoo-full-disk");
  tu::SmallDisk small(h.Join("disk"));
  ASSERT_TRUE(small.ok());
  const std::string& disk = small.path();
  RawPrinter labels(h.path(), "labels");
  ASSERT_TRUE(labels.ok);
  testing::Agent agent(h.path());
  ASSERT_TRUE(agent.ok());

  auto s = store::Open(disk + "/tarnwick.db");
  ASSERT_TRUE(s);
  std::unique_ptr<store::Store> st = std::move(*s);
  model::OdooLink link = addLink(*st, agent.url());
  fs::create_directories(disk + "/spool");
  printers::Env env;
  auto q = queue::Queue::New(*st, disk + "/spool", nullptr, env.Factory(), nullptr);

  small.Fill();
  const std::string label = "^XA^FDfull disk^FS^XZ";
  agent.SetJobs(json::array({testing::RawJob(9, "127.0.0.1", labels.port, label)}));
  Poller poller(*st, q.get(), link);

  // Two cycles on the full disk.
  ASSERT_TRUE(eventually([&] { return logs->With("odoo: job left for later").size() >= 2; }, 30s))
      << agent.State().dump();
  EXPECT_TRUE(agent.Results().empty()) << agent.State().dump();
  EXPECT_EQ(labels.Received(), "");
  EXPECT_EQ(logs->With("odoo: update link").size(), 1u) << "the full disk is logged once a minute";

  small.Free();
  ASSERT_TRUE(eventually([&] { return agent.Results().size() >= 1; }, 30s)) << agent.State().dump();
  auto results = agent.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["ok"], true) << results[0].dump();
  EXPECT_EQ(labels.Received(), label) << "printed once";
  poller.Stop();
}

}  // namespace
}  // namespace tarnwick::odoo
