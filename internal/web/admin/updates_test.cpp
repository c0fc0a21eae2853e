/*
 * Tests the updates card, its three posts and the update banners against a fake updater. A test
 * writes the fake's status or results, sends a request through the real site or calls
 * updateBanners, and then reads the page, the stored settings or the calls the fake recorded. The
 * fixture puts the fake into deps_ and builds the site again, because the base fixture has already
 * built one without it. The fake's mutex is not recursive and each settings page asks for the
 * status, so a test must let go of the lock before it sends a request.
 */
#include "internal/web/admin/updates.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/web/admin/server.h"
#include "internal/web/admin/test_site.h"

namespace tarnwick::web::admin {
namespace {

// Stands in for the updater: answers with a status the test sets and
// records the calls of the card's posts.
class FakeUpdates : public update::Updates {
 public:
  // The context goes unused, so the 45 second limit of updatesCheck is not exercised here. The
  // count tells a test whether a request really ran a check.
  base::Status Check(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    checks++;
    return checkResult;
  }
  // Keeps the force flag of every call, in order, and records it even when startResult is a
  // failure.
  base::Status Start(bool force) override {
    std::lock_guard<std::mutex> lock(mu);
    starts.push_back(force);
    return startResult;
  }
  update::Status Status() override {
    std::lock_guard<std::mutex> lock(mu);
    return status;
  }

