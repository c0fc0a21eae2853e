/*
 * Drives the admin site's request handler to pin down sign-in and sign-out: the cookies, the form
 * token, the lock after failed passwords, the session's lifetime and the device cookie. A test
 * normally creates the administrator, loads /login for the tw_pre cookie and its token, posts the
 * form and reads the status: 303 is a sign-in, 401 a wrong name or password, 403 a refused token,
 * 429 a lock. Failure counts live in the site, not in a browser object, so attempts by one browser
 * affect the next and their order matters. Time passes only through Advance, so waits of hours are
 * immediate.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/base/text.h"
#include "internal/web/admin/server.h"
#include "internal/web/admin/test_site.h"

namespace tarnwick::web::admin {
namespace {

using testutil::LogCapture;

class SignInTest : public SiteTest {
 protected:
  // Sets no csrf field, yet these posts succeed, so Post has to supply the token. Tests about the
  // token or the raw cookies build the body by hand and send it with Do instead.
  Answer Login(Browser& b, const std::string& user, const std::string& pw) {
    http::Values f;
    f.Set("username", user);
    f.Set("password", pw);
    return b.Post("/login", f, "/login");
  }
  // The password that signs in after MakeAdmin. Bodies written by hand spell it correct+horse+1,
  // since a plus is a space in form encoding.
  static constexpr const char* kPW = "correct horse 1";
};

// Gives the whole header value, attributes included, of the first cookie with that name. The "="
// keeps a longer name with the same start from matching. An empty result means that the answer set
// no such cookie, which some tests expect.
std::string SetCookieOf(const Answer& a, std::string_view name) {
  for (const auto& v : a.header.Values("Set-Cookie"))
    if (v.starts_with(std::string(name) + "=")) return v;
  return "";
}

TEST_F(SignInTest, TheCookiesCarryTheirAttributes) {
  MakeAdmin();
  auto b = NewBrowser();
  auto form = b.Do("GET", "/login");
  std::string pre = SetCookieOf(form, "tw_pre");
  // regex_match has to cover the whole value, so an extra attribute or another order fails as well
  // as a missing one.
  EXPECT_TRUE(std::regex_match(
      pre, std::regex("tw_pre=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Strict")))
      << pre;
  http::Values f;
  f.Set("username", "admin");
  f.Set("password", kPW);
  f.Set("csrf", Browser::CSRF(form.body));
  auto a = b.Do("POST", "/login", f.Encode());
  ASSERT_EQ(a.code, 303);
  std::string sc = SetCookieOf(a, "tw_session");
  // Max-Age=43200 is 12 * 3600 seconds, the same twelve hours after which the server ends the
  // session in ASessionEndsAfterTwelveHours.
  EXPECT_TRUE(std::regex_match(
      sc,
      std::regex("tw_session=[A-Za-z0-9_-]{43}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict")))
      << sc;
  EXPECT_EQ(sc.find("Secure"), std::string::npos);
  // Sign-out deletes it at once.
  std::string token = Browser::CSRF(b.Do("GET", "/settings").body);
  a = b.Do("POST", "/logout", "csrf=" + token);
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/login");
  EXPECT_EQ(SetCookieOf(a, "tw_session"),
            "tw_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(b.Do("GET", "/settings").Location(), "/login");
}

TEST_F(SignInTest, ThePreSessionTokenIsKeptOnlyWhenLongEnough) {
  MakeAdmin();
  auto b = NewBrowser();
  // 31 characters are too few, so the site replaces the value; 43 are kept below. The test fixes
  // these two lengths only, not the exact limit between them.
  b.cookies["tw_pre"] = std::string(31, 'a');
  auto a = b.Do("GET", "/login");
  EXPECT_NE(SetCookieOf(a, "tw_pre"), "");
  EXPECT_NE(b.cookies["tw_pre"], std::string(31, 'a'));
  b.cookies["tw_pre"] = std::string(43, 'b');
  a = b.Do("GET", "/login");
  EXPECT_EQ(SetCookieOf(a, "tw_pre"), "");
  // The form's token is the cookie's own value. A hand-made post therefore needs the cookie and
  // the csrf field from the same page load.
  EXPECT_EQ(Browser::CSRF(a.body), std::string(43, 'b'));
}

TEST_F(SignInTest, ASignInPostNeedsThePreSessionCookieAndToken) {
  MakeAdmin();
  auto b = NewBrowser();
  std::string token = Browser::CSRF(b.Do("GET", "/login").body);
  std::string body = "username=admin&password=correct+horse+1&csrf=" + token;
  // Cookie and token are both right here; the Origin "null" alone gets the post refused.
  EXPECT_EQ(b.Do("POST", "/login", body, {{"Origin", "null"}}).code, 403);
  EXPECT_EQ(b.Do("POST", "/login", "username=admin&password=correct+horse+1&csrf=x").code, 403);
  auto other = NewBrowser();
  EXPECT_EQ(other.Do("POST", "/login", body).code, 403);  // no tw_pre cookie
  // The same body that was refused above now signs in, so a refused post does not use up the
  // token.
  auto a = b.Do("POST", "/login", body);                  // neither Origin nor Referer
  EXPECT_EQ(a.code, 303);
}

TEST_F(SignInTest, WrongPasswordsLockTheNameAndTheClientForFiveMinutes) {
  MakeAdmin();
  auto b = NewBrowser();
  for (int i = 0; i < 5; i++) {
    auto a = Login(b, "admin", "wrong");
    EXPECT_EQ(a.code, 401);
    EXPECT_NE(a.body.find("Wrong user name or password."), std::string::npos);
    EXPECT_NE(a.body.find(R"(value="admin")"), std::string::npos);
    // In the form's card, on the empty password field, which has the focus:
    // the kept user name needs no typing.
    ExpectErrorIn(a, "login", "password");
    // The focus follows the work left to do: the password after a failure, the user name on a
    // fresh form.
    EXPECT_NE(TagOf(a, "password").find("autofocus"), std::string::npos) << TagOf(a, "password");
    EXPECT_EQ(TagOf(a, "username").find("autofocus"), std::string::npos);
  }
  // A fresh form starts at the user name.
  auto fresh = b.Do("GET", "/login");
  EXPECT_NE(TagOf(fresh, "username").find("autofocus"), std::string::npos);
  EXPECT_EQ(TagOf(fresh, "password").find("autofocus"), std::string::npos);
  // Starts after the five failures, so it sees only the 41 locked attempts: the one with the right
  // password and the 40 wrong ones. Together they may write a single record.
  LogCapture logs;
  auto a = Login(b, "admin", kPW);
  // The right password is refused too. A lock that let it through would tell a guesser when the
  // guess was correct.
  EXPECT_EQ(a.code, 429);
  EXPECT_NE(a.body.find("Too many failed attempts. Wait 5 minutes and try again."),
            std::string::npos);
  // The empty field name says that the error belongs to the form as a whole; no single field is at
  // fault.
  ExpectErrorIn(a, "login", "");
  // A guest who goes on while locked writes one line, not one an attempt.
  for (int i = 0; i < 40; i++) EXPECT_EQ(Login(b, "admin", "wrong").code, 429);
  ASSERT_EQ(logs->Records().size(), 1u);
  EXPECT_EQ(logs->Records().at(0).msg, "admin: login while locked");
  // The client key is locked too, whatever the name.
  auto b2 = NewBrowser();
  // A name that has never failed is refused, so this 429 can come only from the client key, which
  // b2 shares with b.
  EXPECT_EQ(Login(b2, "someone", "x").code, 429);
  Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(Login(b, "admin", kPW).code, 303);
}

TEST_F(SignInTest, TheCountStartsAgainAfterFiveQuietMinutes) {
  MakeAdmin();
  auto b = NewBrowser();
  // Four failures are one short of the limit, so nothing is locked yet.
  for (int i = 0; i < 4; i++) EXPECT_EQ(Login(b, "admin", "wrong").code, 401);
  Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  // Were the four old failures still counted, this would be the fifth and the right password on
  // the next line would get 429.
  EXPECT_EQ(Login(b, "admin", "wrong").code, 401);
  EXPECT_EQ(Login(b, "admin", kPW).code, 303);
}

TEST_F(SignInTest, TheNameKeyIsLowerCasedButTheAccountIsNot) {
  MakeAdmin();
  // The limit is five, so the lock on "admin" below needs all five spellings to count on one key.
  // That includes "admin " with its trailing space: the key is trimmed as well as lower-cased.
  const char* names[] = {"Admin", "ADMIN", "admin ", "aDmin", "ADMIN"};
  int i = 0;
  for (const char* n : names) {
    auto b = NewBrowser();
    // Gives each attempt an address of its own, .30 to .34, so that no client key collects more
    // than one failure.
    b.remote = "192.168.1." + std::to_string(30 + i++) + ":1";
    EXPECT_EQ(Login(b, n, "wrong").code, 401) << n;
  }
  auto b = NewBrowser();
  // An address without failures, which leaves the name key as the only cause of the 429.
  b.remote = "192.168.1.99:1";
  EXPECT_EQ(Login(b, "admin", kPW).code, 429);
  Advance(std::chrono::minutes(6));
  EXPECT_EQ(Login(b, "Admin", kPW).code, 401);  // another name never signs in
  EXPECT_EQ(Login(b, "admin", kPW).code, 303);
}

TEST_F(SignInTest, ASuccessForgetsTheFailures) {
  MakeAdmin();
  auto b = NewBrowser();
  for (int i = 0; i < 4; i++) EXPECT_EQ(Login(b, "admin", "wrong").code, 401);
  EXPECT_EQ(Login(b, "admin", kPW).code, 303);
  // Without the reset, the first of these would be the fifth failure and the second would already
  // get 429.
  for (int i = 0; i < 4; i++) EXPECT_EQ(Login(b, "admin", "wrong").code, 401);
  EXPECT_EQ(Login(b, "admin", kPW).code, 303);
}

// Fifty guesses at once from one client: only the lockout's five reach the
// password check, however they interleave with the hashing admission.
TEST_F(SignInTest, ParallelWrongPasswordsStopAtTheLimit) {
  MakeAdmin();
  auto b = NewBrowser();
  std::string token = Browser::CSRF(b.Do("GET", "/login").body);
  // The threads share only these two strings and read them without changing them. The requests are
  // built by hand because a Browser keeps its cookies in a map that is not for concurrent use.
  std::string cookie = "tw_pre=" + b.cookies["tw_pre"];
  std::atomic<int> unauthorized{0}, locked{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; i++) {
    threads.emplace_back([&, i] {
      auto r = http::NewTestRequest(
          "POST", "/login", "username=admin&password=wrong" + std::to_string(i) + "&csrf=" + token);
      r.remoteAddr = "192.168.1.20:" + std::to_string(41000 + i);
      r.host = "192.168.1.5:8631";
      r.header.Set("Content-Type", "application/x-www-form-urlencoded");
      r.header.Set("Cookie", cookie);
      http::ResponseRecorder w;
      // Calls the handler directly from 50 threads, so the attempts really overlap inside the
      // site.
      h_(w, r);
      if (w.Code() == 401)
        unauthorized++;
      else if (w.Code() == 429)
        locked++;
      else
        other++;
    });
  }
  // The threads hold references to locals of this test, so all must be joined before the counts
  // are read and before the test can return.
  for (auto& t : threads) t.join();
  EXPECT_EQ(unauthorized.load(), 5);
  // 50 attempts less the 5 that were checked. A count taken only after the hashing would let more
  // than five through while the first were still being hashed.
  EXPECT_EQ(locked.load(), 45);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(Login(b, "admin", kPW).code, 429);
}

// The hashing admission queues only password work: while sign-ins wait for
// it, the health answer and the other pages are served at once.
TEST_F(SignInTest, HashingNeverHoldsUpOtherPages) {
  MakeAdmin();
  // Signs in before the threads start, so that its own password check does not wait in the queue
  // under test.
  auto signedIn = SignedIn();
  auto b = NewBrowser();
  std::string token = Browser::CSRF(b.Do("GET", "/login").body);
  std::string cookie = "tw_pre=" + b.cookies["tw_pre"];
  constexpr int kSignIns = 8;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSignIns; i++) {
    threads.emplace_back([&, i] {
      // Other names from other clients: no lockout gets in the way.
      auto r = http::NewTestRequest(
          "POST", "/login", "username=user" + std::to_string(i) + "&password=x&csrf=" + token);
      // Eight names from eight addresses, .10 to .17: each key sees one failure, far from the
      // limit.
      r.remoteAddr = "192.168.2." + std::to_string(10 + i) + ":1";
      r.host = "192.168.1.5:8631";
      r.header.Set("Content-Type", "application/x-www-form-urlencoded");
      r.header.Set("Cookie", cookie);
      http::ResponseRecorder w;
      h_(w, r);
      finished++;
    });
  }
  // Once the first has finished, the others are queued behind two runs at a
  // time for several more rounds.
  while (finished.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Only for the failure message; the check below reads the counter afresh.
  int before = finished.load();
  EXPECT_EQ(b.Do("GET", "/healthz").code, 200);
  EXPECT_EQ(b.Do("GET", "/login").code, 200);
  EXPECT_EQ(signedIn.Do("GET", "/settings").code, 200);
  EXPECT_EQ(b.Do("GET", "/static/style.css").code, 200);
  // Some sign-in must still be unfinished after four pages were served. Eight sign-ins at two a
  // time make about four rounds, so roughly three remain when the first is done. With fewer
  // sign-ins the pages could lose the race without having waited.
  EXPECT_LT(finished.load(), kSignIns)
      << "the pages waited for the hashing (" << before << " done before)";
  for (auto& t : threads) t.join();
}

TEST_F(SignInTest, AnUnknownNameIsAFailureLikeAWrongPassword) {
  MakeAdmin();
  // A row of another name is no account.
  auto h = HashPassword("other password");
  ASSERT_TRUE(h);
  // The hash is valid and the password below matches it, so only the name can be the reason for
  // the refusal.
  ASSERT_TRUE(st_->SetAdmin("old", *h));
  auto b = NewBrowser();
  // With the attempt after the loop, "nobody" fails three times and "old" twice. Neither name
  // reaches five, but the client does.
  for (const char* n : {"nobody", "old", "nobody", "old"}) {
    auto a = Login(b, n, n == std::string("old") ? "other password" : "x");
    EXPECT_EQ(a.code, 401) << n;
    EXPECT_NE(a.body.find("Wrong user name or password."), std::string::npos);
  }
  EXPECT_EQ(Login(b, "nobody", "x").code, 401);
  EXPECT_EQ(Login(b, "admin", kPW).code, 429);  // the client key is locked
}

TEST_F(SignInTest, AMalformedStoredHashNeverMatchesAndIsNotReported) {
  auto good = HashPassword(kPW);
  ASSERT_TRUE(good);
  // The hash begins with "$", so part 0 is empty, 1 is the algorithm, 2 the version, 3 the
  // parameters and 5 the last field.
  std::vector<std::string> parts = base::Split(*good, "$");
  // Rebuilds the good hash with one part replaced. The empty part 0 brings back the leading "$"
  // when the parts are joined.
  auto with = [&](size_t i, std::string v) {
    auto p = parts;
    p[i] = std::move(v);
    std::string out;
    for (size_t k = 0; k < p.size(); k++) out += (k ? "$" : "") + p[k];
    return out;
  };
  std::vector<std::string> bad = {with(3, "m=65536,t=11,p=4"),
                                  with(3, "m=0,t=1,p=4"),
                                  with(3, "m=65536,t=1,p=0"),
                                  with(2, "v=16"),
                                  with(1, "argon2i"),
                                  with(5, "!!!"),
                                  with(5, ""),
                                  "$argon2id$v=19$m=65536,t=1,p=4$abc",
                                  *good + "$x",
                                  "",
                                  "plain text"};
  // Each case costs one failure for the same name and address. Without the Build at the end of the
  // loop, the sixth would get 429 and say nothing about its hash.
  for (const auto& h : bad) {
    SCOPED_TRACE(h);
    ASSERT_TRUE(st_->SetAdmin("admin", h));
    // The row alone makes no account: this setting names the administrator, and MakeAdmin is not
    // called here.
    ASSERT_TRUE(st_->SetSetting("admin_user", "admin"));
    LogCapture logs;
    auto b = NewBrowser();
    b.remote = "10.9.9.9:1";
    EXPECT_EQ(Login(b, "admin", kPW).code, 401);
    for (const auto& r : logs->Records()) EXPECT_NE(r.level, base::log::Level::kError) << r.msg;
    Build();  // a fresh lockout for the next case
  }
}

TEST_F(SignInTest, AStoreErrorOnSignInIsAnInternalErrorAndNotCounted) {
  TW_REQUIRE_PROGRAM("sqlite3");
  MakeAdmin();
  // An ASSERT inside a lambda leaves only the lambda, so a failed statement is recorded but the
  // test goes on.
  auto sql = [&](const std::string& stmt) {
    auto r = testutil::RunProcess({"sqlite3", dir_.Join("tarnwick.db"), stmt});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  };
  // Renaming the table makes each read of it fail while its row is kept for the sign-in at the
  // end.
  sql("ALTER TABLE admin RENAME TO admin_away");
  auto b = NewBrowser();
  // Six rounds, one more than the limit: if store errors counted as failures, the last would get
  // 429 instead of 500.
  for (int i = 0; i < 6; i++) {
    LogCapture logs;
    auto a = Login(b, "admin", "wrong");
    EXPECT_EQ(a.code, 500);
    EXPECT_NE(a.body.find("Internal error. Please try again."), std::string::npos);
    EXPECT_NE(a.body.find("<form"), std::string::npos);
    EXPECT_EQ(logs->Records().at(0).msg, "admin: read admin");
  }
  sql("ALTER TABLE admin_away RENAME TO admin");
  EXPECT_EQ(Login(b, "admin", kPW).code, 303);
}

TEST_F(SignInTest, ASessionEndsAfterTwelveHours) {
  MakeAdmin();
  auto b = SignedIn();
  Advance(std::chrono::hours(12) - std::chrono::seconds(1));
  EXPECT_EQ(b.Do("GET", "/settings").code, 200);
  // The end is exact: served at 11:59:59, gone at 12:00:00. The request one second earlier did not
  // extend the session.
  Advance(std::chrono::seconds(1));
  auto a = b.Do("GET", "/settings");
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/login");
}

TEST_F(SignInTest, TwoBrowsersHoldTwoSessions) {
  MakeAdmin();
  auto a = SignedIn();
  auto b = SignedIn();
  std::string token = Browser::CSRF(a.Do("GET", "/settings").body);
  EXPECT_EQ(a.Do("POST", "/logout", "csrf=" + token).code, 303);
  EXPECT_EQ(a.Do("GET", "/settings").Location(), "/login");
  // Signing out ends the session of that browser only, not those of the account.
  EXPECT_EQ(b.Do("GET", "/settings").code, 200);
}

// admin-reset runs as a process of its own on the same database; the
// running site's sessions end at their next use.
TEST_F(SignInTest, ASessionEndsWhenAnotherProcessResetsTheAdmin) {
  MakeAdmin();
  auto b = SignedIn();
  EXPECT_EQ(b.Do("GET", "/settings").code, 200);
  std::string path = dir_.Join("tarnwick.db");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens a connection of its own, because an SQLite connection must not be carried
    // across a fork.
    auto s = store::Open(path);
    if (!s) _exit(2);
    auto pw = ResetAdmin(**s, "admin");
    // _exit ends the copy without running exit handlers or the rest of the test. Code 2 means that
    // the database did not open, 1 that the reset failed or its password was not 20 characters
    // long.
    _exit(pw && pw->size() == 20 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto a = b.Do("GET", "/settings");
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/login");
}

// A guest on the shop's network guesses the owner's name from another
// address: strangers stay locked out, the owner's browser that signed in
// before does not, and its own failures count for it alone.
TEST_F(SignInTest, AGuestGuessingTheNameNeverLocksOutABrowserThatSignedInBefore) {
  MakeAdmin();
  auto owner = NewBrowser();
  auto first = Login(owner, "admin", kPW);
  ASSERT_EQ(first.code, 303);
  // Max-Age=31536000 is 365 * 86400 seconds, so the device cookie outlives the twelve-hour session
  // by far.
  EXPECT_TRUE(std::regex_match(
      SetCookieOf(first, "tw_device"),
      std::regex("tw_device=[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{43}; Path=/; Max-Age=31536000; "
                 "HttpOnly; SameSite=Strict")))
      << SetCookieOf(first, "tw_device");
  owner.cookies.erase("tw_session");  // the session is over; the browser is known

  auto guest = NewBrowser();
  guest.remote = "192.168.1.66:50000";
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    // Attempts 0 to 4 are checked, 5 to 11 are refused. From here on both the guest's address and
    // the name are locked.
    EXPECT_EQ(Login(guest, "admin", "guess" + std::to_string(i)).code, i < 5 ? 401 : 429);
  }
  EXPECT_EQ(Login(guest, "admin", kPW).code, 429);
  auto stranger = NewBrowser();
  stranger.remote = "192.168.1.67:50000";
  EXPECT_EQ(Login(stranger, "admin", kPW).code, 429) << "the name lock holds for strangers";
  // A forged or altered cookie is a stranger's.
  auto forged = NewBrowser();
  forged.remote = "192.168.1.68:50000";
  std::string value = owner.cookies.at("tw_device");
  // Writes A, or B where an A stood, so the value is certain to differ.
  value.back() = value.back() == 'A' ? 'B' : 'A';
  forged.cookies["tw_device"] = value;
  EXPECT_EQ(Login(forged, "admin", kPW).code, 429);
  forged.cookies["tw_device"] = owner.cookies.at("tw_device");
  // The cookie is genuine, but "Admin" is not the name it was made for. The name key ignores case,
  // so the attempt meets the lock on "admin".
  EXPECT_EQ(Login(forged, "Admin", kPW).code, 429) << "the cookie is for the name it signed in as";

  // The clock has not moved since the guesses, so the name is still locked and the device cookie
  // is what lets the owner in.
  auto a = Login(owner, "admin", kPW);
  EXPECT_EQ(a.code, 303);
  EXPECT_EQ(a.Location(), "/printers");
  EXPECT_EQ(owner.Do("GET", "/settings").code, 200);

  // The owner's own wrong passwords lock that browser, and nobody else:
  // once the guest's lock of the name has ended, they do not lock the name
  // again (looked at while the browser's own lock still holds).
  owner.cookies.erase("tw_session");
  // Ends the guest's lock first; otherwise the sign-in from a new address below could fail because
  // of it.
  Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  for (int i = 0; i < 5; i++) EXPECT_EQ(Login(owner, "admin", "typo").code, 401);
  EXPECT_EQ(Login(owner, "admin", kPW).code, 429);
  auto later = NewBrowser();
  later.remote = "192.168.1.69:50000";
  EXPECT_EQ(Login(later, "admin", kPW).code, 303) << "the owner's typos counted on the name";
  // Moves past the lock that the five typos put on the owner's browser.
  Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  owner.cookies.erase("tw_session");
  EXPECT_EQ(Login(owner, "admin", kPW).code, 303) << "the browser's own lock ends";
}

// Setting the administrator again (here admin-reset's ResetAdmin) makes
// every device cookie worthless, and lifts the lock on the name.
TEST_F(SignInTest, SettingTheAdminAgainEndsDeviceCookiesAndTheNameLock) {
  MakeAdmin();
  auto owner = NewBrowser();
  ASSERT_EQ(Login(owner, "admin", kPW).code, 303);
  owner.cookies.erase("tw_session");
  auto guest = NewBrowser();
  guest.remote = "192.168.1.66:50000";
  for (int i = 0; i < 5; i++) EXPECT_EQ(Login(guest, "admin", "guess").code, 401);
  auto pw = ResetAdmin(*st_, "admin");
  ASSERT_TRUE(pw) << pw.error().Text();
  auto stranger = NewBrowser();
  stranger.remote = "192.168.1.67:50000";
  // From a new address, so a 401 instead of 429 shows that the name's lock is gone.
  EXPECT_EQ(Login(stranger, "admin", "guess").code, 401) << "the name lock was lifted";
  // With the attempt above these make five, which locks the name again for the last check.
  for (int i = 0; i < 4; i++) EXPECT_EQ(Login(stranger, "admin", "guess").code, 401);
  // The new password is right, so a cookie that still counted would let the owner past the name's
  // lock.
  EXPECT_EQ(Login(owner, "admin", *pw).code, 429) << "the old cookie lapsed with the reset";
}

}  // namespace
}  // namespace tarnwick::web::admin
