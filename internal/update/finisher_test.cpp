/*
 * Runs the finisher end to end on real files in a temporary folder, with the service, its restarts
 * and its health answers played by callbacks. A test builds the fixture, adjusts the new binary or
 * the callbacks, writes a signed request, calls Run once and then checks the returned pair, the
 * stored result, the files left behind and the restart count. The text in the executable links the
 * two sides: a restart reads it, and the health callback answers from what that restart found.
 * Later tests cover picking up after an interruption, address parsing, ownership checks and
 * package lookup.
 */
#include "internal/update/finisher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/io.h"
#include "internal/testutil/testutil.h"
#include "internal/update/leftovers.h"
#include "internal/update/test_release.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;
using testing::Signer;

// The installed executables are small texts: what the "service" runs after
// a restart is whatever Bin holds, and /healthz answers with the version
// written in it ("dead" does not answer at all).
struct Install {
  // Declared first, so it is destroyed last, after the finisher and the callbacks that use paths
  // inside it.
  testutil::TempDir dir;
  Signer key;
  std::string bin, updateDir;
  std::string newBinary = "version 2.3.0";
  Finisher f;
  std::mutex mu;  // guards running, restarts
  std::string running = "2.2.0";
  int restarts = 0;
  std::atomic<int> probes{0};

  // The callbacks set here capture this, so an Install has to stay where it was built; the mutex
  // and the atomic already rule out copying it.
  Install() {
    bin = dir.Join("opt/tarnwick");
    updateDir = dir.Join("data/update");
    fs::create_directories(dir.Join("opt"));
    fs::create_directories(updateDir);
    EXPECT_TRUE(base::io::WriteFile(bin, "version 2.2.0"));
    auto swap = std::make_shared<RenameSwap>();
    swap->Bin = bin;
    swap->Prev = dir.Join("opt/tarnwick-prev");
    swap->StopFunc = [this]() -> base::Status {
      std::lock_guard<std::mutex> lock(mu);
      // Empty means that nothing answers: from here until the next restart each probe fails with
      // "connection refused".
      running = "";
      return base::Ok();
    };
    swap->RestartFunc = [this]() -> base::Status {
      std::lock_guard<std::mutex> lock(mu);
      restarts++;
      auto text = base::io::ReadFile(bin);
      // "version " is eight characters, so "version 2.3.0" yields "2.3.0". A missing file or any
      // other text, such as "dead", leaves the service silent, although the restart itself still
      // reports success.
      running = text && text->starts_with("version ") ? text->substr(8) : "";
      return base::Ok();
    };
    f.Current = "2.2.0";
    f.Platform = "linux-amd64";
    // The only accepted key is this fixture's own, so a manifest signed by another Signer must be
    // refused.
    f.Keys = {key.Public()};
    f.Bin = bin;
    // The three folders are one here, which lets entries() show state, lock, result, release and
    // updater copies in a single listing.
    f.UpdateDir = f.StateDir = f.HelperDir = updateDir;
    f.Sys = swap;
    f.Health = [this](const base::Context&, std::string_view addr) -> base::Result<std::string> {
      probes++;
      // Checked on each probe: the unusable address that request() stores must have been replaced
      // before the health check is made.
      EXPECT_EQ(addr, "127.0.0.1:8631");
      std::lock_guard<std::mutex> lock(mu);
      if (running.empty()) return base::Fail(base::NewError("connection refused"));
      return running;
    };
    // The error texts expected further down quote this limit as "within 2s", so the two have to
    // change together.
    f.HealthWait = std::chrono::seconds(2);
    f.ResumeWait = std::chrono::seconds(2);
    f.HealthPoll = std::chrono::milliseconds(50);
  }