  std::mutex mu;  // guards everything below
  update::Status status;
  base::Status checkResult;
  base::Status startResult;
  int checks = 0;
  std::vector<bool> starts;
};

bool Has(const Answer& a, std::string_view s) { return a.body.find(s) != std::string::npos; }

class UpdatesCardTest : public SiteTest {
 protected:
  // The base SetUp must come first: it opens the store and fills deps_. Build then replaces the
  // handler with one that knows the fake, and MakeAdmin writes the account that SignedIn uses by
  // default.
  void SetUp() override {
    SiteTest::SetUp();
    fake.status.Current = "2.2.0";
    fake.status.Channel = "stable";
    fake.status.Window = "03:00";
    deps_.Updates = &fake;
    Build();
    MakeAdmin();
  }
  // The same clock as deps_.Now, so an age set relative to it is exactly the age the site
  // computes.
  base::Time now() const { return base::Time(std::chrono::nanoseconds(now_.load())); }
  // An upgrade from 2.2.0 to 2.3.0, released two days ago. The ampersand in the notes address
  // shows whether the link is escaped: the page must carry it as an entity.
  update::Offer offer() {
    update::Offer o;
    o.Version = *update::ParseVersion("2.3.0");
    o.From = *update::ParseVersion("2.2.0");
    o.Released = now() - std::chrono::hours(48);
    o.NotesURL = "https://example.test/notes?a=1&b=2";
    return o;
  }
  FakeUpdates fake;
};

TEST_F(UpdatesCardTest, WithoutAnUpdaterTheCardIsGoneAndThePostsAre404) {
  deps_.Updates = nullptr;
  Build();
  auto b = SignedIn();
  auto page = b.Do("GET", "/settings");
  EXPECT_EQ(page.code, 200);
  EXPECT_FALSE(Has(page, "id=\"updates\""));
  for (const char* path :
       {"/settings/updates", "/settings/updates/check", "/settings/updates/apply"}) {
    SCOPED_TRACE(path);
    // These values would pass the checks of a save, so a 404 can only come from the missing
    // updater.
    http::Values f;
    f.Set("update_window", "03:00");
    f.Set("update_channel", "stable");
    auto a = b.Post(path, f, "/settings");
    EXPECT_EQ(a.code, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
  }
  // An update setting never stored reads as empty, so this proves that the save post wrote
  // nothing.
  EXPECT_EQ(Setting("update_window"), "");
}

TEST_F(UpdatesCardTest, CardStates) {
  // edit changes a fresh baseline status of version 2.2.0, channel stable and window 03:00; the
  // page must then hold every text in has and none in hasNot. The two manifest cases stand a day
  // on either side of the 90 day limit.
  struct Case {
    std::string name;
    std::function<void(update::Status&)> edit;
    std::vector<std::string> has, hasNot;
  } cases[] = {
      {"nothing offered",
       [](update::Status&) {},
       {"id=\"updates\"", "No newer release found.", "Check now",
        "action=\"/settings/updates/check#updates\"", "<option value=\"stable\" selected>"},
       {"Update now", "The last check failed"}},
      {"an offer",
       [&](update::Status& s) {
         s.Offer = offer();
         s.Offer->Security = true;
         s.Offer->Major = true;
       },
       {"<strong dir=\"ltr\">2.3.0</strong>", "security fix", "major release",
        "href=\"https://example.test/notes?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener "
        "noreferrer\"",
        "action=\"/settings/updates/apply#updates\"", "name=\"force\" value=\"1\"", "Update now"},
       {"None: this is"}},
      {"check error",
       [](update::Status& s) { s.CheckError = "update: GET <x>: 503"; },
       // A stored failure is a status, not an alert announced on every visit.
       {R"(<div class="error" role="status"><p>The last check failed:)",
        "update: GET &lt;x&gt;: 503"},
       // The failed check found nothing out: no "nothing newer" beside it.
       {R"(role="alert")", "No newer release found.", "New version"}},
      {"check error the owner can act on",
       [](update::Status& s) {
         // A failed name lookup is one the owner gets plain words for; the raw text must still
         // follow in the pre.
         s.CheckError =
             "update: Get \"https://releases.example/stable.json\": dial tcp: lookup "
             "releases.example: no such host";
       },
       {"The last check failed: The update server&#39;s name <bdi>releases.example</bdi> could not "
        "be looked up",
        R"(<pre dir="ltr" class="tech">update: Get)"},
       {}},
      {"blocked",
       [](update::Status& s) { s.Blocked = "2.4.0: update: the release has no binary"; },
       {"The newest release cannot be installed here:", "2.4.0: update: the release has no binary"},
       {}},
      {"applying",
       [&](update::Status& s) {
         // No phase is set, which falls to the installing text. Applying also turns CanApply off,
         // so the button goes although there is an offer.
         s.Offer = offer();
         s.Applying = true;
       },
       {"The update is being installed; the server restarts."},
       {"Update now"}},
      {"waiting for the print jobs",
       [&](update::Status& s) {
         s.Offer = offer();
         s.Applying = true;
         s.Phase = "waiting";
       },
       // A wait is no installation yet.
       {"The update waits for the print jobs to end (up to two minutes)."},
       {"The update is being installed", "Update now"}},
      {"refused for print jobs",
       [&](update::Status& s) {
         // The extra sentence depends on an exact match with this text, and the offer is needed
         // for the form that holds the force box.
         s.Offer = offer();
         s.ApplyError = update::ErrJobsRunning.Text();
       },
       {"The last update attempt failed:",
        "To install it anyway, tick “Do not wait for print jobs” and press Update now.",
        "name=\"force\" value=\"1\""},
       {}},
      {"cut short and started again",
       [&](update::Status& s) {
         // Both notices show at once: what became of the cut update and the phase of the new
         // attempt.
         s.Applying = true;
         s.Phase = "downloading";
         s.Cut = "2.3.0";
         s.CutResumed = true;
       },
       {"was cut short when the server stopped; it has been started again.",
        "The new version is being downloaded and checked"},
       {"was not installed"}},
      {"cut short and not applied",
       [&](update::Status& s) {
         // Not resumed and not applying: the offer brings the button back, which the sentence
         // tells the owner to press.
         s.Offer = offer();
         s.Cut = "2.3.0";
       },
       {"was cut short when the server stopped and was not installed. Press Update now",
        "Update now"},
       {"has been started again"}},
      {"apply error",
       [](update::Status& s) { s.ApplyError = "the updater did not take the update request"; },
       {R"(<div class="error" role="status"><p>The last update attempt failed:)",
        "the updater did not take the update request"},
       {R"(role="alert")"}},
      {"packaged",
       [&](update::Status& s) {
         s.Offer = offer();
         s.Packaged = "dpkg";
         s.PackageCommand = "sudo apt-get install --only-upgrade tarnwick";
       },
       {"does not update itself", "sudo apt-get install --only-upgrade tarnwick",
        "name=\"update_auto\" value=\"1\" disabled"},
       {"Update now"}},
      {"not ready",
       [&](update::Status& s) {
         s.Offer = offer();
         s.NotReady = "the service is not installed";
       },
       {"Updates cannot be installed now:", "the service is not installed"},
       {"Update now"}},
      {"stale manifest",
       [&](update::Status& s) { s.ManifestReleased = now() - std::chrono::hours(24 * 91); },
       {"more than 90 days ago"},
       {}},
      {"fresh manifest",
       [&](update::Status& s) { s.ManifestReleased = now() - std::chrono::hours(24 * 89); },
       {},
       {"more than 90 days ago"}},
      {"auto on, beta",
       [](update::Status& s) {
         s.Auto = true;
         s.Channel = "beta";
         s.Window = "23:30";
       },
       {"name=\"update_auto\" value=\"1\" checked", "<option value=\"beta\" selected>",
        "value=\"23:30\""},
       {}},
  };
  auto b = SignedIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      // The whole status is replaced, so no case inherits fields from the one before it.
      fake.status = update::Status{};
      fake.status.Current = "2.2.0";
      fake.status.Channel = "stable";
      fake.status.Window = "03:00";
      c.edit(fake.status);
    }
    auto a = b.Do("GET", "/settings");
    ASSERT_EQ(a.code, 200);
    for (const auto& s : c.has)
      EXPECT_TRUE(Has(a, s)) << s << "\n" << a.body.substr(a.body.find("id=\"updates\""), 1500);
    for (const auto& s : c.hasNot) EXPECT_FALSE(Has(a, s)) << s;
  }
}

TEST_F(UpdatesCardTest, ResultSentences) {
  auto b = SignedIn();
  update::Result r;
  r.From = "2.2.0";
  r.To = "2.3.0";
  // At 400 days the banner is long gone, but the card shows a result of any age.
  r.At = now() - std::chrono::hours(24 * 400);
  // One case for each branch of updatesView, chosen by the three flags. The sentences stop before
  // the date, which is written in the local time zone.
  struct Case {
    bool ok, rolledBack, healthy;
    std::string err, sentence, cls;
  } cases[] = {
      {true, false, false, "", "Updated from 2.2.0 to 2.3.0 on ", "hint"},
      {false, true, true, "update: the new version did not come up healthy",
       "The update to 2.3.0 did not come up healthy; 2.2.0 was restored on ", "error"},
      // Rolled back, but the previous version did not answer: not "restored".
      {false, true, false, "update: the previous version did not answer either",
       "The update to 2.3.0 did not come up healthy, and 2.2.0 did not answer after the rollback (",
       "error"},
      {false, false, false, "update: stale or malformed request", "The last update was refused on ",
       "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    r.OK = c.ok;
    r.RolledBack = c.rolledBack;
    r.Healthy = c.healthy;
    r.Error = c.err;
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      fake.status.Result = r;
    }
    auto a = b.Do("GET", "/settings");
    EXPECT_TRUE(Has(a, "<p class=\"" + c.cls + "\">" + c.sentence)) << a.body;
    if (!c.err.empty()) {
      EXPECT_TRUE(Has(a, "<code dir=\"ltr\">" + c.err + "</code>"));
    }
  }
}

TEST_F(UpdatesCardTest, SaveChecksWindowThenChannel) {
  auto b = SignedIn();
  // 3:00 lacks the leading zero and 24:00 is past 23:59. The second case has a bad channel as
  // well, yet must show the window's message, which fixes the order of the checks. The third has a
  // good window and fails on the capital letter in Beta.
  struct Case {
    std::string autoField, window, channel;
    int code;
    std::string shown;
  } bad[] = {
      {"1", "3:00", "stable", 400, "The update window must be a time from 00:00 to 23:59"},
      {"1", "24:00", "nightly", 400, "The update window must be a time from 00:00 to 23:59"},
      {"1", "03:00", "Beta", 400, "The release channel must be stable or beta."},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.window + " " + c.channel);
    http::Values f;
    f.Set("update_auto", c.autoField);
    f.Set("update_window", c.window);
    f.Set("update_channel", c.channel);
    auto a = b.Post("/settings/updates", f, "/settings");
    EXPECT_EQ(a.code, c.code);
    EXPECT_TRUE(Has(a, c.shown)) << a.body;
    EXPECT_TRUE(Has(a, "id=\"updates\""));
    // Holds for the third case too: a good window is not stored when the channel is refused.
    EXPECT_EQ(Setting("update_window"), "");
  }
  // The field is left out, sent as on, or sent as 1; only the last turns the setting on.
  for (std::string autoField : {"", "on", "1"}) {
    SCOPED_TRACE(autoField);
    http::Values f;
    if (!autoField.empty()) f.Set("update_auto", autoField);
    f.Set("update_window", "23:30");
    f.Set("update_channel", "beta");
    auto a = b.Post("/settings/updates", f, "/settings");
    EXPECT_EQ(a.code, 303);
    EXPECT_EQ(a.Location(), "/settings?saved=1#updates");
    EXPECT_EQ(Setting("update_auto"), autoField == "1" ? "1" : "0");
    EXPECT_EQ(Setting("update_window"), "23:30");
    EXPECT_EQ(Setting("update_channel"), "beta");
  }
  // Without the CSRF token nothing is stored.
  auto a = b.Do("POST", "/settings/updates", "update_window=04:00&update_channel=stable");
  // Do sends the session cookie but adds no csrf token, unlike Post. The window keeps the value
  // stored by the loop above.
  EXPECT_EQ(a.code, 403);
  EXPECT_EQ(Setting("update_window"), "23:30");
}

