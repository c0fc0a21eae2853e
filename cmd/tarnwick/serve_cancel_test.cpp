// The real executable's serve command against a printer that reads a
// phone's Print-Job whole and never answers it, while it holds jobs of the
// same name that are not the send's: another client's and another row's.
// The phone's cancel reaches our job only, and what the phone reads is
// what the printer did; after a crash the job of the send is followed, not
// another of its name. Inside a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/test_ipp.h"
#include "cmd/tarnwick/test_serve.h"
#include "internal/ippwire/message.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/test_support.h"
#include "internal/queue/queue.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::cmd {
namespace {

using ippwire::Attribute;
using ippwire::Value;
using printers::strAttr;

// The first text value of an operation attribute; "" when there is none.
std::string opText(const ippwire::Message& m, std::string_view name) {
  for (const auto& g : m.Groups) {
    if (g.Tag != ippwire::kOperationAttributes) continue;
    for (const auto& a : g.Attrs)
      if (a.Name == name && !a.Values.empty())
        if (const auto* s = std::get_if<std::string>(&a.Values[0].V)) return *s;
  }
  return "";
}

// An IPP printer that takes Print-Job only, reads the document and never
// answers it. As it reads ours it holds, made in that same second and
// named as ours: another client's job (kStranger: another server of the shop
// on an earlier release, which sends as "tarnwick") and a job of this
// server's user that another row holds (kOtherRow). It lists its jobs (or, told so,
// refuses to), answers for each, and records every Cancel-Job.
class SilentPrinter {
 public:
  static constexpr int32_t kOtherRow = 11, kOurs = 12, kStranger = 13;

  // The job states the printer gives another client's job and ours.
  SilentPrinter(bool listsJobs, int32_t strangerState, int32_t oursState = 5)
      : listsJobs_(listsJobs), strangerState_(strangerState), oursState_(oursState) {
    server_ = std::make_unique<printers::testsupport::ScriptedServer>([this](net::Conn& c, bool) {
      printers::testsupport::AnswerIPP(
          c, [this](const printers::testsupport::IPPRequest& r) { return answer(r); });
    });
  }
  ~SilentPrinter() {
    over_ = true;
    server_.reset();
  }
  std::string uri() const {
    return "ipp://127.0.0.1:" + std::to_string(server_->port()) + "/ipp/print";
  }
  int printJobs() {
    std::lock_guard lock(mu_);
    return printJobs_;
  }
  std::vector<int32_t> cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  // The requesting-user-name our Print-Job came under.
  std::string ourUser() {
    std::lock_guard lock(mu_);
    for (const auto& j : jobs_)
      if (j.id == kOurs) return j.user;
    return "";
  }
  // Our job ends at the printer as printed.
  void completeOurs() {
    std::lock_guard lock(mu_);
    for (auto& j : jobs_)
      if (j.id == kOurs) j.state = 9;
  }

 private:
  struct Job {
    int32_t id;
    std::string name, user;
    int32_t state, created;
  };
  int32_t upTime() const {
    return 1000 + static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - began_)
                                           .count());
  }
  static ippwire::Group jobGroup(const Job& j) {
    return {ippwire::kJobAttributes,
            {Attribute{"job-id", {Value{ippwire::kInteger, j.id}}},
             strAttr("job-name", ippwire::kName, {j.name}),
             strAttr("job-originating-user-name", ippwire::kName, {j.user}),
             Attribute{"job-state", {Value{ippwire::kEnum, j.state}}},
             strAttr("job-state-reasons", ippwire::kKeyword, {"none"}),
             Attribute{"time-at-creation", {Value{ippwire::kInteger, j.created}}}}};
  }
  std::string answer(const printers::testsupport::IPPRequest& r) {
    const uint32_t rid = r.msg.RequestID;
    const int32_t id = printers::intValue(r.msg, ippwire::kOperationAttributes, "job-id");
    std::unique_lock lock(mu_);
    switch (r.msg.Code) {
      case ippwire::kPrintJob: {
        printJobs_++;
        const std::string name = opText(r.msg, "job-name");
        const std::string user = opText(r.msg, "requesting-user-name");
        const int32_t now = upTime();
        jobs_ = {{kOtherRow, name, user, 3, now},
                 {kOurs, name, user, oursState_, now},
                 {kStranger, name, "tarnwick", strangerState_, now}};
        lock.unlock();
        // It has the whole document, and never answers.
        while (!over_) std::this_thread::sleep_for(20ms);
        return printers::testsupport::IPPAnswer(0x0500, rid);
      }
      case ippwire::kCancelJob:
        cancels_.push_back(id);
        for (auto& j : jobs_) {
          if (j.id != id) continue;
          if (j.state >= 7)
            return printers::testsupport::IPPAnswer(printers::kStatusNotPossible, rid);
          j.state = 7;
          return printers::testsupport::IPPAnswer(0, rid);
        }
        return printers::testsupport::IPPAnswer(printers::kStatusNotFound, rid);
      case ippwire::kGetJobAttributes:
        for (const auto& j : jobs_)
          if (j.id == id) return printers::testsupport::IPPAnswerGroups(0, rid, {}, {jobGroup(j)});
        return printers::testsupport::IPPAnswer(printers::kStatusNotFound, rid);
      case ippwire::kGetJobs: {
        if (!listsJobs_)
          return printers::testsupport::IPPAnswer(printers::kStatusOperationNotSupported, rid);
        const std::string which = opText(r.msg, "which-jobs");
        std::vector<ippwire::Group> groups;
        for (const auto& j : jobs_)
          if (which == "all" || (which == "completed") == (j.state >= 7))
            groups.push_back(jobGroup(j));
        return printers::testsupport::IPPAnswerGroups(0, rid, {}, groups);
      }
      default:
        return printers::testsupport::IPPAnswer(
            0, rid, {},
            {Attribute{"printer-up-time", {Value{ippwire::kInteger, upTime()}}},
             Attribute{"printer-state", {Value{ippwire::kEnum, int32_t{3}}}},
             strAttr("printer-state-reasons", ippwire::kKeyword, {"none"}),
             Attribute{"printer-is-accepting-jobs", {Value{ippwire::kBoolean, true}}},
             Attribute{"operations-supported",
                       {Value{ippwire::kEnum, int32_t{ippwire::kPrintJob}},
                        Value{ippwire::kEnum, int32_t{ippwire::kCancelJob}},
                        Value{ippwire::kEnum, int32_t{ippwire::kGetJobAttributes}},
                        Value{ippwire::kEnum, int32_t{ippwire::kGetJobs}},
                        Value{ippwire::kEnum, int32_t{ippwire::kGetPrinterAttributes}}}},
             strAttr("document-format-supported", ippwire::kMimeMediaType, {"application/pdf"})});
    }
  }

  const bool listsJobs_;
  const int32_t strangerState_, oursState_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::atomic<bool> over_{false};
  std::mutex mu_;  // guards the fields below
  std::vector<Job> jobs_;
  std::vector<int32_t> cancels_;
  int printJobs_ = 0;
  std::unique_ptr<printers::testsupport::ScriptedServer> server_;
};

class ServeCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_PRIVATE_NETWORK();
    for (const char* prog : {"ipptool", "gs"}) TW_REQUIRE_PROGRAM(prog);
    dir_ = std::make_unique<testutil::TempDir>("tw-serve-cancel");
    data_ = dir_->Join("data");
  }
  // The printer at uri with a phone enrolled for it, and a row of an
  // earlier job there whose printer job (kOtherRow) it holds, waiting for
  // its next look; the phone's address of the printer.
  std::string storeAt(const std::string& uri) {
    const auto keys = storePrintersAndPhones(data_, {{"hall", uri}});
    if (keys.size() != 1) return "";
    auto st = store::Open(data_ + "/tarnwick.db");
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return "";
    // Set up, as a shop's server is: it sends under a user of its own.
    EXPECT_TRUE((*st)->SetSetting("server_id", "shop-a"));
    auto p = (*st)->PrinterBySlug("hall");
    EXPECT_TRUE(p);
    if (!p) return "";
    model::Job j;
    j.Source = std::string(model::kSourceIPP);
    j.PrinterID = p->ID;
    j.Title = "page.pdf";
    j.Format = std::string(model::kFormatPDF);
    j.State = std::string(model::kStateReceiving);
    j.Copies = 1;
    j.CreatedAt = base::Now();
    auto id = (*st)->CreateJob(j);
    EXPECT_TRUE(id) << id.error().Text();
    if (!id) return "";
    j = *(*st)->JobByID(*id);
    j.State = std::string(model::kStatePending);
    j.SpoolerJobID = SilentPrinter::kOtherRow;
    j.SpoolerSentAt = base::Now();
    j.NextTryAt = base::Now() + std::chrono::minutes(30);
    EXPECT_TRUE((*st)->UpdateJob(j));
    otherRow_ = *id;
    return "ipps://127.0.0.1:" + std::to_string(kPublicPort) + "/p/" + keys[0] + "/hall";
  }
  model::Job job(int64_t id) {
    auto st = store::Open(data_ + "/tarnwick.db");
    if (!st) return {};
    auto j = (*st)->JobByID(id);
    return j ? *j : model::Job{};
  }
  // The phone prints a page; its job's id at serve (0 after a failure).
  int64_t phonePrints(const std::string& uri) {
    auto sent =
        testutil::RunProcess({"ipptool", "-tv", "-T", "30", "-f", onePagePDF(dir_->path(), "mine"),
                              uri, "/usr/share/cups/ipptool/print-job.test"},
                             "", 60s);
    EXPECT_EQ(sent.exitCode, 0) << sent.out;
    return sent.exitCode == 0 ? otherRow_ + 1 : 0;
  }
  std::vector<std::string> args() const {
    return {"--admin-addr", adminArg(testutil::FreePort()), "--http-addr", "127.0.0.1:0"};
  }

  std::unique_ptr<testutil::TempDir> dir_;
  std::string data_;
  int64_t otherRow_ = 0;
};

