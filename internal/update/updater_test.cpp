/*
 * Runs a real Updater against a local release server, a fake clock and a settings store in a
 * temporary folder. The UpdaterTest fixture publishes release 2.3.0 for an updater that takes
 * itself for 2.2.0, and replaces the print queue and the hand-off with callbacks that count their
 * calls, so no finisher process starts. The tests call Check, Apply, Recover, tick or Run, then
 * compare Status, the files in the update folder and the counters. Where a finisher is needed, a
 * test plays it by holding the lock file or writing result.json.
 */
#include "internal/update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/io.h"
#include "internal/store/store.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/testutil.h"
#include "internal/update/finisher.h"
#include "internal/update/swap.h"
#include "internal/update/test_release.h"
#include "internal/update/test_release_server.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseServer;
using testing::Signer;

// Both the served file and the manifests are made from these bytes, so a download matches its
// manifest. It is never executed, because the hand-off is a callback.
const std::string kBinary(4000, 'z');

// A local time today (in this process's zone) at hh:mm.
base::Time localAt(int hh, int mm, int dayOffset = 0) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // mktime normalizes the fields, so day 31 plus 1 becomes the first of the next month.
  tm.tm_mday += dayOffset;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = 0;
  // A negative value lets mktime work out daylight saving for the target date; the flag of the
  // present moment could shift the hour when the clocks change in between.
  tm.tm_isdst = -1;
  return base::Time(std::chrono::seconds(::mktime(&tm)));
}

TEST(ParseWindowTest, Forms) {
  EXPECT_EQ(parseWindow("03:00"), std::chrono::hours(3));
  EXPECT_EQ(parseWindow("23:59"), std::chrono::hours(23) + std::chrono::minutes(59));
  // Each text breaks one rule: no leading zero, hour past 23, minute past 59, a trailing space, no
  // colon, a wrong separator, nothing at all.
  for (const char* bad : {"3:00", "24:00", "03:60", "03:00 ", "0300", "03-00", ""})
    EXPECT_FALSE(parseWindow(bad)) << bad;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_PRIVATE_NETWORK();
    TW_REQUIRE_PROGRAM("openssl");
    TW_REQUIRE_PROGRAM("python3");
    // The server comes first because configure copies its CA and address into the client.
    ASSERT_TRUE(srv.Start()) << srv.why();
    auto s = store::Open(dir.Join("tarnwick.db"));
    ASSERT_TRUE(s) << s.error().Text();
    // Has to precede configure, which stores st.get(): before this line that pointer is null.
    st = std::move(*s);
    updateDir = dir.Join("update");
    configure(u);
    ASSERT_TRUE(srv.Put("/files/tarnwick-2.3.0", kBinary));
    publish("2.3.0");
  }
  // The updater as the server builds it (a new one plays a restart).
  void configure(Updater& x) {
    http::ClientOptions o;
    o.roots = http::TLSRoots::kPEM;
    o.rootsPEM = srv.CA();
    x.Client.BaseURL = srv.Base();
    x.Client.HTTP = http::Client(o);
    // Only this signer's manifests pass; CheckOutcomes signs with another one to get a failed
    // check.
    x.Client.Keys = {key.Public()};
    x.Current = "2.2.0";
    x.Platform = "linux-amd64";
    x.AdminAddr = ":8631";
    // With one folder for both, the tests find the downloads, the request, applying.json and
    // result.json side by side.
    x.UpdateDir = x.StateDir = updateDir;
    x.Settings = st.get();
    x.Now = clock.Func();
    // Reads the flag at every poll, so a test can change the queue's state during a wait. The
    // counter shows whether the queue was asked at all.
    x.Idle = [this]() -> base::Result<bool> {
      idleCalls++;
      return idle.load();
    };
    // Counts before onHandoff runs, so a failing hand-off is counted too.
    x.Handoff = [this]() -> base::Status {
      handoffs++;
      if (onHandoff) return onHandoff();
      return base::Ok();
    };
  }
  // Replaces the channel's manifest and signature. The download is the same file for any version:
  // 2.3.1 also points at /files/tarnwick-2.3.0, and only the manifest differs.
  void publish(const std::string& version, const std::string& channel = "stable",
               const std::string& platform = "linux-amd64") {
    std::string body = FormatManifest(testing::MakeManifest(
        version, channel, platform, srv.URL("/files/tarnwick-2.3.0"), kBinary));
    ASSERT_TRUE(srv.Put("/releases/" + channel + ".json", body));
    ASSERT_TRUE(srv.Put("/releases/" + channel + ".json.sig", key.Sign(body)));
  }
  // Counts the manifest fetches by the stable signature's name in the server's request log.
  size_t fetches() {
    std::string log = srv.Requests();
    size_t n = 0;
    // Stepping at past the start of a match keeps find from returning the same one forever.
    for (size_t at = 0; (at = log.find("stable.json.sig", at)) != std::string::npos; at++) n++;
    return n;
  }
  // Sorted, because directory order is unspecified. A missing folder gives an empty list, since
  // the iterator reports it through ec and the loop does not run.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updateDir, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The order of the members matters: srv is built from dir, and u comes last so that it is
  // destroyed first, while the store, clock and counters that its callbacks use still exist.
  testutil::TempDir dir;
  ReleaseServer srv{dir.Join("srv")};
  Signer key;
  std::unique_ptr<store::Store> st;
  std::string updateDir;
  // Noon lies outside the default window of 03:00, so a tick without a clock change is no nightly
  // one.
  testutil::FakeClock clock{localAt(12, 0)};
  // These are atomic because applies started by Run or tick call the callbacks from other threads.
  std::atomic<bool> idle{true};
  std::atomic<int> idleCalls{0};
  std::atomic<int> handoffs{0};
  std::function<base::Status()> onHandoff;
  Updater u;
};