  // Writes the release file and a request for it.
  Request request(const std::string& version = "2.3.0") {
    // The file and the manifest are both made from newBinary, so a test must set that before
    // calling request(). Changing it afterwards has no effect on the download.
    EXPECT_TRUE(base::io::WriteFile(updateDir + "/tarnwick-" + version, newBinary));
    std::string body = FormatManifest(
        testing::MakeManifest(version, "stable", "linux-amd64", "https://dl.test/t", newBinary));
    Request r;
    r.Manifest = body;
    r.Sig = key.Sign(body);
    r.Channel = "stable";
    r.File = "tarnwick-" + version;
    r.Health = "10.254.254.254:1";  // not this machine's: replaced by the default
    // WriteRequest fills the empty ID and time in r itself, so the request returned carries the
    // values that are on disk.
    EXPECT_TRUE(WriteRequest(updateDir, r));
    return r;
  }
  // Gives nothing both when there is no result and when it can't be read; tests that expect one
  // therefore assert its presence first.
  std::optional<Result> result() {
    auto r = ReadResult(updateDir);
    return r ? *r : std::nullopt;
  }
  std::string file(const std::string& p) {
    auto r = base::io::ReadFile(p);
    return r ? *r : "<none>";
  }
  // The names in a folder, by default the update folder.
  std::set<std::string> entries(std::string folder = "") {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder.empty() ? updateDir : folder))
      out.insert(e.path().filename().string());
    return out;
  }
};

TEST(FinisherTest, HealthyUpdate) {
  Install in;
  Request req = in.request();
  auto [res, err] = in.f.Run(base::Context::Background());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(res.OK);
  EXPECT_EQ(res.From, "2.2.0");
  EXPECT_EQ(res.To, "2.3.0");
  EXPECT_EQ(in.file(in.bin), in.newBinary);
  EXPECT_EQ(in.file(in.dir.Join("opt/tarnwick-prev")), "version 2.2.0");
  // The path with ".new" is where a new executable lies before the swap; none may be left over
  // once the update is done.
  EXPECT_FALSE(fs::exists(in.bin + ".new"));
  EXPECT_FALSE(PendingRequest(in.updateDir));
  EXPECT_FALSE(StatePending(in.updateDir));
  auto written = in.result();
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->OK);
  // The result repeats the ID of the request, which is how a later run can tell that this request
  // has been dealt with.
  EXPECT_EQ(written->RequestID, req.ID);
  EXPECT_FALSE(written->RolledBack);
  EXPECT_EQ(in.restarts, 1);
  // Of the update only its outcome stays; the previous executable stays
  // beside the installed one for a rollback.
  EXPECT_EQ(in.entries(), (std::set<std::string>{"lock", "result.json"}));
  EXPECT_EQ(in.entries(in.dir.Join("opt")), (std::set<std::string>{"tarnwick", "tarnwick-prev"}));
}

// The finisher started by the hand-off runs from a copy in the update
// folder: a sweep while it runs leaves the copy alone, and the copy is gone
// once it has finished, whatever the outcome.
TEST(FinisherTest, AHandoffCopyRemovesItselfAtTheEnd) {
  for (const char* binary : {"version 2.3.0", "dead"}) {
    SCOPED_TRACE(binary);
    Install in;
    // Set ahead of request(), so that the manifest matches and the dead release passes
    // verification. It then fails only at the health check, after the swap.
    in.newBinary = binary;
    in.request();
    // This name marks the running copy. The second file has a name of the same form but is not
    // Self, so it stands for a copy that an earlier run left behind.
    in.f.Self = in.updateDir + "/updater-0123456789ab";
    ASSERT_TRUE(base::io::WriteFile(in.f.Self, "version 2.2.0"));
    ASSERT_TRUE(base::io::WriteFile(in.updateDir + "/updater-ba9876543210", "an older copy"));
    std::set<std::string> swept;
    // Keeps the fixture's callback, so that the replacement can sweep first and then answer as
    // usual.
    auto probe = in.f.Health;
    in.f.Health = [&](const base::Context& c, std::string_view addr) {
      // The first probe falls in the middle of the run, after the restart. That sweep removes the
      // older copy, so swept is no longer empty and later probes don't sweep again.
      if (swept.empty()) swept = RemoveLeftovers(in.updateDir, {"tarnwick-2.3.0"});
      return probe(c, addr);
    };
    auto [res, err] = in.f.Run(base::Context::Background());
    EXPECT_EQ(res.OK, std::string(binary) != "dead") << err.Text();
    EXPECT_EQ(swept, (std::set<std::string>{"updater-ba9876543210"}));
    // Holds for both outcomes: the running copy, the release and the request are gone, and only
    // the lock and the result remain.
    EXPECT_EQ(in.entries(), (std::set<std::string>{"lock", "result.json"}));
  }
  // Not a copy of the hand-off: the installed executable stays.
  Install in;
  in.request();
  in.f.Self = in.bin;
  auto [res, err] = in.f.Run(base::Context::Background());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(fs::exists(in.bin));
}