TEST_F(UpdatesCardTest, CheckNow) {
  auto b = SignedIn();
  auto a = b.Post("/settings/updates/check", {}, "/settings");
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/settings?checked=1#updates");
  EXPECT_EQ(fake.checks, 1);
  EXPECT_TRUE(Has(b.Do("GET", "/settings?checked=1"), "Checked for updates."));
  // A failed check: the updater keeps its error as the last check's, as the
  // real one does.
  const std::string failed = "update: GET https://r.test/stable.json: 503 <x>";
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    // The redirect carries only check_failed=1, so the page can learn the text from the status
    // alone. A fake with just the result set would leave it nothing to show.
    fake.checkResult = base::Fail(base::NewError(failed));
    fake.status.CheckError = failed;
  }
  // The browser is left on a GET, which a reload does not send again.
  a = b.Post("/settings/updates/check", {}, "/settings");
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/settings?check_failed=1#updates");
  EXPECT_EQ(fake.checks, 2);
  // The test browser does not follow redirects, so the page is fetched by hand. The count below
  // stays at 2 because a GET starts no check.
  a = b.Do("GET", "/settings?check_failed=1");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(fake.checks, 2);
  ExpectErrorIn(a, "updates", "");
  // One message: the answer's, not the last check's as well.
  const std::string shown = "update: GET https://r.test/stable.json: 503 &lt;x&gt;";
  EXPECT_TRUE(Has(a, "The release service could not be checked."));
  EXPECT_NE(a.body.find(shown), std::string::npos);
  // The text is known to be there, so equal first and last positions mean it stands on the page
  // once.
  EXPECT_EQ(a.body.find(shown), a.body.rfind(shown)) << a.body;
  EXPECT_FALSE(Has(a, "The last check failed"));
  EXPECT_FALSE(Has(a, "No newer release found."));
  // The page opened later still tells of the last check, and only that.
  a = b.Do("GET", "/settings");
  EXPECT_TRUE(Has(a, "The last check failed:"));
  EXPECT_FALSE(Has(a, "No newer release found."));
  EXPECT_EQ(a.body.find(shown), a.body.rfind(shown));
}