TEST_F(UpdaterTest, CheckOutcomes) {
  ASSERT_TRUE(u.Check(base::Context::Background()));
  Status s = u.Status();
  ASSERT_TRUE(s.Offer);
  EXPECT_EQ(s.Offer->Version.String(), "2.3.0");
  EXPECT_EQ(s.Blocked, "");
  EXPECT_EQ(s.LastCheck, clock.Now());
  EXPECT_FALSE(base::IsZero(s.ManifestReleased));

  // After a change of channel the card shows no offer until the next check.
  ASSERT_TRUE(st->SetSetting("update_channel", "beta"));
  // No check runs between the change of setting and this read, so Status itself holds back an
  // offer that belongs to another channel.
  EXPECT_FALSE(u.Status().Offer);
  EXPECT_EQ(u.Status().Channel, "beta");
  // Channel names are case-sensitive, and an unknown one falls back to stable.
  ASSERT_TRUE(st->SetSetting("update_channel", "Beta"));
  EXPECT_EQ(u.Status().Channel, "stable");

  // Newer, but with a Windows binary only: the check succeeds, and the release is reported as
  // blocked instead of offered.
  publish("2.3.0", "stable", "windows-amd64");
  ASSERT_TRUE(u.Check(base::Context::Background()));
  s = u.Status();
  EXPECT_FALSE(s.Offer);
  EXPECT_EQ(s.Blocked, "2.3.0: update: the release has no binary for this platform (linux-amd64)");

  // The running version is neither an offer nor a block, and the earlier Blocked text has to go.
  publish("2.2.0");
  ASSERT_TRUE(u.Check(base::Context::Background()));
  s = u.Status();
  EXPECT_FALSE(s.Offer);
  EXPECT_EQ(s.Blocked, "");
  EXPECT_EQ(s.CheckError, "");

  base::Time released = s.ManifestReleased;
  // A key the client does not hold signs another text, while the manifest body stays as it was.
  // The failed check must keep the release date of the last good one.
  ASSERT_TRUE(srv.Put("/releases/stable.json.sig", Signer().Sign("x")));
  EXPECT_FALSE(u.Check(base::Context::Background()));
  s = u.Status();
  EXPECT_EQ(s.CheckError, "update: manifest signature is not valid");
  EXPECT_EQ(s.ManifestReleased, released);
  EXPECT_EQ(s.Window, "03:00");
}

