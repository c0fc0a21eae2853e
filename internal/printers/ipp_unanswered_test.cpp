// Finding the job a send the printer never answered made, in its job list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/net/tcp.h"
#include "internal/printers/ipp.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/job_identity.h"
#include "internal/printers/test_support.h"

namespace tarnwick::printers {
namespace {

using ippwire::Attribute;
using ippwire::Value;
using testsupport::ScriptedServer;

// A printer up 1000 s that lists no job (or, with lists false, refuses to
// list its jobs) and knows none: each job it is asked after is not found,
// and the Cancel-Jobs it is sent are counted.
struct EmptyPrinter {
  std::mutex mu;
  int cancels = 0;  // guarded by mu
  std::atomic<bool> lists{true};
  ScriptedServer server{[this](net::Conn& conn, bool) {
    testsupport::AnswerIPP(conn, [&](const testsupport::IPPRequest& ipp) {
      const uint32_t rid = ipp.msg.RequestID;
      switch (ipp.msg.Code) {
        case ippwire::kGetJobs:
          if (!lists) return testsupport::IPPAnswer(kStatusOperationNotSupported, rid);
          return testsupport::IPPAnswerGroups(0, rid, {}, {});
        case ippwire::kGetJobAttributes:
          return testsupport::IPPAnswer(kStatusNotFound, rid);
        case ippwire::kCancelJob: {
          std::lock_guard lock(mu);
          cancels++;
          return testsupport::IPPAnswer(kStatusNotFound, rid);
        }
        default:
          return testsupport::IPPAnswer(
              0, rid, {},
              {Attribute{"printer-up-time", {Value{ippwire::kInteger, int32_t{1000}}}}});
      }
    });
  }};
  std::string uri() const {
    return "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";
  }
};

// A send that waited its whole answer limit (here 125 s of a send that
// began 130 s ago) still has the grace for its job to show in the
// printer's list: it counts from the give-up, not from the send's start.
TEST(UnansweredJob, TheGraceCountsFromTheGiveUp) {
  EmptyPrinter printer;
  const HostClock host = hostClock();
  ASSERT_TRUE(host.SinceBootMs);
  JobMark start;
  start.HostBoot = host.BootID;
  start.HostSinceMs = *host.SinceBootMs - 130'000;
  KeptJob kept;
  kept.ID = kUnansweredJob;
  kept.Title = "report.pdf";
  kept.Mark = unansweredMarkText(start, 125'000);
  IPPClient client;
  auto got = ippBackend(printer.uri(), &client).Resume(base::Context::Background(), kept);
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), ErrEndedAtPrinter)) << got.error().Text();
  // Past the grace since the give-up, the job is not coming: it may have
  // printed.
  kept.Mark = unansweredMarkText(start, 5'000);
  got = ippBackend(printer.uri(), &client).Resume(base::Context::Background(), kept);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrEndedAtPrinter)) << got.error().Text();
}

// A job that had our document and that the printer no longer knows when
// it is to be cancelled may have printed and been purged at once: that is
// no cancel. One that never had a byte of it is simply gone.
TEST(IPPCancel, AJobThePrinterNoLongerKnowsMayHavePrinted) {
  EmptyPrinter printer;
  IPPClient client;
  struct Case {
    std::string name, mark;
    bool gone;
  };
  for (const Case& c : std::vector<Case>{{"followed", "up=900;created=899", false},
                                         {"its document going out", "sending;up=900", false},
                                         {"no mark", "", false},
                                         {"cut before its first byte", "cut;up=900", true}}) {
    SCOPED_TRACE(c.name);
    KeptJob kept;
    kept.ID = 5;
    kept.Title = "report.pdf";
    kept.Mark = c.mark;
    bool took = false;
    kept.CancelTook = [&] { took = true; };
    auto st = ippBackend(printer.uri(), &client).WithdrawKept(base::Context::Background(), kept);
    EXPECT_FALSE(took);
    if (c.gone) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrPastCancelling)) << st.error().Text();
    EXPECT_FALSE(base::Is(st.error(), ErrPrintedBeforeCancel));
    EXPECT_NE(st.error().Text().find("it may have printed"), std::string::npos)
        << st.error().Text();
  }
}