TEST_F(UpdatesCardTest, UpdateNow) {
  auto b = SignedIn();
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.status.Offer = offer();
  }
  http::Values force;
  force.Set("force", "1");
  auto a = b.Post("/settings/updates/apply", force, "/settings");
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/settings?updating=1#updates");
  a = b.Post("/settings/updates/apply", {}, "/settings");
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(fake.starts, (std::vector<bool>{true, false}));
  EXPECT_TRUE(Has(b.Do("GET", "/settings?updating=1"), "The update has started."));

  // Wrapped, so the 409 shows that the handler looks inside the error and does not compare it
  // directly.
  fake.startResult = base::Failf("apply: {}", update::ErrAlreadyInstalling);
  a = b.Post("/settings/updates/apply", {}, "/settings");
  EXPECT_EQ(a.code, 409);
  EXPECT_TRUE(Has(a, "The update could not be started."));
  EXPECT_TRUE(Has(a, "update: an update is already being installed"));
  fake.startResult =
      base::Fail(base::NewError("update: the binary belongs to the package manager"));
  a = b.Post("/settings/updates/apply", {}, "/settings");
  EXPECT_EQ(a.code, 400);
}

TEST_F(UpdatesCardTest, Banners) {
  auto s = server::Make(deps_);
  ASSERT_TRUE(s);
  // Checks the link, link text and missing dismiss address of each banner on the way, and marks a
  // danger banner with a leading !, so one string comparison covers text and danger.
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& b : updateBanners(**s, "en")) {
      EXPECT_EQ(b.Link, "/settings#updates");
      EXPECT_EQ(b.LinkText, "banner.to_updates");
      EXPECT_TRUE(b.Dismiss.empty());
      out.push_back((b.Danger ? "!" : "") + b.Text);
    }
    return out;
  };
  auto set = [&](const std::function<void(update::Status&)>& edit) {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.status = update::Status{};
    // updateBanners does not compare the offer with Current, so an offer of 2.3.0 while 2.3.0 runs
    // still shows.
    fake.status.Current = "2.3.0";
    edit(fake.status);
  };
  set([&](update::Status& st) { st.Offer = offer(); });
  EXPECT_EQ(texts(), std::vector<std::string>{"Tarnwick 2.3.0 is available."});
  set([&](update::Status& st) {
    // The list expected below has one banner: the offer must be gone while the update runs.
    st.Offer = offer();
    st.Applying = true;
  });
  EXPECT_EQ(texts(), std::vector<std::string>{
                         "Tarnwick is being updated; the server restarts in a moment."});
  // A wait for the print jobs is no update under way yet.
  set([&](update::Status& st) {
    st.Offer = offer();
    st.Applying = true;
    st.Phase = "waiting";
  });
  EXPECT_EQ(texts(), std::vector<std::string>{"An update waits for the print jobs to end."});
  update::Result rb;
  rb.RolledBack = true;
  rb.Healthy = true;
  rb.From = "2.3.0";
  rb.To = "2.4.0";
  // The limit is seven days, 168 hours: 144 shows, 192 does not. In the last case the age is fine,
  // but 2.4.1 runs instead of From, 2.3.0, so the failure is out of date.
  for (auto [age, runs, shown] :
       {std::tuple{24 * 6, "2.3.0", true}, {24 * 8, "2.3.0", false}, {24 * 6, "2.4.1", false}}) {
    SCOPED_TRACE(age);
    rb.At = now() - std::chrono::hours(age);
    set([&](update::Status& st) {
      st.Current = runs;
      st.Result = rb;
    });
    auto got = texts();
    if (shown) {
      EXPECT_EQ(got, std::vector<std::string>{
                         "!The update to 2.4.0 did not come up healthy; 2.3.0 was restored."});
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  rb.Healthy = false;
  rb.At = now() - std::chrono::hours(1);
  set([&](update::Status& st) {
    st.Current = "2.3.0";
    st.Result = rb;
  });
  EXPECT_EQ(texts(), std::vector<std::string>{"!The update to 2.4.0 did not come up healthy, and "
                                              "2.3.0 did not answer after the rollback; see the "
                                              "updater log."});
  deps_.Updates = nullptr;
  auto none = server::Make(deps_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(updateBanners(**none, "en").empty());
}

}  // namespace
}  // namespace tarnwick::web::admin