// Each row installs a correctly signed release that fails its health check and then follows the
// rollback to one of three ends: the previous version answers again, there is no previous
// executable to restore, or it is restored but stays silent. For "old version" the probe does get
// an answer, 2.2.0, but the manifest says 2.3.0, so a reply alone doesn't count as healthy.
TEST(FinisherTest, UnhealthyRollsBack) {
  enum class Then { kRestored, kNoPrevious, kPreviousSilent };
  struct Case {
    std::string name, binary;
    bool stopFails;
    Then then;
    std::string errTail;
  } cases[] = {
      {"dead", "dead", false, Then::kRestored, "connection refused"},
      {"old version", "version 2.2.0", false, Then::kRestored,
       "/healthz reports version 2.2.0, want 2.3.0"},
      // A release that does not stop is put aside all the same.
      {"does not stop", "dead", true, Then::kRestored, "connection refused"},
      {"no previous", "dead", false, Then::kNoPrevious, ""},
      {"previous silent", "dead", false, Then::kPreviousSilent,
       "; the previous version did not answer either: not healthy within 2s: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    in.newBinary = c.binary;
    in.request();
    // The cast holds because the Install constructor puts a RenameSwap into Sys.
    auto* swap = static_cast<RenameSwap*>(in.f.Sys.get());
    // This has to come before the recording wrapper below, which copies the current StopFunc as
    // its inner one; so a stop that fails is recorded too.
    if (c.stopFails) {
      swap->StopFunc = [] {
        return base::Fail(base::NewError("service Tarnwick did not stop within 30s"));
      };
    }
    // The rollback's stop reaches the version updated to while the record
    // still names it: that version settles its jobs for the earlier one
    // there, and the earlier one, stopped by the swap, does not.
    std::vector<std::pair<bool, bool>> stops;  // UpdatingTo of 2.3.0 and of 2.2.0
    swap->StopFunc = [&, inner = swap->StopFunc]() -> base::Status {
      stops.emplace_back(UpdatingTo(in.updateDir, "2.3.0"), UpdatingTo(in.updateDir, "2.2.0"));
      return inner();
    };
    if (c.then == Then::kNoPrevious) {
      // The swap keeps the old one as prev; take it away before the rollback.
      auto inner = swap->RestartFunc;
      // The first restart comes after the swap has made the previous file and before the rollback
      // looks for it. On the second restart the file is already gone, which fs::remove reports as
      // false without throwing.
      swap->RestartFunc = [&, inner]() -> base::Status {
        fs::remove(in.dir.Join("opt/tarnwick-prev"));
        return inner();
      };
    }
    if (c.then == Then::kPreviousSilent) {
      // The restart after the rollback brings nothing up.
      auto inner = swap->RestartFunc;
      swap->RestartFunc = [&, inner]() -> base::Status {
        // The first restart goes through and raises the count to 1. Later ones take the other
        // path, which leaves the service silent and the count unchanged.
        if (in.restarts == 0) return inner();
        std::lock_guard<std::mutex> lock(in.mu);
        in.running = "";
        return base::Ok();
      };
    }
    auto [res, err] = in.f.Run(base::Context::Background());
    // A rollback is reported as an error even if it succeeds, since the requested version is not
    // running.
    ASSERT_TRUE(err);
    EXPECT_TRUE(res.RolledBack);
    EXPECT_FALSE(res.OK);
    auto written = in.result();
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->RolledBack);
    if (c.then == Then::kRestored) {
      EXPECT_TRUE(base::Is(err, ErrUnhealthy));
      // The message is built in layers: the kind of failure, the time limit, then what the last
      // probe said. The prefix is checked here and the last part, which differs by row, below.
      EXPECT_TRUE(written->Error.starts_with(ErrUnhealthy.Text() + ": not healthy within 2s: "))
          << written->Error;
      EXPECT_TRUE(written->Error.ends_with(c.errTail)) << written->Error;
      // Healthy speaks of the version running after the rollback, so it is true here although OK
      // is false.
      EXPECT_TRUE(written->Healthy);
      EXPECT_EQ(in.file(in.bin), "version 2.2.0");
      // The rollback uses up the previous file: its content is back at the installed path and no
      // second copy stays.
      EXPECT_FALSE(fs::exists(in.dir.Join("opt/tarnwick-prev")));
    } else {
      // "Restored" is said only when the previous version answers again.
      EXPECT_TRUE(base::Is(err, ErrNotRestored)) << err.Text();
      EXPECT_FALSE(base::Is(err, ErrUnhealthy));
      EXPECT_TRUE(written->Error.starts_with(ErrNotRestored.Text() + ": not healthy within 2s: "))
          << written->Error;
      EXPECT_EQ(written->Error.find("was restored"), std::string::npos) << written->Error;
      EXPECT_FALSE(written->Healthy);
      if (c.then == Then::kNoPrevious) {
        EXPECT_NE(written->Error.find("; restore failed: no previous binary: "), std::string::npos)
            << written->Error;
        // One restart follows the swap and one the failed restore. The service is started again
        // even though only the new executable is there to run.
        EXPECT_EQ(in.restarts, 2) << "not left stopped";
      } else {
        EXPECT_TRUE(written->Error.ends_with(c.errTail)) << written->Error;
      }
    }
    // Exactly one stop is expected, the rollback's. At that moment the record names 2.3.0 as the
    // version being updated to, hence true for the first question and false for the second.
    EXPECT_EQ(stops, (std::vector<std::pair<bool, bool>>{{true, false}}));
    EXPECT_FALSE(UpdatingTo(in.updateDir, "2.3.0"));
    EXPECT_FALSE(StatePending(in.updateDir));
    EXPECT_FALSE(PendingRequest(in.updateDir));
    // The refused release is gone with its request.
    EXPECT_EQ(in.entries(), (std::set<std::string>{"lock", "result.json"}));
  }
}

