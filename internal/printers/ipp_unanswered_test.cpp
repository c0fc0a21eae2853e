// Finding the job a send the printer never answered made, in its job list.
#include <gtest/gtest.h>

#include "internal/printers/ipp_internal.h"

namespace tarnwick::printers {
namespace {

TEST(UnansweredJob, TheEarliestJobOfOurNameMadeSinceTheSendBegan) {
  const std::vector<ListedJob> list = {
      {3, "Label 77", 90},           // ours, but made before the send began
      {4, "Invoice", 101},           // another name
      {5, "label 77", 104},          // ours as the printer keeps names
      {6, "Label 77", 102},          // ours, the earliest since the send
      {7, "", 103},                  // a job that tells no name
      {8, "Label 77", std::nullopt}  // one that does not tell when it was made
  };
  struct Case {
    std::string name;
    std::string sent;
    int64_t from;
    std::optional<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {"the earliest of ours since the send", "Label 77", 100, 6},
           {"made at the very second the send began", "Label 77", 102, 6},
           {"only later ones since", "Label 77", 103, 5},
           {"none of ours since", "Label 77", 105, std::nullopt},
           {"another name", "Delivery slip", 0, std::nullopt},
           {"an empty name is nobody's", "", 0, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unansweredJob(list, c.sent, c.from), c.want);
  }
  EXPECT_EQ(unansweredJob({}, "Label 77", 0), std::nullopt);
}

TEST(UnansweredJob, TheSendsStartByThePrintersUpTime) {
  JobMark m;
  m.HostBoot = "boot-a";
  m.HostSinceMs = 10'000;
  m.WallAt = 1'800'000'000;
  struct Case {
    std::string name;
    HostClock host;
    int64_t wall;
    std::optional<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           // 5 s by this machine's clock, and the 2 s margin besides.
           {"same boot", {"boot-a", 15'000}, 1'800'000'005, 500 - 8},
           {"same boot, the wall clock stepped", {"boot-a", 15'000}, 1'700'000'000, 500 - 8},
           // Another boot: the wall clock's 5 s with its wider margin.
           {"another boot", {"boot-b", 3'000}, 1'800'000'005, 500 - 68},
           {"another boot and a wall clock behind the mark", {"boot-b", 3'000}, 1'799'999'000,
            std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upTimeAtSend(m, 500, c.host, c.wall), c.want);
  }
  EXPECT_EQ(upTimeAtSend(JobMark{}, 500, {"boot-a", 15'000}, 1'800'000'005), std::nullopt);
}

TEST(UnansweredJob, TheMarkTellsItselfApartAndKeepsItsClocks) {
  JobMark m;
  m.HostBoot = "boot-a";
  m.HostSinceMs = 10'000;
  m.WallAt = 1'800'000'000;
  const std::string text = unansweredMarkText(m);
  EXPECT_TRUE(unansweredMark(text)) << text;
  EXPECT_FALSE(cutMark(text));
  EXPECT_EQ(JobMark::Parse(text), m);
  EXPECT_TRUE(unansweredMark(unansweredMarkText(JobMark{})));
  EXPECT_FALSE(unansweredMark(m.Text()));
  EXPECT_FALSE(unansweredMark(cutMarkText(m)));
}

}  // namespace
}  // namespace tarnwick::printers
