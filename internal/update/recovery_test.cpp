/*
 * Drives the recovery pause with made-up times instead of waiting, keeping one directory
 * throughout so that each call reads the record left by the call before. It then covers a damaged
 * record and a folder that cannot be written.
 */
#include "internal/update/recovery.h"

#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::update {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(RecoveryRoundTest, PauseGrowsWhileRoundsFollowCloselyAndStartsOverAfterAQuietHour) {
  testutil::TempDir dir("tw-recovery");
  base::Time t = base::Now();
  struct Step {
    base::Duration after;  // since the step before
    int round;
    base::Duration pause;
  } steps[] = {
      {seconds(0), 0, seconds(5)},   {seconds(30), 1, seconds(10)}, {seconds(40), 2, seconds(20)},
      {minutes(1), 3, seconds(40)},  {minutes(2), 4, seconds(80)},  {minutes(3), 5, seconds(160)},
      {minutes(5), 6, seconds(300)}, {minutes(6), 7, seconds(300)}, {minutes(61), 0, seconds(5)},
      {seconds(20), 1, seconds(10)}, {-minutes(10), 0, seconds(5)},  // the clock went back
  };
  for (const auto& s : steps) {
    // The offsets add up on one clock: 61 minutes passes the quiet hour and resets the count, and
    // minus 10 minutes puts the stored time in the future, which resets it as well.
    t += s.after;
    SCOPED_TRACE(s.round);
    auto [r, err] = NextRecoveryRound(dir.path(), t);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(r.round, s.round);
    EXPECT_EQ(r.pause, s.pause);
  }
  ASSERT_TRUE(base::io::WriteFile(dir.Join(kRecoveryFile), "{not json"));
  auto [r, err] = NextRecoveryRound(dir.path(), t);
  EXPECT_FALSE(err);
  EXPECT_EQ(r.round, 0);

  // A record that cannot be written still gives a pause.
  auto [lost, werr] = NextRecoveryRound(dir.Join("missing/folder"), t);
  EXPECT_TRUE(werr);
  EXPECT_EQ(lost.pause, seconds(5));
}

}  // namespace
}  // namespace tarnwick::update