// Each row starts from a valid request and spoils one thing, in the request, the files or the
// finisher's settings. A refusal must come before the swap: the result carries the error, nothing
// is restarted, and the request is removed so that it isn't tried again.
TEST(FinisherTest, RefusalsWriteResultAndRemoveRequest) {
  struct Case {
    std::string name;
    std::function<void(Install&, Request&)> edit;
    std::string err;  // prefix
  } cases[] = {
      {"stale",
       [](Install&, Request& r) {
         // One second past the limit, 601 seconds in all; the test of the freshness edges shows
         // that exactly ten minutes is still accepted.
         r.Requested -= std::chrono::minutes(10) + std::chrono::seconds(1);
       },
       "update: stale or malformed request (made "},
      {"future",
       [](Install&, Request& r) {
         r.Requested += std::chrono::minutes(10) + std::chrono::seconds(1);
       },
       "update: stale or malformed request (made "},
      {"empty id", [](Install&, Request& r) { r.ID = ""; }, "update: stale or malformed request"},
      {"bad signature", [](Install&, Request& r) { r.Manifest += " "; },
       "update: manifest signature is not valid"},
      {"unknown key",
       [](Install&, Request& r) {
         Signer other;
         // The signature is made over the unchanged manifest, but by a key that is not in the
         // finisher's list.
         r.Sig = other.Sign(r.Manifest);
       },
       "update: manifest signature is not valid"},
      {"other channel", [](Install&, Request& r) { r.Channel = "beta"; },
       "update: manifest is for channel \"stable\", not \"beta\""},
      {"dot dot", [](Install&, Request& r) { r.File = ".."; },
       "update: bad file name \"..\" in the request"},
      {"folder part", [](Install&, Request& r) { r.File = "x/tarnwick-2.3.0"; },
       "update: bad file name \"x/tarnwick-2.3.0\" in the request"},
      {"empty file", [](Install&, Request& r) { r.File = ""; },
       "update: bad file name \"\" in the request"},
      {"packaged",
       [](Install& in, Request&) { in.f.Packaged = [] { return std::string("dpkg"); }; },
       "update: the binary belongs to the package manager; update with it (dpkg)"},
      {"no installed binary", [](Install& in, Request&) { fs::remove(in.bin); },
       "update: no installed binary at "},
      {"not the installed binary",
       [](Install& in, Request&) {
         // This file exists and can be read, so the refusal comes from its path not being the
         // installed one.
         in.f.Self = in.dir.Join("elsewhere");
         ASSERT_TRUE(base::io::WriteFile(in.f.Self, "x"));
       },
       "update: only the installed binary "},
      {"untrusted",
       [](Install& in, Request&) {
         in.f.Trust = [&](const std::vector<std::string>& paths) {
           // The callback denies every path, so the outcome doesn't depend on who owns the
           // temporary files or which user runs the tests.
           return RootOwned(paths, [](const std::string&) -> base::Result<bool> { return false; });
         };
       },
       "update: refusing to install: "},
      {"corrupt download",
       [](Install& in, Request& r) {
         // Both texts are 13 characters long, so the size still agrees with the manifest and only
         // the hash can reveal the change. A failed ASSERT in here leaves just the lambda, not the
         // test.
         ASSERT_TRUE(base::io::WriteFile(in.updateDir + "/" + r.File, "version 2.3.1"));
       },
       "update: binary does not match the signed manifest: sha256 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    Request r = in.request();
    c.edit(in, r);
    // Written directly because WriteRequest would give the "empty id" row a fresh ID and so undo
    // the edit.
    ASSERT_TRUE(writeJSON(in.updateDir + "/request.json", EncodeRequest(r), 0600));
    auto [res, err] = in.f.Run(base::Context::Background());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.err)) << err.Text();
    auto written = in.result();
    ASSERT_TRUE(written);
    EXPECT_FALSE(written->OK);
    // Whoever reads the stored result sees the same words that Run returned.
    EXPECT_EQ(written->Error, err.Text());
    EXPECT_FALSE(PendingRequest(in.updateDir));
    EXPECT_FALSE(StatePending(in.updateDir));
    EXPECT_FALSE(fs::exists(in.bin + ".new"));
    // That row deletes the installed file itself, so there is nothing to compare.
    if (c.name != "no installed binary") {
      EXPECT_EQ(in.file(in.bin), "version 2.2.0");
    }
    EXPECT_EQ(in.restarts, 0);
    // The release goes with the request; a name that is no plain download
    // name removes nothing.
    EXPECT_EQ(fs::exists(in.updateDir + "/tarnwick-2.3.0"), r.File != "tarnwick-2.3.0");
  }
}