// The cancel of a send the printer took whole without answering, where its
// list does not show the job: while the grace for it to show runs, the
// cancel is asked again later; after that, or at a printer that does not
// list its jobs, it may have printed, and no cancel can say otherwise. Only
// part of the document that no job shows is simply gone.
TEST(IPPCancel, AnUnansweredSendThePrinterDoesNotShowMayHavePrinted) {
  const HostClock host = hostClock();
  ASSERT_TRUE(host.SinceBootMs);
  JobMark start;  // the send began 130 s ago
  start.HostBoot = host.BootID;
  start.HostSinceMs = *host.SinceBootMs - 130'000;
  struct Case {
    std::string name;
    bool lists;
    int64_t tookMs;  // until the send gave up on the answer
    bool part;
    enum { kGone, kLater, kMayHavePrinted } want;
  };
  const Case cases[] = {
      {"its grace still runs", true, 125'000, false, Case::kLater},
      {"past its grace", true, 5'000, false, Case::kMayHavePrinted},
      {"a printer that does not list its jobs", false, 125'000, false, Case::kMayHavePrinted},
      {"part of it, past its grace", true, 5'000, true, Case::kGone},
      {"part of it, a printer that does not list", false, 5'000, true, Case::kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyPrinter printer;
    printer.lists = c.lists;
    KeptJob kept;
    kept.ID = kUnansweredJob;
    kept.Title = "report.pdf";
    kept.Mark = unansweredMarkText(start, c.tookMs, c.part);
    IPPClient client;
    auto st = ippBackend(printer.uri(), &client).WithdrawKept(base::Context::Background(), kept);
    {
      std::lock_guard lock(printer.mu);
      EXPECT_EQ(printer.cancels, 0);
    }
    if (c.want == Case::kGone) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(base::Is(st.error(), ErrPastCancelling), c.want == Case::kMayHavePrinted)
        << st.error().Text();
    EXPECT_EQ(st.error().Text().find("may have printed") != std::string::npos,
              c.want == Case::kMayHavePrinted)
        << st.error().Text();
  }
}

constexpr std::string_view kOurs = "tarnwick-1a2b3c4d";

// Beside the job our send made, every other job the printer holds, alone
// and beside ours: the search and the cancel's choice take ours or none,
// never another. The window is the one the send's own clocks give: it
// began 5 s before the printer's up-time 500 and gave up 3 s later.
TEST(JobIdentity, OnlyTheJobThisSendMadeIsTakenForIt) {
  JobMark start;
  start.HostBoot = "boot-a";
  start.HostSinceMs = 10'000;
  const auto window = upWindowOfSend(start, 3000, 500, {"boot-a", 15'000}, 0);
  ASSERT_TRUE(window);
  const std::string user(kOurs);
  const ListedJob ours{10, "report.pdf", 496, kJobProcessing, user};
  struct Case {
    std::string name;
    ListedJob other;
  };
  const std::vector<Case> cases = {
      {"another of ours made before the send", {8, "report.pdf", 493, kJobPending, user}},
      {"another of ours made after the give-up", {12, "report.pdf", 499, kJobPending, user}},
      {"another of ours that another row holds", {11, "report.pdf", 497, kJobPending, user}},
      {"a stranger's of the same name", {13, "report.pdf", 496, kJobPending, "anna"}},
      {"one that names no user", {14, "report.pdf", 496, kJobPending, ""}},
      {"another server's of the same name", {15, "report.pdf", 496, kJobPending, "tarnwick"}},
      {"a stranger's kept as '?'", {16, "??????????", 496, kJobPending, "anna"}},
      {"one whose name the printer keeps to itself", {17, "", 496, kJobPending, user}},
  };
  const OurSend send{"report.pdf", user, {11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unansweredJob({c.other, ours}, send, *window), 10);
    EXPECT_EQ(unansweredJob({c.other}, send, *window), std::nullopt);
    // The cancel of a send still going out: since it began (up-time 495),
    // not ended there.
    EXPECT_EQ(unnamedJob({ours, c.other}, send, 495), 10);
    // While the send still goes, no later send of ours is made there.
    if (c.other.ID != 12) {
      EXPECT_EQ(unnamedJob({c.other}, send, 495), std::nullopt);
    }
  }
  // A name wholly outside Latin kept as '?'s decides nothing: the user and
  // the time do.
  const ListedJob arabic{20, "?????? ???????", 496, kJobPending, user};
  EXPECT_EQ(unansweredJob({arabic}, {"فاتورة اسطنبول", user}, *window), 20);
  EXPECT_EQ(unansweredJob({arabic}, {"فاتورة", user}, *window), std::nullopt);
  // Two that fit: either may be ours; none is taken (it may have printed).
  const ListedJob twin{21, "report.pdf", 497, kJobPending, user};
  EXPECT_EQ(unansweredJob({ours, twin}, send, *window), std::nullopt);
  // The cancel takes the first of ours since the send: the later one is a
  // later send's.
  EXPECT_EQ(unnamedJob({twin, ours}, send, 495), 10);
  // Ended there, or with no time to tell it by: not the send still going.
  EXPECT_EQ(unnamedJob({{10, "report.pdf", 496, kJobCompleted, user}}, send, 495), std::nullopt);
  EXPECT_EQ(unnamedJob({{10, "report.pdf", std::nullopt, kJobPending, user}}, send, 495),
            std::nullopt);
  EXPECT_EQ(unnamedJob({ours}, send, std::nullopt), std::nullopt);
  EXPECT_EQ(unansweredJob({}, send, *window), std::nullopt);
}

// The user of this server's jobs at the printer is its own: another server
// has another, and one without a server id sends as every release before.
TEST(JobIdentity, EachServerSendsUnderAUserOfItsOwn) {
  const std::string a = ServerUserName("5f0c6e0a-1111-4c2a-9d7e-aaaaaaaaaaaa");
  const std::string b = ServerUserName("5f0c6e0a-1111-4c2a-9d7e-bbbbbbbbbbbb");
  EXPECT_TRUE(a.starts_with("tarnwick-")) << a;
  EXPECT_EQ(a.size(), std::string("tarnwick-").size() + 8) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a, ServerUserName(" 5f0c6e0a-1111-4c2a-9d7e-aaaaaaaaaaaa\n"));
  EXPECT_EQ(ServerUserName(""), "tarnwick");
  // The unanswered mark keeps the user its send went under; one of an
  // earlier release names none and went under "tarnwick".
  JobMark m;
  m.WallAt = 1'800'000'000;
  const std::string text = unansweredMarkText(m, 1234, false, a);
  EXPECT_EQ(unansweredUser(text), a);
  EXPECT_EQ(unansweredTook(text), 1234);
  EXPECT_EQ(JobMark::Parse(text), m);
  EXPECT_EQ(unansweredUser(unansweredMarkText(m, 1234)), "tarnwick");
  EXPECT_EQ(unansweredUser("unanswered;took=5;at=1800000000"), "tarnwick");
}

TEST(UnansweredJob, TheSendsWindowByThePrintersUpTime) {
  JobMark m;
  m.HostBoot = "boot-a";
  m.HostSinceMs = 10'000;
  m.WallAt = 1'800'000'000;
  struct Case {
    std::string name;
    std::optional<int64_t> took;
    HostClock host;
    int64_t wall;
    std::optional<UpWindow> want;
  };
  for (const Case& c : std::vector<Case>{
           // 5 s since it began by this machine's clock, 3 s of them waiting
           // for the answer: from the second it began to the one it gave up.
           {"same boot", 3000, {"boot-a", 15'000}, 1'800'000'005, UpWindow{495, 498}},
           {"same boot, the wall clock stepped",
            3000,
            {"boot-a", 15'000},
            1'700'000'000,
            UpWindow{495, 498}},
           {"a part of a second", 3000, {"boot-a", 15'400}, 0, UpWindow{494, 498}},
           // The drift of the two clocks over 105 s: 10 ms.
           {"a long time since it gave up", 3000, {"boot-a", 115'000}, 0, UpWindow{394, 399}},
           {"no time of the send's end",
            std::nullopt,
            {"boot-a", 15'000},
            0,
            UpWindow{495, std::nullopt}},
           // Another boot: the wall clock's whole seconds.
           {"another boot", 3000, {"boot-b", 3'000}, 1'800'000'005, UpWindow{494, 499}},
           {"another boot and a wall clock behind the mark",
            3000,
            {"boot-b", 3'000},
            1'799'999'000,
            std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto got = upWindowOfSend(m, c.took, 500, c.host, c.wall);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->From, c.want->From);
    EXPECT_EQ(got->To, c.want->To);
  }
  EXPECT_FALSE(upWindowOfSend(JobMark{}, 0, 500, {"boot-a", 15'000}, 1'800'000'005));
  // A boot after the send began, beyond the margin, is a restart; within
  // it, nothing tells.
  for (const auto& [upNow, booted] :
       std::vector<std::pair<int64_t, bool>>{{500, false}, {113, false}, {112, true}, {3, true}}) {
    SCOPED_TRACE(upNow);
    auto got = upWindowOfSend(m, 3000, upNow, {"boot-a", 125'000}, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->BootedSince, booted);
  }
}

TEST(UnansweredJob, TheMarkTellsItselfApartAndKeepsItsClocks) {
  JobMark m;
  m.HostBoot = "boot-a";
  m.HostSinceMs = 10'000;
  m.WallAt = 1'800'000'000;
  const std::string text = unansweredMarkText(m, 1234);
  EXPECT_TRUE(unansweredMark(text)) << text;
  EXPECT_FALSE(cutMark(text));
  EXPECT_EQ(JobMark::Parse(text), m);
  EXPECT_EQ(unansweredTook(text), 1234);
  EXPECT_TRUE(unansweredMark(unansweredMarkText(JobMark{}, 0)));
  EXPECT_FALSE(unansweredMark(m.Text()));
  EXPECT_FALSE(unansweredMark(cutMarkText(m)));
  EXPECT_EQ(unansweredTook("unanswered;host=x"), std::nullopt);
  EXPECT_EQ(unansweredTook("unanswered;took=-5"), std::nullopt);
  // A send that had only part of its document out says so, and keeps the
  // rest of its mark.
  EXPECT_FALSE(unansweredPart(text));
  const std::string part = unansweredMarkText(m, 1234, true);
  EXPECT_TRUE(unansweredMark(part)) << part;
  EXPECT_TRUE(unansweredPart(part)) << part;
  EXPECT_EQ(JobMark::Parse(part), m);
  EXPECT_EQ(unansweredTook(part), 1234);
  EXPECT_FALSE(unansweredPart(cutMarkText(m)));
}

// A printer whose job list is an answer that trickles without end, or one
// larger than an answer may be: the list is given up within its time, with
// an error that says which, and the search asks again later (the error is
// not the printer's end of the job).
TEST(UnansweredJob, AJobListThatNeverEndsOrIsTooLargeIsGivenUp) {
  using namespace std::chrono_literals;
  using ippwire::Attribute;
  using ippwire::Value;
  struct Case {
    const char* name;
    bool trickle;  // a byte every 50 ms; else the whole answer at once
    int jobs;      // the jobs the list holds
    const char* says;
  };
  const Case cases[] = {
      {"a list that trickles", true, 40, "the printer's job list did not end within 1s"},
      {"a list larger than an answer may be", false, 12000,
       "the printer's job list is too large to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer server([&](net::Conn& conn, bool) {
      testsupport::HTTPReader r(conn);
      auto req = r.Read();
      if (!req) return;
      auto ipp = testsupport::DecodeIPPRequest(req->body);
      if (!ipp) return;
      std::vector<ippwire::Group> groups;
      for (int i = 1; i <= c.jobs; i++)
        groups.push_back(
            {ippwire::kJobAttributes,
             {Attribute{"job-id", {Value{ippwire::kInteger, int32_t{i}}}},
              Attribute{"job-name", {Value{ippwire::kName, std::string(80, 'a' + i % 26)}}}}});
      const std::string answer = testsupport::HTTPAnswer(
          "200 OK", testsupport::IPPAnswerGroups(0, ipp->msg.RequestID, {}, groups));
      if (!c.trickle) {
        (void)conn.Write(answer);
        return;
      }
      for (char b : answer) {
        if (!conn.Write(std::string_view(&b, 1))) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    IPPLimits limits;
    limits.jobList = 1s;
    IPPClient client(limits);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    const auto began = std::chrono::steady_clock::now();
    auto listed =
        client.ListJobs(ctx, "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print");
    const auto took = std::chrono::steady_clock::now() - began;
    cancel();
    ASSERT_FALSE(listed);
    EXPECT_TRUE(base::Is(listed.error(), ErrJobListUnread)) << listed.error().Text();
    EXPECT_FALSE(base::Is(listed.error(), ErrEndedAtPrinter)) << listed.error().Text();
    EXPECT_NE(listed.error().Text().find(c.says), std::string::npos) << listed.error().Text();
    EXPECT_LT(took, 15s) << "given up only at the caller's own end";
  }
}

}  // namespace
}  // namespace tarnwick::printers
