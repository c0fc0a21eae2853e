/*
 * Sends browser-like requests to the setup and settings pages and compares the status, the HTML,
 * the stored settings and the change counter changed_ with what is expected. One fixture begins
 * without an administrator, so that setup is open; the other makes one first, so that its tests
 * can sign in. Both build a valid form that a test then spoils in one place, which ties a refusal
 * to that place. A test that needs its own hooks puts them in deps_, calls Build() and signs in
 * after that. Failing stores are made by closing the database or by renaming a table from outside.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "internal/web/admin/server.h"
#include "internal/web/html/escape.h"
#include "internal/web/admin/test_site.h"

namespace tarnwick::web::admin {
namespace {

using testutil::LogCapture;

// Adds no administrator to the base fixture: the tests here need /setup to be open when they
// begin, and it answers with a redirect to /login once an account exists.
class SetupTest : public SiteTest {
 protected:
  // A form that setup accepts as it stands, so a test can overwrite one field and know what caused
  // the refusal. The empty host, port and e-mail are valid too; the empty port is stored as 443.
  static http::Values Good() {
    http::Values f;
    f.Set("lang", "en");
    f.Set("username", "admin");
    f.Set("password", "a long password");
    f.Set("password2", "a long password");
    f.Set("public_host", "");
    f.Set("public_port", "");
    f.Set("acme_email", "");
    f.Set("acme_staging", "1");
    return f;
  }
};

// A plain, case-sensitive search of the body. HTML fragments must match in attribute order and
// quoting, so a change of markup breaks tests that expect a fragment, and can make one that
// expects its absence pass for nothing.
bool Has(const Answer& a, std::string_view s) { return a.body.find(s) != std::string::npos; }

// Nothing has been stored at this point, so the values checked here are the page's own defaults
// and not saved settings.
TEST_F(SetupTest, TheFormShowsItsDefaults) {
  auto b = NewBrowser();
  b.lang = "en";
  auto a = b.Do("GET", "/setup");
  EXPECT_EQ(a.code, 200);
  EXPECT_TRUE(Has(a, R"(name="public_port" value="443")"));
  EXPECT_TRUE(Has(a, R"(name="acme_staging" value="1" checked)"));
  EXPECT_TRUE(Has(a, R"(name="username" value="admin")"));
  EXPECT_TRUE(Has(a, R"(<option value="en" lang="en" selected>English</option>)"));
  EXPECT_TRUE(Has(a, R"(<a href="/setup?lang=en" lang="en" class="on">English</a>)"));
}

TEST_F(SetupTest, ValidationFailuresShowTheFirstMessage) {
  // One row spoils one field of Good(). Several values sit just past a limit: ports 0 and 65536
  // around 1 to 65535, a password of 9 characters where 10 are needed, a name of 65 where the next
  // test stores 64. The long host has 254 characters, one more than a domain name may have.
  struct Case {
    // The message is matched as a part of the page, so a fragment such as "own port" is enough.
    // The field also names the input that ExpectErrorIn looks for.
    std::string field, value, message;
  } cases[] = {
      {"lang", "de", "Choose a language."},
      {"public_host", "192.168.1.10", "The domain is not valid."},
      {"public_host", "my_host.example.com", "The domain is not valid."},
      {"public_host", "-a.example.com", "The domain is not valid."},
      {"public_host", "a.example.com.", "The domain is not valid."},
      {"public_host", std::string(250, 'a') + ".com", "The domain is not valid."},
      {"public_port", "0", "The port must be a number from 1 to 65535."},
      {"public_port", "65536", "The port must be a number from 1 to 65535."},
      {"public_port", "44x", "The port must be a number from 1 to 65535."},
      {"public_port", "8631", "own port"},
      {"acme_email", "@example.com", "Invalid e-mail address."},
      {"acme_email", "a b@example.com", "Invalid e-mail address."},
      {"acme_email", "nobody", "Invalid e-mail address."},
      {"username", "", "Enter a user name without spaces."},
      {"username", "ad min", "Enter a user name without spaces."},
      {"username", std::string(65, 'x'), "Enter a user name without spaces."},
      {"password", "123456789", "Password too short: at least 10 characters."},
      {"password2", "another one", "The passwords do not match."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    // A new browser for each row, so no cookie or token of an earlier refusal plays a part.
    auto b = NewBrowser();
    http::Values f = Good();
    f.Set(c.field, c.value);
    // The repeat has to follow the password here. Otherwise the row would hold two faults, too
    // short and not matching, and would no longer test the length alone.
    if (c.field == "password") f.Set("password2", c.value);
    auto a = b.Post("/setup", f, "/setup");
    EXPECT_EQ(a.code, 400);
    EXPECT_TRUE(Has(a, c.message)) << a.body;
    EXPECT_FALSE(Has(a, "a long password"));  // passwords never come back
    ExpectErrorIn(a, "setup", c.field);
  }
  // None of the refused posts above may leave an account behind, not even those whose site fields
  // were valid and whose password was the fault.
  EXPECT_EQ(Setting("admin_user"), "");
  // Both the site form and the password wrong: only the site's message.
  auto b = NewBrowser();
  http::Values f = Good();
  f.Set("public_port", "0");
  f.Set("password", "short");
  auto a = b.Post("/setup", f, "/setup");
  EXPECT_TRUE(Has(a, "The port must be"));
  EXPECT_FALSE(Has(a, "Password too short"));
}

// Follows one setup through to the first sign-in: the input is tidied and stored, a second setup
// is turned away without effect, and the stored name and password then open a session.
TEST_F(SetupTest, SetupStoresTheSiteAndTheAdministrator) {
  auto b = NewBrowser();
  http::Values f = Good();
  f.Set("public_host", "  Print.Example.COM ");
  f.Set("username", "  مدير" + std::string() + " ");
  std::string arabic64;
  // This letter takes two bytes in UTF-8, so the name is 64 characters but 128 bytes long. A limit
  // counted in bytes would refuse it; the spaces put around it must not count either.
  for (int i = 0; i < 64; i++) arabic64 += "م";
  f.Set("username", " " + arabic64 + " ");
  f.Set("password", "ççççççççç9");  // ten characters, more bytes
  f.Set("password2", "ççççççççç9");
  LogCapture logs;
  auto a = b.Post("/setup", f, "/setup");
  // Stops the test on failure, since the checks below read what this post should have stored.
  ASSERT_EQ(a.code, 303) << a.body;
  EXPECT_EQ(a.Location(), "/login");
  EXPECT_EQ(Setting("public_host"), "print.example.com");
  // The form left the port empty; what is stored is the default and not the empty text.
  EXPECT_EQ(Setting("public_port"), "443");
  EXPECT_EQ(Setting("acme_staging"), "1");
  EXPECT_EQ(Setting("lang"), "en");
  EXPECT_EQ(Setting("admin_user"), arabic64);
  // The generation starts at 1 and a password change raises it. Sessions are created with it, and
  // the key that locks a user name contains it.
  EXPECT_EQ(Setting("admin_gen"), "1");
  // The pattern is that of a random (version 4) UUID in lower case: the third group starts with 4
  // and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      Setting("server_id"),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(changed_.load(), 1);
  // A second setup changes nothing.
  std::string id = Setting("server_id");
  // A complete, valid form again, so that the existing administrator is the one reason for it to
  // have no effect.
  f = Good();
  f.Set("username", "intruder");
  // The page named for the token is /login this time: /setup now redirects and has no form to take
  // one from.
  a = b.Post("/setup", f, "/login");
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/login");
  EXPECT_EQ(b.Do("GET", "/setup").Location(), "/login");
  EXPECT_EQ(Setting("admin_user"), arabic64);
  // The identifier must survive as well, so a late second post may not write even a part of its
  // settings.
  EXPECT_EQ(Setting("server_id"), id);
  EXPECT_EQ(changed_.load(), 1);
  // The administrator signs in next.
  EXPECT_EQ(SignedIn(arabic64, "ççççççççç9").cookies.count("tw_session"), 1u);
}

TEST_F(SetupTest, AnExistingServerIDStays) {
  // Stored before setup runs. The value is not a UUID, so a newly made identifier could not be
  // mistaken for it.
  ASSERT_TRUE(st_->SetSetting("server_id", "kept"));
  auto b = NewBrowser();
  ASSERT_EQ(b.Post("/setup", Good(), "/setup").code, 303);
  EXPECT_EQ(Setting("server_id"), "kept");
}

TEST_F(SetupTest, ASetupPostNeedsThePreSessionToken) {
  // This browser has opened no page yet, so it has no tw_pre cookie for the made-up csrf value to
  // match. Do() sends the form as given, which keeps that value in place.
  auto b = NewBrowser();
  http::Values f = Good();
  f.Set("csrf", "nothing");
  EXPECT_EQ(b.Do("POST", "/setup", f.Encode()).code, 403);
  EXPECT_EQ(Setting("admin_user"), "");
}

// A store that cannot say whether an administrator exists must not offer
// the setup form, or anyone on the LAN could take the account over.
TEST_F(SetupTest, SetupFailsClosedWhenTheStoreCannotAnswer) {
  auto b = NewBrowser();
  // Taken while the store still answers: once it is closed, /setup shows no form and so no token.
  std::string token = Browser::CSRF(b.Do("GET", "/setup").body);
  ASSERT_TRUE(st_->Close());
  auto a = b.Do("GET", "/setup");
  EXPECT_EQ(a.code, 500);
  EXPECT_TRUE(Has(a, "Internal error. Please try again."));
  EXPECT_FALSE(Has(a, "<form"));
  http::Values f = Good();
  // With a valid token the answer 500 below can be put down to the store; without one the post
  // could end at 403 and prove nothing about it.
  f.Set("csrf", token);
  a = b.Do("POST", "/setup", f.Encode());
  EXPECT_EQ(a.code, 500);
  EXPECT_FALSE(Has(a, "<form"));
  // A setup that failed must not report a change either.
  EXPECT_EQ(changed_.load(), 0);
}

// Here the settings can still be read, so the form is offered, but the administrator's record has
// no table to go to. This covers a failure in the middle of the save, unlike the closed store
// above.
TEST_F(SetupTest, AStoreErrorWhileSavingShowsTheFormAgain) {
  TW_REQUIRE_PROGRAM("sqlite3");
  auto b = NewBrowser();
  // The form is fetched before the table is renamed, so the post below carries a good token and
  // gets as far as saving.
  std::string token = Browser::CSRF(b.Do("GET", "/setup").body);
  // A second process changes the schema under the open store, so the next statement that uses the
  // admin table fails.
  auto r = testutil::RunProcess(
      {"sqlite3", dir_.Join("tarnwick.db"), "ALTER TABLE admin RENAME TO gone"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  http::Values f = Good();
  f.Set("csrf", token);
  auto a = b.Do("POST", "/setup", f.Encode());
  EXPECT_EQ(a.code, 500);
  EXPECT_TRUE(Has(a, "Internal error. Please try again."));
  EXPECT_TRUE(Has(a, "<pre dir=\"ltr\">"));
  EXPECT_TRUE(Has(a, "<form"));
  // The name must not stay behind without its password record: setup would then count as done, and
  // nobody could sign in.
  EXPECT_EQ(Setting("admin_user"), "");
}

class SettingsTest : public SiteTest {
 protected:
  // The base fixture must be ready before the account is made. The tests below sign in as "admin"
  // with "correct horse 1".
  void SetUp() override {
    SiteTest::SetUp();
    MakeAdmin();
  }
  // A valid site form with a domain and a port of its own. It has no acme_staging, just as a
  // browser sends nothing for an unticked box.
  static http::Values Site() {
    http::Values f;
    f.Set("lang", "en");
    f.Set("public_host", "print.example.com");
    f.Set("public_port", "8443");
    f.Set("acme_email", "ops@example.com");
    return f;
  }
};

TEST_F(SettingsTest, SavedSettingsAreShownAgain) {
  auto b = SignedIn();
  auto a = b.Post("/settings", Site(), "/settings");
  ASSERT_EQ(a.code, 303) << a.body;
  EXPECT_EQ(a.Location(), "/settings?saved=1#top");
  EXPECT_EQ(changed_.load(), 1);
  // The box missing from the form is stored as an explicit "0", so that it is not taken for a
  // setting that was never made and shown ticked, as setup shows it.
  EXPECT_EQ(Setting("acme_staging"), "0");
  // Both marks are in the address, yet one notice is shown: the saved one wins over the password
  // one.
  a = b.Do("GET", "/settings?saved=1&password=1");
  EXPECT_TRUE(Has(a, R"(<p class="notice" role="status">Saved.</p>)"));
  EXPECT_FALSE(Has(a, "Password changed."));
  EXPECT_TRUE(Has(a, R"(value="print.example.com")"));
  EXPECT_TRUE(Has(a, R"(value="8443")"));
  EXPECT_TRUE(Has(a, R"(value="ops@example.com")"));
  // The tag closes right after the value, which proves that no "checked" follows it.
  EXPECT_TRUE(Has(a, R"(name="acme_staging" value="1">)"));
}

TEST_F(SettingsTest, AnInvalidSaveShowsWhatWasPosted) {
  auto b = SignedIn();
  // Port 80 is refused here because Site() names a public domain; the last part of the test shows
  // the same port accepted without one.
  struct Case {
    std::string field, value, message;
  } cases[] = {
      {"public_port", "99999", "The port must be a number"},
      {"public_port", "8631", "own port"},
      {"public_port", "80", "the ACME challenge port"},
      {"public_host", "https://x.example", "The domain is not valid."},
      {"acme_email", "nobody", "Invalid e-mail address."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Built anew for each row, so the value of an earlier row cannot spoil the next.
    http::Values f = Site();
    f.Set(c.field, c.value);
    auto a = b.Post("/settings", f, "/settings");
    EXPECT_EQ(a.code, 400);
    EXPECT_TRUE(Has(a, c.message));
    // The field shows the posted text and not the stored one, so the owner can correct a typing
    // mistake instead of starting over.
    EXPECT_TRUE(Has(a, "value=\"" + c.value + "\""));
    ExpectErrorIn(a, "site", c.field);
    // The form posts to its own card, where the browser then stands.
    EXPECT_TRUE(Has(a, R"(<form method="post" action="/settings#site")"));
  }
  // Port 80 without a public domain is fine.
  http::Values f = Site();
  f.Set("public_host", "");
  f.Set("public_port", "80");
  EXPECT_EQ(b.Post("/settings", f, "/settings").code, 303);
  EXPECT_EQ(Setting("public_port"), "80");
}

TEST_F(SettingsTest, APasswordChangeEndsEveryOtherSession) {
  auto me = SignedIn();
  // A second browser on the same account with a session of its own, made under the same generation
  // as the first.
  auto other = SignedIn();
  http::Values f;
  f.Set("current", "correct horse 1");
  f.Set("password", "a brand new one");
  f.Set("password2", "a brand new one");
  auto a = me.Post("/settings/password", f, "/settings");
  ASSERT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/settings?password=1#top");
  // The browser that made the change must go on working without signing in again, although its old
  // session belonged to generation 1.
  a = me.Do("GET", "/settings?password=1");
  EXPECT_EQ(a.code, 200);
  EXPECT_TRUE(Has(a, "Password changed. All other sessions were signed out."));
  // This session was made under generation 1, and the change has raised it to 2, so its next
  // request ends at the sign-in page.
  EXPECT_EQ(other.Do("GET", "/settings").Location(), "/login");
  EXPECT_EQ(Setting("admin_gen"), "2");
  EXPECT_EQ(SignedIn("admin", "a brand new one").cookies.count("tw_session"), 1u);
}

TEST_F(SettingsTest, PasswordChangeFailures) {
  auto b = SignedIn();
  // Mistakes in the new password give 400 and are no guess at the old one; a wrong current
  // password gives 401 and counts as a failed attempt. The difference matters to the count that
  // follows.
  struct Case {
    std::string current, pw, pw2;
    int code;
    std::string message, field;
  } cases[] = {
      {"correct horse 1", "short", "short", 400, "Password too short", "password"},
      {"correct horse 1", "long enough 1", "long enough 2", 400, "The passwords do not match.",
       "password2"},
      {"wrong", "long enough 1", "long enough 1", 401, "The current password is wrong.", "current"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    http::Values f;
    f.Set("current", c.current);
    f.Set("password", c.pw);
    f.Set("password2", c.pw2);
    auto a = b.Post("/settings/password", f, "/settings");
    EXPECT_EQ(a.code, c.code);
    EXPECT_TRUE(Has(a, c.message));
    ExpectErrorIn(a, "password-form", c.field);
  }
  // Only the wrong current password counted: four more lock the account.
  for (int i = 0; i < 4; i++) {
    // With the 401 row above these make five failures, 1 + 4. The fifth is still answered with
    // 401; the lock shows on the request after it.
    http::Values f;
    f.Set("current", "wrong");
    f.Set("password", "long enough 1");
    f.Set("password2", "long enough 1");
    EXPECT_EQ(b.Post("/settings/password", f, "/settings").code, 401);
  }
  http::Values f;
  // The current password is right this time, so nothing but the lock can refuse the change.
  f.Set("current", "correct horse 1");
  f.Set("password", "long enough 1");
  f.Set("password2", "long enough 1");
  auto a = b.Post("/settings/password", f, "/settings");
  EXPECT_EQ(a.code, 429);
  EXPECT_TRUE(Has(a, "Too many failed attempts."));
  // The sign-in shares the lock: this browser's, known from its sign-in;
  // another browser's is not held by it.
  http::Values l;
  l.Set("username", "admin");
  l.Set("password", "correct horse 1");
  // Ends the session but leaves the tw_device cookie, by which the browser is still known. Its
  // sign-in therefore meets the lock that its own failures made.
  b.cookies.erase("tw_session");
  EXPECT_EQ(b.Post("/login", l, "/login").code, 429);
  auto other = NewBrowser();
  // A different address as well, because one of the lock keys is made from the client's address.
  other.remote = "192.168.1.77:1";
  EXPECT_EQ(other.Post("/login", l, "/login").code, 303);
}

// A guest on the network keeps the name locked; the owner's browser,
// known from its sign-in, changes the password all the same, and its own
// wrong current passwords count for it alone.
TEST_F(SettingsTest, TheOwnersKnownBrowserChangesThePasswordDuringAGuestsLock) {
  // Signing in is what makes this browser known. It must happen before the guest starts, since an
  // unknown browser would be held by the lock on the name.
  auto owner = SignedIn();
  auto guest = NewBrowser();
  guest.remote = "192.168.1.66:50000";
  http::Values l;
  l.Set("username", "admin");
  l.Set("password", "guess");
  // Enough wrong guesses to pass the limit. Their answers are ignored, as what counts is the lock
  // they leave, which the next line confirms with a 429.
  for (int i = 0; i < 6; i++) (void)guest.Post("/login", l, "/login");
  ASSERT_EQ(guest.Post("/login", l, "/login").code, 429);

  // The new password is sent twice alike, so the code that comes back depends on the current
  // password or on the lock and not on a mismatch.
  auto change = [&](Browser& b, const std::string& current, const std::string& pw) {
    http::Values f;
    f.Set("current", current);
    f.Set("password", pw);
    f.Set("password2", pw);
    return b.Post("/settings/password", f, "/settings").code;
  };
  // The answer is 401 and not 429, so the guest's lock does not reach this browser. The failure is
  // counted on the owner's side, where one is too few to stop the next call.
  EXPECT_EQ(change(owner, "wrong", "a brand new one"), 401);
  EXPECT_EQ(change(owner, "correct horse 1", "a brand new one"), 303);
  EXPECT_EQ(Setting("admin_gen"), "2");

  // A session in a browser without the cookie is held by the name's lock,
  // which the guest takes again under the new password.
  auto stranger = SignedIn("admin", "a brand new one");
  // The session stays valid, but the browser is now unknown and falls under the lock on the name.
  stranger.cookies.erase("tw_device");
  auto guest2 = NewBrowser();
  // Another address than the first guest's: the address key has no generation, so posts from the
  // old address could be refused before they count against the name.
  guest2.remote = "192.168.1.67:50000";
  for (int i = 0; i < 6; i++) (void)guest2.Post("/login", l, "/login");
  ASSERT_EQ(guest2.Post("/login", l, "/login").code, 429);
  // The current password is right, so the 429 comes from the lock alone. The owner's call below
  // succeeds under the same lock.
  EXPECT_EQ(change(stranger, "a brand new one", "another new one"), 429);
  EXPECT_EQ(change(owner, "a brand new one", "another new one"), 303);
}

TEST_F(SettingsTest, TheAccessModeAndTheReenrolmentBanner) {
  int relayCalls = 0;
  // Counts its calls, so that the end of the test can tell that the page really asked for the host
  // name. The hooks must be set before Build().
  deps_.RelayHost = [&] {
    relayCalls++;
    return std::string("abc.relay.example.net");
  };
  deps_.RelayInUse = [] { return true; };
  Build();
  auto b = SignedIn();
  auto a = b.Do("GET", "/settings");
  // No access mode has been stored yet, so direct access is the default.
  EXPECT_TRUE(Has(a, R"(<input type="radio" name="access_mode" value="direct" checked>)"));
  EXPECT_TRUE(Has(a, R"(<code dir="ltr">https://abc.relay.example.net</code>)"));
  EXPECT_TRUE(Has(a, R"(role="alert")"));
  // The alert found above is not the strip for enrolling again: that one needs a change of mode
  // first.
  EXPECT_FALSE(Has(a, "class=\"banner"));
  http::Values f;
  // The mode is compared with its case, so "RELAY" is an unknown value and not another spelling of
  // "relay".
  f.Set("access_mode", "RELAY");
  EXPECT_EQ(b.Post("/settings/access", f, "/settings").code, 400);
  // Relay access without its host name and token cannot start: refused on
  // the access card, nothing written, no restart.
  f.Set("access_mode", "relay");
  // The three incomplete forms: neither value, the host alone, the token alone. Nothing has been
  // stored before, so an empty token cannot stand for an older one.
  for (auto [host, token] : {std::pair{"", ""}, {"shop.relay.example.net", ""}, {"", "tok"}}) {
    SCOPED_TRACE(std::string(host) + "|" + token);
    f.Set("relay_host", host);
    f.Set("relay_token", token);
    a = b.Post("/settings/access", f, "/settings");
    EXPECT_EQ(a.code, 400);
    EXPECT_TRUE(Has(
        a,
        R"(<div class="error" role="alert" id="access-error"><p>Access through the relay needs both)"));
    // Testing *host asks whether the host has a first character. If it has, the token is what is
    // missing and its field is marked; if not, the host field is.
    EXPECT_TRUE(Has(
        a,
        *host
            ? R"(value="" aria-invalid="true" aria-describedby="access-error relay_hint relay_token_state")"
            : R"(aria-invalid="true" aria-describedby="access-error relay_hint")"))
        << a.body;
    // The refused choice stays selected on the page although the stored mode is still empty, as
    // the checks below show.
    EXPECT_TRUE(Has(a, R"(<input type="radio" name="access_mode" value="relay" checked>)"));
    EXPECT_FALSE(Has(a, "Saved."));
    EXPECT_EQ(Setting("access_mode"), "");
    EXPECT_EQ(Setting("relay_host"), "");
    EXPECT_EQ(changed_.load(), 0);
  }
  f.Set("relay_host", "shop.relay.example.net");
  f.Set("relay_token", "tok");
  a = b.Post("/settings/access", f, "/settings");
  EXPECT_EQ(a.Location(), "/settings?saved=1#top");
  EXPECT_EQ(Setting("access_mode"), "relay");
  // Phones enrolled under the earlier mode must enroll again, so the change of mode leaves this
  // mark for the banner.
  EXPECT_EQ(Setting("access_mode_changed"), "1");
  EXPECT_EQ(changed_.load(), 1);
  // The same mode again writes and calls nothing.
  ASSERT_TRUE(st_->SetSetting("access_mode_changed", "x"));
  f.Set("relay_token", "");  // the stored token stands
  EXPECT_EQ(b.Post("/settings/access", f, "/settings").Location(), "/settings?saved=1#top");
  EXPECT_EQ(Setting("access_mode_changed"), "x");
  EXPECT_EQ(changed_.load(), 1);
  // Puts the real mark back, because the banner checked next depends on it.
  ASSERT_TRUE(st_->SetSetting("access_mode_changed", "1"));
  a = b.Do("GET", "/settings");
  EXPECT_TRUE(Has(a, "phones enrolled before must be enrolled again"));
  EXPECT_TRUE(Has(a, R"(<form method="post" action="/settings/reenrol-ok">)"));
  // Confirming the banner takes no form fields. It clears the mark, so the strip is gone from the
  // next page.
  a = b.Post("/settings/reenrol-ok", {}, "/settings");
  EXPECT_EQ(a.Location(), "/settings");
  EXPECT_FALSE(Has(b.Do("GET", "/settings"), "class=\"banner"));
  EXPECT_GT(relayCalls, 0);
}

TEST_F(SettingsTest, TheRelayHostAndTokenAreKeptAndTheTokenIsNeverShown) {
  // The hook holds this string by reference, so a value given to it later shows on the next page
  // without another Build().
  std::string wrong;
  deps_.RelayWrongName = [&] { return wrong; };
  Build();
  auto b = SignedIn();
  auto a = b.Do("GET", "/settings");
  EXPECT_TRUE(Has(a, "No token is set."));
  EXPECT_TRUE(Has(a, R"(type="password" id="relay_token" name="relay_token")"));
  http::Values f;
  f.Set("access_mode", "relay");
  // The host is trimmed and put in lower case before it is stored, while the token must keep its
  // case, since another case would be another token.
  f.Set("relay_host", "  Shop.Relay.Example.NET ");
  f.Set("relay_token", "s3cret-Token_value");
  {
    // Captures just the save in this block. The log may say that the token changed, once, but no
    // record may contain any of its text.
    testutil::LogCapture logs;
    EXPECT_EQ(b.Post("/settings/access", f, "/settings").Location(), "/settings?saved=1#top");
    for (const auto& rec : logs->Records())
      EXPECT_EQ(rec.Line().find("s3cret"), std::string::npos) << rec.Line();
    EXPECT_EQ(logs->With("admin: relay access token changed").size(), 1u);
  }
  EXPECT_EQ(Setting("relay_host"), "shop.relay.example.net");
  EXPECT_EQ(Setting("relay_token"), "s3cret-Token_value");
  EXPECT_EQ(changed_.load(), 1);
  a = b.Do("GET", "/settings");
  EXPECT_TRUE(Has(a, "A token is set."));
  EXPECT_TRUE(Has(a, R"(value="shop.relay.example.net")"));
  EXPECT_FALSE(Has(a, "s3cret")) << "the stored token is shown";
  // An empty token field keeps the token; a new host alone restarts.
  f.Set("relay_token", "");
  f.Set("relay_host", "other.relay.example.net");
  EXPECT_EQ(b.Post("/settings/access", f, "/settings").Location(), "/settings?saved=1#top");
  EXPECT_EQ(Setting("relay_token"), "s3cret-Token_value");
  // A changed host is enough for a restart, so the counter goes from 1 to 2 although the token
  // stayed as it was.
  EXPECT_EQ(changed_.load(), 2);
  // Nothing new: no restart.
  EXPECT_EQ(b.Post("/settings/access", f, "/settings").Location(), "/settings?saved=1#top");
  EXPECT_EQ(changed_.load(), 2);
  // The hosts are wrong by a scheme, a port, a leading hyphen and an empty label; the tokens by a
  // space and a line break.
  struct Bad {
    const char* host;
    const char* token;
  };
  // In the host rows the empty token stands for the stored one, so the host alone is at fault
  // there.
  for (Bad c : {Bad{"https://x.example", ""}, Bad{"x.example:443", ""}, Bad{"-x.example", ""},
                Bad{"x..example", ""}, Bad{"", "two words"}, Bad{"", "line\nbreak"}}) {
    SCOPED_TRACE(std::string(c.host) + "|" + c.token);
    http::Values g;
    g.Set("access_mode", "relay");
    g.Set("relay_host", c.host);
    g.Set("relay_token", c.token);
    auto r = b.Post("/settings/access", g, "/settings");
    EXPECT_EQ(r.code, 400);
    // A refused token must not come back in the page either.
    EXPECT_FALSE(Has(r, "line\nbreak"));
  }
  // Six refused saves later both values are those of the last good one, so a refusal writes
  // neither half.
  EXPECT_EQ(Setting("relay_host"), "other.relay.example.net");
  EXPECT_EQ(Setting("relay_token"), "s3cret-Token_value");
  // From here on the hook reports another name than the stored one; the page must show both, so
  // that the owner can compare them.
  wrong = "taken.relay.example.net";
  a = b.Do("GET", "/settings");
  EXPECT_TRUE(Has(a, "The relay assigned a different name"));
  EXPECT_TRUE(Has(a, R"(<dd dir="ltr">taken.relay.example.net</dd>)"));
  EXPECT_TRUE(Has(a, R"(<dd dir="ltr">other.relay.example.net</dd>)"));
}

TEST_F(SettingsTest, TheCertificateCard) {
  auto b = SignedIn();
  EXPECT_TRUE(Has(b.Do("GET", "/settings"), "self-signed certificate"));
  deps_.TLS = [] {
    // The error text contains characters with a meaning in HTML, to show that it is escaped. The
    // time of the next attempt is left out, so no line about it may appear.
    return CertInfo{base::Time{}, "self-signed", base::NewError("acme: <refused> & co")};
  };
  Build();
  b = SignedIn();
  auto a = b.Do("GET", "/settings");
  EXPECT_TRUE(Has(a, R"(class="muted")"));
  EXPECT_TRUE(Has(a, "<pre dir=\"ltr\" class=\"tech\">acme: &lt;refused&gt; &amp; co</pre>"));
  EXPECT_FALSE(Has(a, "Next attempt:"));
  // With the time of the next attempt after the error.
  const base::Time next = base::Now() + std::chrono::hours(3);
  deps_.TLS = [next] {
    return CertInfo{base::Time{}, "self-signed", base::NewError("acme: refused"), next};
  };
  Build();
  b = SignedIn();
  a = b.Do("GET", "/settings");
  // The attribute carries the time in the RFC 3339 form for programs, the text carries it as the
  // pages show times to people.
  EXPECT_TRUE(Has(a, "<p>Next attempt: <time class=\"when\" dir=\"ltr\" datetime=\"" +
                         base::FormatRFC3339(next) + "\">" + fmtTime(next) + "</time></p>"))
      << a.body;
  deps_.TLS = [] {
    // 24 * 365 * 60 hours are 21900 days, a fixed expiry that is not the zero time. With no error
    // the card shows the validity in place of a failure.
    return CertInfo{base::Time(std::chrono::hours(24 * 365 * 60)), "Let's Encrypt R11", {}};
  };
  Build();
  b = SignedIn();
  a = b.Do("GET", "/settings");
  // A real issuer's name is shown as it is, escaped and marked left-to-right; the translated word
  // further down has no such mark.
  EXPECT_TRUE(Has(a, "<dd dir=\"ltr\">Let&#39;s Encrypt R11</dd>")) << a.body;
  EXPECT_TRUE(Has(a, "Valid until"));
  // The issuer "self-signed" is the system's word: shown in the page's language.
  deps_.TLS = [] {
    return CertInfo{base::Time(std::chrono::hours(24 * 365 * 60)), "self-signed", {}};
  };
  Build();
  ASSERT_TRUE(st_->SetSetting("lang", "ar"));
  b = SignedIn();
  a = b.Do("GET", "/settings");
  EXPECT_TRUE(Has(a, "<dd>موقّعة ذاتيًا</dd>")) << a.body;
}

// The certificate card's failure in the owner's words first, its text
// below: the network's failures on the way to the authority, the
// authority's own refusal, and its failed check of this server (whose
// report quotes the network's words of the authority's own attempt).
TEST_F(SettingsTest, TheCertificateCardSaysWhatTheFailureMeans) {
  // The authorization row ends in "connection refused" like the second row but needs another
  // sentence: there the authority could not reach this server. A search for those words alone
  // would choose wrongly.
  struct Case {
    std::string err, words;  // words: "" when the text alone is shown
  } cases[] = {
      {"tlsmgr: acme: directory: Get \"https://acme-v02.api.letsencrypt.org/directory\": dial "
       "tcp: lookup acme-v02.api.letsencrypt.org: no such host",
       "The certificate authority&#39;s name <bdi>acme-v02.api.letsencrypt.org</bdi> could not "
       "be looked up"},
      {"tlsmgr: acme: directory: dial tcp 127.0.0.1:14000: connect: connection refused",
       "The connection to the certificate authority was refused."},
      {"tlsmgr: acme: directory: dial tcp 172.65.32.248:443: i/o timeout",
       "The certificate authority did not answer."},
      {"tlsmgr: acme: newOrder: 400 urn:ietf:params:acme:error:rejectedIdentifier: Cannot issue "
       "for \"print.example\"",
       "The certificate authority refused to issue the certificate; its reason is below."},
      {"tlsmgr: acme: authorization for print.example.com is invalid: "
       "urn:ietf:params:acme:error:connection: 203.0.113.5: Fetching "
       "http://print.example.com/.well-known/acme-challenge/x: connection refused",
       "The certificate authority could not check that the public domain is this server&#39;s."},
      {"tlsmgr: acme: newOrder: 500 (no problem document)", ""},
      {"tlsmgr: acme: the issued certificate does not name \"print.example.com\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    deps_.TLS = [err = c.err] { return CertInfo{base::Time{}, "self-signed", base::NewError(err)}; };
    Build();
    // The inner loop leaves the language at Arabic, so every round has to put English back before
    // it looks for English words.
    ASSERT_TRUE(st_->SetSetting("lang", "en"));
    auto b = SignedIn();
    auto a = b.Do("GET", "/settings");
    const std::string label = "<p>The last attempt to get a certificate failed:";
    // Without a sentence the paragraph ends right after the colon, which proves that none was made
    // up; with one it follows after a space.
    EXPECT_TRUE(Has(a, label + (c.words.empty() ? "</p>" : " " + c.words))) << a.body;
    std::string tech;
    // The messages contain quotes, so the expected text goes through the escaping of the html
    // package before it is compared.
    html::detail::AppendEscaped(tech, c.err);
    EXPECT_TRUE(Has(a, "<pre dir=\"ltr\" class=\"tech\">" + tech + "</pre>")) << a.body;
    // The other languages have words of their own.
    for (std::string lang : {"tr", "ar"}) {
      ASSERT_TRUE(st_->SetSetting("lang", lang));
      auto other = b.Do("GET", "/settings");
      // An empty text is found in any page, so the check would fail for the rows that have no
      // sentence.
      if (!c.words.empty()) {
        // The first 30 characters are enough to spot a sentence left in English. In the first row
        // they end right behind the escaped apostrophe: 25 characters and 5 for the entity.
        EXPECT_FALSE(Has(other, c.words.substr(0, 30))) << lang << other.body;
      }
    }
  }
}

TEST_F(SettingsTest, TheFontLicenceNamesAreJoinedInThePagesLanguage) {
  // English and Turkish join the names with the same comma, Arabic with its own; a fixed separator
  // would fail the last row.
  for (auto [lang, joined] : {std::pair{"en", "Scheherazade New</a>, <a "},
                              {"tr", "Scheherazade New</a>, <a "},
                              {"ar", "Scheherazade New</a>، <a "}}) {
    SCOPED_TRACE(lang);
    ASSERT_TRUE(st_->SetSetting("lang", lang));
    auto b = SignedIn();
    auto a = b.Do("GET", "/settings");
    // On failure prints just the 400 characters around the licence link in place of the whole
    // page.
    EXPECT_TRUE(Has(a, joined)) << a.body.substr(a.body.find("OFL.txt") - 200, 400);
  }
}

TEST_F(SettingsTest, AStoreErrorOnASignedInPageShowsTheErrorPage) {
  TW_REQUIRE_PROGRAM("sqlite3");
  auto b = SignedIn();
  // Fetched before the table is gone, so that the post fails at reading the administrator and not
  // at its token.
  std::string token = Browser::CSRF(b.Do("GET", "/settings").body);
  auto r = testutil::RunProcess(
      {"sqlite3", dir_.Join("tarnwick.db"), "ALTER TABLE admin RENAME TO gone"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // Written out by hand with the token already in hand; a plus sign stands for a space in a form
  // body. The new password is valid, so the store is reached.
  auto a = b.Do("POST", "/settings/password",
                "csrf=" + token + "&current=x&password=long+enough+1&password2=long+enough+1");
  EXPECT_EQ(a.code, 500);
  EXPECT_TRUE(Has(a, "Internal error. Please try again."));
  // The error keeps the frame of a signed-in page, with a way back and the menu entry marked, so
  // the owner is not stranded on a bare message.
  EXPECT_TRUE(Has(a, R"(<a class="button secondary" href="/settings">)"));
  EXPECT_TRUE(Has(a, R"(<a href="/settings" class="on" aria-current="page">)"));
}

// While the public side does not serve, every signed-in page leads with it
// and the port field says so; it goes as soon as the side serves again. A
// save of the access card as it is then tries the public side again.
TEST_F(SettingsTest, APublicSideThatDoesNotServeIsShownUntilItServes) {
  // Guards the state, which the hook reads while pages are made and the test rewrites later on.
  std::mutex mu;
  PublicSide state{false, 443, "listen tcp :443: bind: address already in use <x>"};
  // Returns a copy made under the lock. As it reads the state at every call, a later change needs
  // no new Build().
  deps_.Public = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return state;
  };
  Build();
  // Calls up the banner about the access mode as well, so that there is a second strip to compare
  // the order with.
  ASSERT_TRUE(st_->SetSetting("access_mode_changed", "1"));
  auto b = SignedIn();
  const std::string banner =
      R"(<div class="banner danger" role="alert"><span class="banner-text">The public side is )"
      R"(not running: phones can neither enroll nor print. Port 443 could not be opened. )"
      R"(Choose another public port in the settings, or stop the program that holds that )"
      R"(port.<code class="tech" dir="ltr">listen tcp :443: bind: address already in use )"
      R"(&lt;x&gt;</code></span><a )"
      R"(href="/settings#site">Change the port</a></div>)";
  for (const char* page :
       {"/printers", "/devices", "/devices/new", "/jobs", "/odoo", "/settings"}) {
    SCOPED_TRACE(page);
    auto a = b.Do("GET", page);
    ASSERT_EQ(a.code, 200);
    auto at = a.body.find(banner);
    ASSERT_NE(at, std::string::npos) << a.body;
    // Before every other strip.
    EXPECT_EQ(a.body.find("class=\"banner"), at + 5);
    EXPECT_GT(a.body.find("The access mode changed"), at);
  }
  auto a = b.Do("GET", "/settings");
  // The port field points to the message below it, so a screen reader reads the reason together
  // with the field.
  EXPECT_TRUE(Has(a, R"(dir="ltr" aria-describedby="public_port_down">)")) << a.body;
  EXPECT_TRUE(Has(a, R"(<div class="error" id="public_port_down"><p>The public side is not )"
                     R"(running: port 443 could not be opened.</p><pre dir="ltr">listen tcp :443: )"
                     R"(bind: address already in use &lt;x&gt;</pre></div>)"));
  // Arabic and Turkish in their words, the port isolated and the error on a
  // left-to-right line of its own under the sentence.
  ASSERT_TRUE(st_->SetSetting("lang", "ar"));
  // The check uses another page than the settings, since the strip is part of every signed-in page
  // listed above.
  a = b.Do("GET", "/jobs");
  EXPECT_TRUE(Has(a, R"(تعذّر فتح المنفذ <bdi dir="ltr">443</bdi>. )")) << a.body;
  EXPECT_TRUE(Has(a, R"(المنفذ.<code class="tech" dir="ltr">listen tcp :443: bind: address )"
                     R"(already in use &lt;x&gt;</code></span>)"))
      << a.body;
  ASSERT_TRUE(st_->SetSetting("lang", "tr"));
  EXPECT_TRUE(Has(b.Do("GET", "/odoo"), "443 numaralı bağlantı noktası açılamadı"));
  ASSERT_TRUE(st_->SetSetting("lang", "en"));

  // The access card saved as it is: another try of the public side.
  http::Values f;
  // The same mode as before, so there is nothing new to store. What makes this save count is that
  // the public side is down.
  f.Set("access_mode", "direct");
  // Taken just before the post, so the checks depend on the difference and not on how often the
  // counter moved earlier.
  int before = changed_.load();
  EXPECT_EQ(b.Post("/settings/access", f, "/settings").code, 303);
  EXPECT_EQ(changed_.load(), before + 1);

  {
    std::lock_guard<std::mutex> lock(mu);
    // The default value describes a public side that serves. The banner and the field's message
    // must both go with the next page.
    state = PublicSide{};
  }
  for (const char* page : {"/printers", "/settings"}) {
    SCOPED_TRACE(page);
    a = b.Do("GET", page);
    EXPECT_FALSE(Has(a, "banner danger"));
    EXPECT_FALSE(Has(a, "public_port_down"));
  }
  // Serving, a save that changes nothing restarts nothing.
  EXPECT_EQ(b.Post("/settings/access", f, "/settings").code, 303);
  // The same post that counted as another try while the side was down now leaves the counter
  // alone.
  EXPECT_EQ(changed_.load(), before + 1);
}

}  // namespace
}  // namespace tarnwick::web::admin