TEST(FinisherTest, FreshnessEdgesAndLockWait) {
  {
    SCOPED_TRACE("exactly ten minutes either way");
    for (int sign : {-1, 1}) {
      Install in;
      Request r = in.request();
      // For a request made at 12:00, sign -1 sets the clock to 12:10 and sign 1 to 11:50. The
      // clock stands still, so the time the test takes can't push the age over the limit.
      base::Time fixed = r.Requested - sign * std::chrono::minutes(10);
      in.f.Now = [fixed] { return fixed; };
      auto [res, err] = in.f.Run(base::Context::Background());
      EXPECT_FALSE(err) << err.Text();
    }
  }
  {
    SCOPED_TRACE("a request that was fresh when the finisher began its lock wait");
    Install in;
    Request r = in.request();
    // The test holds the lock before Run starts, which forces the finisher to wait for it.
    auto held = tryLock(in.updateDir + "/lock", true);
    ASSERT_TRUE(held && held->got);
    // The clock says the wait took eleven minutes.
    std::atomic<int> calls{0};
    base::Time begin = r.Requested + std::chrono::minutes(5);
    // The first reading says the request is 5 minutes old, the later ones 16 minutes, which is
    // past the limit of ten. Run succeeds only if it judges freshness by the reading taken before
    // the wait.
    in.f.Now = [&] { return calls++ == 0 ? begin : begin + std::chrono::minutes(11); };
    // Far longer than the 700 milliseconds after which the other thread lets go, so the wait ends
    // with the lock and not with the limit.
    in.f.LockWait = std::chrono::seconds(20);
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      held->release();
    });
    auto [res, err] = in.f.Run(base::Context::Background());
    // Needed before the block ends: the thread refers to held, and destroying a std::thread that
    // is still joinable terminates the program.
    releaser.join();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(res.OK);
  }
}