TEST_F(UpdaterTest, ApplyDownloadsWritesTheRequestAndHandsOff) {
  ASSERT_TRUE(u.Check(base::Context::Background()));
  // The clock stands still from here on, so the check's result is fresh enough for Apply to reuse.
  size_t before = fetches();
  ASSERT_TRUE(u.Apply(base::Context::Background(), false));
  EXPECT_EQ(fetches(), before) << "an apply right after a check fetched again";
  EXPECT_EQ(handoffs, 1);
  EXPECT_GE(idleCalls, 1);
  auto req = ReadRequest(updateDir);
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->File, "tarnwick-2.3.0");
  // The admin address ":8631" names no host, so the request gets the loopback address.
  EXPECT_EQ(req->Health, "127.0.0.1:8631");
  EXPECT_EQ(req->Channel, "stable");
  EXPECT_EQ(req->ID.size(), 32u);
  // The request carries the manifest and signature themselves, so whoever takes it can verify the
  // release again without a fetch.
  EXPECT_TRUE(VerifyManifest(req->Manifest, req->Sig, {key.Public()}));
  EXPECT_EQ(*base::io::ReadFile(updateDir + "/tarnwick-2.3.0"), kBinary);
  // A successful Apply ends at the hand-off, not at the installation. Applying therefore stays
  // true, and a second start is refused.
  EXPECT_TRUE(u.Status().Applying);
  auto again = u.Start(false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyInstalling));
}

TEST_F(UpdaterTest, BusyQueueAndFailedHandoffLeaveNothing) {
  idle = false;
  // Leaves room for about six polls before the apply gives up.
  u.IdleWait = std::chrono::milliseconds(300);
  u.IdlePoll = std::chrono::milliseconds(50);
  auto st1 = u.Apply(base::Context::Background(), false);
  ASSERT_FALSE(st1);
  EXPECT_TRUE(base::Is(st1.error(), ErrJobsRunning));
  // The release is downloaded before the wait, so an empty folder shows that the failed apply
  // removed its download and its applying.json.
  EXPECT_EQ(entries(), std::vector<std::string>{});
  Status s = u.Status();
  EXPECT_FALSE(s.Applying);
  EXPECT_EQ(s.ApplyError, ErrJobsRunning.Text());
  EXPECT_EQ(handoffs, 0);

  // The queue is still busy here; only force lets this apply get as far as the hand-off.
  onHandoff = [] { return base::Fail(base::NewError("boom")); };
  int askedBefore = idleCalls;
  auto st2 = u.Apply(base::Context::Background(), true);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Text(), "update: start the updater: boom");
  EXPECT_EQ(idleCalls, askedBefore) << "a forced apply asked the queue";
  // The request is written before the hand-off and must be withdrawn when that fails, or the next
  // Recover could pick it up.
  EXPECT_FALSE(PendingRequest(updateDir));
  EXPECT_FALSE(u.Status().Applying);
}

TEST_F(UpdaterTest, RechecksWhenTheLastCheckIsOld) {
  ASSERT_TRUE(u.Check(base::Context::Background()));
  // Old enough that Apply no longer relies on the check and fetches once more.
  clock.Advance(std::chrono::minutes(31));
  size_t before = fetches();
  ASSERT_TRUE(u.Apply(base::Context::Background(), true));
  EXPECT_EQ(fetches(), before + 1);
}