// The phone cancels its job while the printer holds its answer: the printer
// is sent a Cancel-Job for the job our send made and for no other of its
// name (the one another row holds, made before it, nor another client's,
// newer and still printing), and the phone reads its job cancelled only
// when the printer took that cancel. One that printed our job already
// refuses it: the job is done. A printer that cannot show its jobs is sent
// no cancel, and the phone reads that the job may have printed, not that
// it was cancelled.
TEST_F(ServeCancel, APhonesCancelReachesOnlyTheJobOfItsSend) {
  struct Case {
    const char* name;
    bool listsJobs;
    int32_t oursState;       // at the printer as the document arrives
    bool cancelSent;         // a Cancel-Job (of ours, and only ours)
    std::string_view state;  // the row's in the end, and its error
    std::string error;
    bool phoneCancelOK;  // the phone's Cancel-Job answered successful-ok
    std::string phoneReads;
  };
  const Case cases[] = {
      {"a printer that lists its jobs", true, 5, true, model::kStateFailed,
       std::string(model::kErrCanceled), true, "canceled"},
      {"one that printed ours already", true, 9, true, model::kStateDone, "", false, "completed"},
      {"one that does not list its jobs", false, 5, false, model::kStateFailed,
       std::string(queue::kErrCancelTooLate), true, "aborted"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentPrinter printer(c.listsJobs, 5, c.oursState);
    std::filesystem::remove_all(data_);
    const std::string uri = storeAt(printer.uri());
    ASSERT_FALSE(uri.empty());
    ServeProcess srv(dir_->path(), args(), {}, "serve-" + std::to_string(++n) + ".log");
    ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
    const int64_t id = phonePrints(uri);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(waitUntil([&] { return printer.printJobs() == 1; }, 30s)) << srv.Log();
    EXPECT_TRUE(printer.ourUser().starts_with("tarnwick-")) << printer.ourUser();
    auto asked = phoneAsks(dir_->path(), uri, "Cancel-Job", id);
    EXPECT_EQ(asked.exitCode == 0, c.phoneCancelOK) << asked.out;
    // Settled once the row no longer holds a job at the printer.
    model::Job ended;
    EXPECT_TRUE(waitUntil(
        [&] {
          ended = job(id);
          return ended.State == c.state && ended.SpoolerJobID == 0;
        },
        30s))
        << ended.State << " " << ended.SpoolerJobID << "\n"
        << srv.Log();
    EXPECT_TRUE(ended.Error.starts_with(c.error)) << ended.Error;
    const std::vector<int32_t> cancels = printer.cancels();
    EXPECT_EQ(!cancels.empty(), c.cancelSent) << cancels.size();
    for (int32_t got : cancels) EXPECT_EQ(got, SilentPrinter::kOurs);
    EXPECT_EQ(phoneJobState(dir_->path(), uri, id), c.phoneReads);
    EXPECT_EQ(job(otherRow_).SpoolerJobID, SilentPrinter::kOtherRow);
    EXPECT_NE(srv.proc().Signal(SIGTERM, 20s), -1);
  }
}

// A crash while the printer holds its answer: at the next start the job of
// the send is looked for in the printer's list, where another client's job
// of its name has completed and another row's waits. It is followed to its
// own job, not reported printed from the other's, and done once that
// printed.
TEST_F(ServeCancel, AfterACrashTheJobOfTheSendIsFollowedNotAnotherOfItsName) {
  SilentPrinter printer(true, 9);
  const std::string uri = storeAt(printer.uri());
  ASSERT_FALSE(uri.empty());
  int64_t id = 0;
  {
    ServeProcess srv(dir_->path(), args(), {}, "before.log");
    ASSERT_TRUE(srv.WaitFor("msg=\"app: public listener up\"")) << srv.Log();
    id = phonePrints(uri);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(waitUntil([&] { return printer.printJobs() == 1; }, 30s)) << srv.Log();
    ASSERT_NE(srv.proc().Signal(SIGKILL, 20s), -1);
  }
  ServeProcess again(dir_->path(), args(), {}, "after.log");
  model::Job row;
  ASSERT_TRUE(waitUntil(
      [&] {
        row = job(id);
        return row.SpoolerJobID == SilentPrinter::kOurs || row.State == model::kStateDone ||
               row.State == model::kStateFailed;
      },
      30s))
      << row.State << " " << row.SpoolerJobID << "\n"
      << again.Log();
  EXPECT_EQ(row.SpoolerJobID, SilentPrinter::kOurs) << row.State << " " << row.Error;
  EXPECT_EQ(row.State, model::kStatePrinting) << row.Error;
  printer.completeOurs();
  row = {};
  EXPECT_TRUE(waitUntil(
      [&] {
        row = job(id);
        return row.State == model::kStateDone;
      },
      30s))
      << row.State << " " << row.Error << "\n"
      << again.Log();
  EXPECT_TRUE(printer.cancels().empty());
  EXPECT_EQ(job(otherRow_).SpoolerJobID, SilentPrinter::kOtherRow);
  EXPECT_NE(again.proc().Signal(SIGTERM, 20s), -1);
}

}  // namespace
}  // namespace tarnwick::cmd