TEST(FinisherTest, LockHeldGivesUp) {
  Install in;
  in.request();
  auto held = tryLock(in.updateDir + "/lock", true);
  ASSERT_TRUE(held && held->got);
  in.f.LockWait = std::chrono::milliseconds(600);
  auto [res, err] = in.f.Run(base::Context::Background());
  EXPECT_TRUE(base::Is(err, ErrAnotherUpdate)) << err.Text();
  EXPECT_EQ(err.Text(), "update: another update is in progress");
  // A finisher that gives up leaves the folder to the holder of the lock: the request stays and no
  // result is written.
  EXPECT_TRUE(PendingRequest(in.updateDir));
  EXPECT_FALSE(in.result());
  held->release();
}

TEST(FinisherTest, NoRequestAndAlreadyFinished) {
  Install in;
  auto [res, err] = in.f.Run(base::Context::Background());
  EXPECT_TRUE(base::Is(err, ErrNoRequest));
  EXPECT_FALSE(in.result());

  Request r = in.request();
  Result earlier;
  // A result with the ID of the waiting request means that request was already finished. The run
  // then clears away the request and its release without installing anything.
  earlier.RequestID = r.ID;
  earlier.Error = "earlier";
  ASSERT_TRUE(writeJSON(in.updateDir + "/result.json", EncodeResult(earlier), 0644));
  auto [res2, err2] = in.f.Run(base::Context::Background());
  EXPECT_TRUE(base::Is(err2, ErrNoRequest));
  EXPECT_FALSE(PendingRequest(in.updateDir));
  // The marker text shows that the earlier result was kept and not replaced by one for this run.
  EXPECT_EQ(in.result()->Error, "earlier");
  EXPECT_FALSE(fs::exists(in.updateDir + "/tarnwick-2.3.0"));
}

// Each block leaves the disk as an interrupted or damaged run would and calls Run once. Taken
// together they show that the record is weighed against the files in place: a finished swap is
// carried on to its health check, an unfinished one is undone.
TEST(FinisherTest, ResumesOrCleansUpFromState) {
  {
    SCOPED_TRACE("swapped: resumed without restart");
    Install in;
    ASSERT_TRUE(base::io::WriteFile(in.bin, in.newBinary));
    {
      std::lock_guard<std::mutex> lock(in.mu);
      // Set by hand because no restart is expected that would read it from the executable.
      in.running = "2.3.0";
    }
    // The hash in this record is that of the file now installed, so the swap counts as done. The
    // records below use 64 letters "a", which match no file here.
    State s{"id1",
            in.updateDir,
            "2.2.0",
            "2.3.0",
            testing::SHA256Hex(in.newBinary),
            "127.0.0.1:8631",
            base::Now()};
    ASSERT_TRUE(writeJSON(in.updateDir + "/state.json", EncodeState(s), 0600));
    auto [res, err] = in.f.Run(base::Context::Background());
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(res.OK);
    EXPECT_EQ(in.restarts, 0);
    EXPECT_FALSE(StatePending(in.updateDir));
  }
  {
    SCOPED_TRACE("never swapped: cleaned up, the request handled afresh");
    Install in;
    in.request();
    // Stands for a copy that broke off before the swap; the installed file is still the old one.
    ASSERT_TRUE(base::io::WriteFile(in.bin + ".new", "partial"));
    State s{"old", in.updateDir, "2.2.0", "2.3.0", std::string(64, 'a'), "", base::Now()};
    ASSERT_TRUE(writeJSON(in.updateDir + "/state.json", EncodeState(s), 0600));
    auto [res, err] = in.f.Run(base::Context::Background());
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(res.OK);
    // The same run that cleans up goes on to the waiting request and installs it.
    EXPECT_EQ(in.file(in.bin), in.newBinary);
  }
  {
    SCOPED_TRACE("unreadable state moved aside");
    Install in;
    // Valid JSON, but with nearly all of the record absent. It must not block the finisher, which
    // goes on and finds no request.
    ASSERT_TRUE(base::io::WriteFile(in.updateDir + "/state.json", "{\"From\":\"2.2.0\"}"));
    auto [res, err] = in.f.Run(base::Context::Background());
    EXPECT_TRUE(base::Is(err, ErrNoRequest));
    bool aside = false;
    // Only the start of the new name is known, so the folder is searched for that prefix.
    for (const auto& e : fs::directory_iterator(in.updateDir))
      aside = aside || e.path().filename().string().starts_with("state.json.bad-");
    EXPECT_TRUE(aside);
    EXPECT_FALSE(StatePending(in.updateDir));
  }
  {
    SCOPED_TRACE("interrupted between the renames: the old executable comes back");
    Install in;
    // Recreates the moment after the first rename and before the second: the old executable has
    // been moved away and nothing is at the installed path.
    fs::rename(in.bin, in.dir.Join("opt/tarnwick-prev"));
    State s{"old", in.updateDir, "2.2.0", "2.3.0", std::string(64, 'a'), "", base::Now()};
    ASSERT_TRUE(writeJSON(in.updateDir + "/state.json", EncodeState(s), 0600));
    auto [res, err] = in.f.Run(base::Context::Background());
    // The repair is complete even though the run ends in an error, which says only that no request
    // was waiting.
    EXPECT_TRUE(base::Is(err, ErrNoRequest));
    EXPECT_EQ(in.file(in.bin), "version 2.2.0");
  }
}