TEST_F(UpdaterTest, HandoffTimeoutTellsWhetherTheFinisherTookIt) {
  u.HandoffWait = std::chrono::milliseconds(300);
  {
    SCOPED_TRACE("nobody took it");
    // With onHandoff empty the hand-off succeeds but nobody acts on the request, so the timer has
    // to end the apply.
    ASSERT_TRUE(u.Apply(base::Context::Background(), true));
    ASSERT_TRUE(PendingRequest(updateDir));
    // Polls for up to 5 seconds (100 times 50 ms), well beyond the 300 ms wait.
    for (int i = 0; i < 100 && u.Status().Applying; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Status s = u.Status();
    EXPECT_FALSE(s.Applying);
    EXPECT_EQ(s.ApplyError, "the updater did not take the update request");
    // Withdrawn, so that a finisher starting late finds nothing to install.
    EXPECT_FALSE(PendingRequest(updateDir));
  }
  {
    SCOPED_TRACE("the finisher took it and refused it");
    // Plays a finisher that refuses. It reads the request first, because the result must carry the
    // request's ID for the updater to match it with its own hand-off.
    onHandoff = [this]() -> base::Status {
      auto req = ReadRequest(updateDir);
      Result r;
      r.RequestID = req ? req->ID : "";
      r.Error = "update: refusing to install: untrusted";
      EXPECT_TRUE(writeJSON(updateDir + "/result.json", EncodeResult(r), 0644));
      ::unlink((updateDir + "/request.json").c_str());
      return base::Ok();
    };
    ASSERT_TRUE(u.Apply(base::Context::Background(), true));
    for (int i = 0; i < 100 && u.Status().Applying; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(u.Status().ApplyError, "update: refusing to install: untrusted");
  }
  {
    SCOPED_TRACE("the finisher still works: the timer waits");
    onHandoff = nullptr;
    ASSERT_TRUE(u.Apply(base::Context::Background(), true));
    // A held lock means that a finisher is working. It is taken right after Apply, before the 300
    // ms run out.
    auto held = tryLock(updateDir + "/lock", true);
    ASSERT_TRUE(held && held->got);
    // Three times HandoffWait: the timer has come due and found the lock held.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_TRUE(u.Status().Applying);
    EXPECT_TRUE(PendingRequest(updateDir));
    held->release();
  }
}

TEST_F(UpdaterTest, RecoverDropsOrResumes) {
  fs::create_directories(updateDir);
  // Writes a request that is age old by the fake clock, replacing the one before.
  auto write = [&](base::Duration age) {
    Request r;
    r.Requested = clock.Now() - age;
    ASSERT_TRUE(WriteRequest(updateDir, r));
  };
  // Six minutes is too old to hand off again, two minutes below is not.
  write(std::chrono::minutes(6));
  u.Recover();
  EXPECT_FALSE(PendingRequest(updateDir));
  EXPECT_EQ(handoffs, 0);
  write(std::chrono::minutes(2));
  u.Recover();
  EXPECT_EQ(handoffs, 1);
  write(std::chrono::minutes(30));
  // With state.json present, age no longer counts: this request is 30 minutes old and is still
  // handed off.
  ASSERT_TRUE(base::io::WriteFile(updateDir + "/state.json", "{}"));
  u.Recover();
  EXPECT_EQ(handoffs, 2);
  auto held = tryLock(updateDir + "/lock", true);
  ASSERT_TRUE(held && held->got);
  // The lock tells Recover that a finisher is running already, so the count stays at 2.
  u.Recover();
  EXPECT_EQ(handoffs, 2);
  held->release();
}

// An update that the server's stop cuts short (here while it waits for the
// print jobs) is started again at the next start, and says so; cut short
// once more, it is not started again, and the card says it was not applied.
TEST_F(UpdaterTest, AnUpdateCutShortByAStopIsResumedOnceThenToldNotApplied) {
  // Polls on the real steady clock for up to 30 seconds; the fake clock does not move by itself.
  auto eventually = [](const std::function<bool()>& f) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  // Stops the server (the context of x's Run, or of an apply) while x waits
  // for the print jobs; Run's ticks stay away meanwhile.
  auto cutShort = [&](Updater& x, bool byHand) {
    // A busy queue and a ten-minute limit hold x in "waiting", so that nothing but the stop can
    // end the apply.
    idle = false;
    x.IdleWait = std::chrono::minutes(10);
    x.IdlePoll = std::chrono::milliseconds(20);
    x.TickEvery = std::chrono::hours(1);
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    // Without byHand nothing but Run is called, so Run has to find applying.json and resume the
    // apply itself.
    std::thread run([&x, byHand, c = ctx] {
      if (byHand)
        (void)x.Apply(c, false);
      else
        x.Run(c);
    });
    ASSERT_TRUE(eventually([&] { return x.Status().Phase == "waiting"; }))
        << x.Status().Phase << " " << x.Status().ApplyError;
    // Waiting for print jobs is no installation yet, and says so.
    EXPECT_TRUE(x.Status().Applying);
    // Written before the wait ends, so a crash at this point leaves a trace for the next start.
    EXPECT_TRUE(fs::exists(updateDir + "/applying.json"));
    stop();
    run.join();
    EXPECT_EQ(handoffs, 0);
  };

  {
    // The inner scope destroys this updater before the next is built, as the end of a process
    // would.
    Updater first;
    configure(first);
    ASSERT_TRUE(first.Check(base::Context::Background()));
    cutShort(first, true);
  }
  // A stop keeps applying.json, unlike the busy-queue failure, which removes it.
  ASSERT_TRUE(fs::exists(updateDir + "/applying.json")) << "the stop dropped the update";

  // The next start resumes it; this one is cut short too.
  {
    Updater second;
    configure(second);
    cutShort(second, false);
    Status s = second.Status();
    EXPECT_EQ(s.Cut, "2.3.0");
    EXPECT_TRUE(s.CutResumed);
  }

  // The third start does not start it again: the owner reads why.
  {
    Updater third;
    configure(third);
    third.TickEvery = std::chrono::hours(1);
    // With the queue idle, only the record of the earlier cuts can keep the third start from
    // applying.
    idle = true;
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    std::thread run([&third, c = ctx] { third.Run(c); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Status s = third.Status();
    EXPECT_EQ(s.Cut, "2.3.0");
    EXPECT_FALSE(s.CutResumed);
    EXPECT_FALSE(s.Applying);
    EXPECT_FALSE(fs::exists(updateDir + "/applying.json"));
    // The owner's Update now installs it, and tells of itself alone.
    ASSERT_TRUE(third.Apply(base::Context::Background(), true));
    // The first hand-off of the whole test, which also shows that the third start made none by
    // itself.
    EXPECT_EQ(handoffs, 1);
    EXPECT_EQ(third.Status().Cut, "");
    EXPECT_FALSE(fs::exists(updateDir + "/applying.json")) << "the request took over";
    stop();
    run.join();
  }

  // Resumed after a crash, an update goes through to the hand-off.
  ASSERT_TRUE(WriteApplying(updateDir, {"2.3.0", false, clock.Now(), false}));
  // The third updater's request is still there. Left in place, it could be handed off by the start
  // itself, and the second hand-off would prove nothing about the resumed apply.
  fs::remove(updateDir + "/request.json");
  Updater fourth;
  configure(fourth);
  fourth.TickEvery = std::chrono::hours(1);
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::thread run([&fourth, c = ctx] { fourth.Run(c); });
  EXPECT_TRUE(eventually([&] { return handoffs.load() == 2; }));
  // A resumed apply keeps naming the cut-short version, while the one the owner started above
  // cleared it.
  EXPECT_EQ(fourth.Status().Cut, "2.3.0");
  EXPECT_TRUE(fourth.Status().CutResumed);
  EXPECT_EQ(fourth.Status().Phase, "handed-off");
  stop();
  run.join();
}

// What earlier updates left goes at start: only the release of a request
// still to be handed off stays, and nothing is touched while a finisher
// runs; the update command's folder keeps what may still be downloading.
TEST_F(UpdaterTest, StartSweepsWhatEarlierUpdatesLeft) {
  std::string cli = updateDir + "/cli";
  fs::create_directories(cli);
  // Backdates the file by old against its real write time, not the fake clock.
  auto put = [](const std::string& path, std::chrono::minutes old = std::chrono::minutes(0)) {
    ASSERT_TRUE(base::io::WriteFile(path, "x"));
    fs::last_write_time(path, fs::last_write_time(path) - old);
  };
  for (const char* n : {"tarnwick-2.2.5", "tarnwick-2.3.0", ".download-0a1b",
                        "updater-0123456789ab", "result.json", "recovery.json"})
    put(updateDir + "/" + n);
  // At 20 minutes this one counts as left over; the fresh download below does not.
  put(cli + "/tarnwick-2.2.9", std::chrono::minutes(20));
  put(cli + "/.download-fresh");
  // One minute old, so Recover hands it off instead of dropping it, and its File keeps
  // tarnwick-2.3.0 from the sweep.
  Request r;
  r.File = "tarnwick-2.3.0";
  r.Requested = clock.Now() - std::chrono::minutes(1);
  ASSERT_TRUE(WriteRequest(updateDir, r));
  // The copy that the hand-off makes is no leftover.
  onHandoff = [this] {
    return base::io::WriteFile(updateDir + "/updater-ffffffffffff", "copy")
               ? base::Ok()
               : base::Fail(base::NewError("write"));
  };

  {
    SCOPED_TRACE("a finisher runs: nothing is touched");
    auto held = tryLock(updateDir + "/lock", true);
    ASSERT_TRUE(held && held->got);
    u.Recover();
    u.tick(base::Context::Background());
    // The six files put above, plus cli, request.json and lock.
    EXPECT_EQ(entries().size(), 9u);
    held->release();
  }
  u.Recover();
  EXPECT_EQ(handoffs, 1);
  // The sweep must run before the hand-off, or it would remove the new updater-ffffffffffff as
  // well.
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"cli", "lock", "recovery.json", "request.json", "result.json",
                                      "tarnwick-2.3.0", "updater-ffffffffffff"}));
  EXPECT_FALSE(fs::exists(cli + "/tarnwick-2.2.9"));
  EXPECT_TRUE(fs::exists(cli + "/.download-fresh"));

  // Once only: later ticks leave the running copy and the request alone.
  u.tick(base::Context::Background());
  EXPECT_TRUE(fs::exists(updateDir + "/updater-ffffffffffff"));
  EXPECT_TRUE(fs::exists(updateDir + "/tarnwick-2.3.0"));
}

TEST_F(UpdaterTest, ASweepPutOffByARunningFinisherRunsAtALaterTick) {
  fs::create_directories(updateDir);
  ASSERT_TRUE(base::io::WriteFile(updateDir + "/tarnwick-2.2.5", "x"));
  ASSERT_TRUE(base::io::WriteFile(updateDir + "/updater-0123456789ab", "x"));
  auto held = tryLock(updateDir + "/lock", true);
  ASSERT_TRUE(held && held->got);
  // Recover finds the lock held and puts the sweep off.
  u.Recover();
  EXPECT_TRUE(fs::exists(updateDir + "/tarnwick-2.2.5"));
  held->release();
  u.tick(base::Context::Background());
  // Without a request no release is kept; the lock file itself stays.
  EXPECT_EQ(entries(), (std::vector<std::string>{"lock"}));
  EXPECT_EQ(handoffs, 0);
}

TEST_F(UpdaterTest, NightlyWindow) {
  ASSERT_TRUE(st->SetSetting("update_auto", "1"));
  ASSERT_TRUE(st->SetSetting("update_window", "03:00"));
  // Sets the clock and runs one tick. No test step calls Check, so the updater has to find the
  // release itself.
  auto tickAt = [&](base::Time t) {
    clock.Set(t);
    u.tick(base::Context::Background());
  };
  // Outside the window no attempt starts (given a moment to show itself).
  tickAt(localAt(4, 0));
  // The nightly attempt runs in the background, so a wrong one needs real time to show.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(handoffs, 0);
  tickAt(localAt(2, 59));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(handoffs, 0);
  tickAt(localAt(3, 5));
  // Waits up to 30 seconds for the background apply.
  for (int i = 0; i < 1500 && handoffs == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(handoffs, 1);
}

TEST_F(UpdaterTest, NightlySkipsARolledBackVersion) {
  ASSERT_TRUE(st->SetSetting("update_auto", "1"));
  // A window this late runs past midnight, so 23:40 and 00:10 the next day belong to the same
  // night.
  ASSERT_TRUE(st->SetSetting("update_window", "23:30"));
  fs::create_directories(updateDir);
  // Says that 2.3.0 was installed and rolled back to 2.2.0. The nightly update must not try that
  // version again.
  Result rb;
  rb.RolledBack = true;
  rb.From = "2.2.0";
  rb.To = "2.3.0";
  ASSERT_TRUE(writeJSON(updateDir + "/result.json", EncodeResult(rb), 0644));
  clock.Set(localAt(23, 40));
  u.tick(base::Context::Background());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(handoffs, 0);
  // The same window day at 00:10: no second attempt; a newer release next
  // night is installed.
  publish("2.3.1");
  // By now 2.3.1 is on offer, so only the attempt already used up for this night holds it back.
  clock.Set(localAt(0, 10, 1));
  u.tick(base::Context::Background());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(handoffs, 0);
  // A new window day, and 2.3.1 is not the version that was rolled back.
  clock.Set(localAt(23, 35, 1));
  u.tick(base::Context::Background());
  for (int i = 0; i < 1500 && handoffs == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(handoffs, 1);
}

}  // namespace
}  // namespace tarnwick::update

namespace tarnwick::update {
namespace {

TEST_F(UpdaterTest, APackagedInstallationDoesNotUpdateItself) {
  // A non-empty name marks an installation that belongs to a package manager.
  u.Packaged = [] { return std::string("dpkg"); };
  ASSERT_TRUE(st->SetSetting("update_auto", "1"));
  ASSERT_TRUE(u.Check(base::Context::Background()));
  Status s = u.Status();
  EXPECT_EQ(s.Packaged, "dpkg");
  EXPECT_NE(s.PackageCommand, "");
  // Even force does not get past the package manager, though the check above still works.
  auto a = u.Apply(base::Context::Background(), true);
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), ErrPackaged));
  EXPECT_EQ(a.error().Text(), ErrPackaged.Text() + " (dpkg)");
  EXPECT_EQ(handoffs, 0);
  // The refusal comes before any download.
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::update
