// Finding the job a send the printer never answered made, in its job list.
#include <gtest/gtest.h>

#include "internal/printers/ipp_internal.h"
#include "internal/printers/job_identity.h"

namespace tarnwick::printers {
namespace {

TEST(UnansweredJob, TheEarliestJobOfOurNameMadeWhileTheSendWaited) {
  const std::vector<ListedJob> list = {
      {3, "Label 77", 90},            // ours, but made before the send began
      {4, "Invoice", 101},            // another name
      {5, "label 77", 104},           // ours as the printer keeps names
      {6, "Label 77", 102},           // ours, the earliest since the send
      {7, "", 103},                   // a job that tells no name
      {8, "Label 77", std::nullopt},  // one that does not tell when it was made
      {9, "Label 77", 130},           // made after the send gave up: a later one of ours
  };
  struct Case {
    std::string name;
    std::string sent;
    UpWindow window;
    std::optional<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {"the earliest of ours since the send", "Label 77", {100, 110}, 6},
           {"made at the very second the send began", "Label 77", {102, 110}, 6},
           {"only later ones since", "Label 77", {103, 110}, 5},
           {"none of ours while it waited", "Label 77", {105, 120}, std::nullopt},
           {"no end known: until now", "Label 77", {105, std::nullopt}, 9},
           {"another name", "Delivery slip", {0, std::nullopt}, std::nullopt},
           {"an empty name is nobody's", "", {0, std::nullopt}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unansweredJob(list, c.sent, c.window), c.want);
  }
  EXPECT_EQ(unansweredJob({}, "Label 77", {0, std::nullopt}), std::nullopt);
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
           // for the answer; 2 s of margin each way.
           {"same boot", 3000, {"boot-a", 15'000}, 1'800'000'005, UpWindow{492, 500}},
           {"same boot, the wall clock stepped", 3000, {"boot-a", 15'000}, 1'700'000'000,
            UpWindow{492, 500}},
           {"a long time since it gave up", 3000, {"boot-a", 115'000}, 0, UpWindow{392, 401}},
           {"no time of the send's end", std::nullopt, {"boot-a", 15'000}, 0,
            UpWindow{492, std::nullopt}},
           // Another boot: the wall clock's 5 s with its wider margin.
           {"another boot", 3000, {"boot-b", 3'000}, 1'800'000'005, UpWindow{432, 560}},
           {"another boot and a wall clock behind the mark", 3000, {"boot-b", 3'000},
            1'799'999'000, std::nullopt},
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
  for (const auto& [upNow, booted] : std::vector<std::pair<int64_t, bool>>{
           {500, false}, {113, false}, {112, true}, {3, true}}) {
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

}  // namespace
}  // namespace tarnwick::printers