TEST(FinisherTest, CancelAfterSwapChangesNothing) {
  Install in;
  in.request();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto* swap = static_cast<RenameSwap*>(in.f.Sys.get());
  auto inner = swap->RestartFunc;
  swap->RestartFunc = [&, inner]() {
    // Cancels during the restart, when the executables are already exchanged. The health check
    // still has to run to its end, or the new version would be left without a verdict.
    cancel();
    return inner();
  };
  auto [res, err] = in.f.Run(ctx);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(res.OK);
}

// The first table turns a listen address into one to probe: an empty or wildcard host becomes the
// IPv4 loopback with its port kept, and the IPv6 loopback stays. Text without a port, or with a
// name such as "localhost" for a host, gives the default as a whole, so port 9000 is lost in the
// last row.
TEST(HealthAddrTest, Forms) {
  struct Case {
    std::string in, want;
  } addrs[] = {{":8631", "127.0.0.1:8631"},     {"0.0.0.0:9000", "127.0.0.1:9000"},
               {"[::]:9000", "127.0.0.1:9000"}, {"[::1]:9000", "[::1]:9000"},
               {"nonsense", "127.0.0.1:8631"},  {"localhost:9000", "127.0.0.1:8631"}};
  for (const auto& c : addrs) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HealthAddr(c.in), c.want);
  }
  // This check keeps a usable local address and replaces any other with the default: ports 0 and
  // 65536, an IPv4 address written as IPv6, a host not on this machine and one with a zone.
  struct VCase {
    std::string in, want;
  } valid[] = {
      {"127.0.0.5:8631", "127.0.0.5:8631"},      {"127.0.0.1:0", "127.0.0.1:8631"},
      {"127.0.0.1:65536", "127.0.0.1:8631"},     {"[::ffff:127.0.0.1]:8631", "127.0.0.1:8631"},
      {"10.254.254.254:8631", "127.0.0.1:8631"}, {"[fe80::1%lo]:8631", "127.0.0.1:8631"}};
  for (const auto& c : valid) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidHealthAddr(c.in), c.want);
  }
  // The lookup is a variable shared by the whole program, so it is put back at the end. The check
  // in between is an EXPECT, since a failed ASSERT would return before that.
  auto saved = isLocalAddress;
  isLocalAddress = [](std::string_view ip) { return ip == "192.0.2.7"; };
  EXPECT_EQ(ValidHealthAddr("192.0.2.7:8631"), "192.0.2.7:8631");
  isLocalAddress = saved;
}

}  // namespace
}  // namespace tarnwick::update

namespace tarnwick::update {
namespace {

// Checks the paths and the ownership rule that NewFinisher sets up. The variable for the program
// folder is set only around the call, so the paths must be worked out then and kept.
TEST(NewFinisherTest, TrustCoversThePreviousExecutable) {
  testutil::TempDir dir;
  std::string programs = dir.Join("opt");
  fs::create_directories(programs + "/tarnwick");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ::setenv("TARNWICK_PROGRAMFILES", programs.c_str(), 1);
  Finisher f = NewFinisher(dir.Join("data"), "2.2.0");
  ::unsetenv("TARNWICK_PROGRAMFILES");
  EXPECT_EQ(f.Bin, programs + "/tarnwick/tarnwick");
  EXPECT_EQ(f.UpdateDir, dir.Join("data") + "/update");
  EXPECT_EQ(f.Platform, "linux-amd64");
  ASSERT_TRUE(base::io::WriteFile(f.Bin, "bin"));
  EXPECT_TRUE(f.Trust({programs + "/tarnwick", f.Bin}));
  // Skipping returns from the test at this point; the checks above have run for any user by then.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  std::string prev = programs + "/tarnwick/tarnwick-prev";
  ASSERT_TRUE(base::io::WriteFile(prev, "old"));
  ASSERT_EQ(::chown(prev.c_str(), 65534, 65534), 0);
  // The same two paths passed a moment ago. The previous executable isn't among them, so its
  // appearance in the error shows that Trust adds it by itself, as a rollback would run that file.
  auto st = f.Trust({programs + "/tarnwick", f.Bin});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(prev + " is not owned by root")) << st.error().Text();
}

TEST(PackageManagerTest, DpkgOwnedPathsOnly) {
  if (::access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "no dpkg here";
  // The query tool is itself installed by dpkg, so wherever it exists it is a path known to be
  // owned.
  EXPECT_EQ(PackageManager("/usr/bin/dpkg-query"), "dpkg");
  testutil::TempDir dir;
  // A path in a fresh temporary folder belongs to no package. The empty name that comes back means
  // that no package manager is in charge, and it has no command either.
  EXPECT_EQ(PackageManager(dir.Join("tarnwick")), "");
  EXPECT_NE(PackageCommand("dpkg"), "");
  EXPECT_EQ(PackageCommand(""), "");
}

}  // namespace
}  // namespace tarnwick::update

namespace tarnwick::update {
namespace {

// The running program is known by device and inode as well as by path. If another finisher has put
// a new file at that path, the running one is no longer the installed one and must refuse, or it
// would swap a second time and overwrite the previous executable.
TEST(FinisherSelfTest, AnExecutableSwappedAwayByAnotherFinisherIsRefused) {
  Install in;
  in.request();
  struct stat st {};
  ASSERT_EQ(::stat(in.bin.c_str(), &st), 0);
  in.f.Self = in.bin;
  in.f.SelfFile = {st.st_dev, st.st_ino};
  // Another finisher swapped first: the path now names another file.
  ASSERT_TRUE(base::io::WriteFile(in.dir.Join("opt/other"), "version 2.3.0"));
  fs::rename(in.bin, in.dir.Join("opt/tarnwick-prev"));
  fs::rename(in.dir.Join("opt/other"), in.bin);
  auto [res, err] = in.f.Run(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("update: only the installed binary " + in.bin)) << err.Text();
  // The version kept for a rollback is untouched by the refused run.
  EXPECT_EQ(in.file(in.dir.Join("opt/tarnwick-prev")), "version 2.2.0");
  EXPECT_EQ(in.restarts, 0);

  // The same file under its path passes.
  Install ok;
  ok.request();
  ASSERT_EQ(::stat(ok.bin.c_str(), &st), 0);
  ok.f.Self = ok.bin;
  // The counterpart: with the path and the inode both matching, the same settings lead to a normal
  // update.
  ok.f.SelfFile = {st.st_dev, st.st_ino};
  auto [res2, err2] = ok.f.Run(base::Context::Background());
  EXPECT_FALSE(err2) << err2.Text();
}

}  // namespace
}  // namespace tarnwick::update
