/*
 * Drives the /odoo page end to end through a signed-in browser and checks three things after each
 * post: the answer, the rows in the store and the count of change callbacks. Forms start from one
 * valid set of fields, and each test spoils or replaces only what it is about. A save should add
 * exactly one to the callback count, while a refusal or a store failure should leave both count
 * and rows alone. Rendered pages and captured log lines are searched for the token, which must
 * appear in neither.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/web/admin/admin_pages_test.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {
namespace {

using testutil::LogCapture;

// Distinctive enough that finding it in a page or a log line can only mean the token leaked from
// the form or the store.
constexpr char kToken[] = "tok-3f9a1c77e2b84d0c";

class OdooTest : public PagesTest {
 protected:
  static http::Values Link(std::string id = "0") {
    http::Values f;
    f.Set("id", std::move(id));
    f.Set("name", " Main office ");
    f.Set("url", " https://odoo.example.com// ");
    f.Set("database", "prod");
    f.Set("token", kToken);
    f.Set("site", "");
    f.Set("enabled", "1");
    return f;
  }
  // A store error reads as an empty list here, so check the size before indexing the result.
  std::vector<model::OdooLink> Links() {
    return st_->ListOdooLinks().value_or(std::vector<model::OdooLink>{});
  }
};

// The steps build on one another: the first post creates link 1, later ones edit that same row,
// and the callback count runs 1, 2, 3, 4 along the way.
TEST_F(OdooTest, AddEditDisableAndTheTokenNeverComesBack) {
  auto b = SignedIn();
  // Must exist before the first post, since the loop at the end goes through the records of the
  // whole test.
  LogCapture logs;
  Answer a = b.Do("GET", "/odoo");
  EXPECT_EQ(a.code, 200);
  EXPECT_TRUE(Has(a, "<h2>New Odoo link</h2>"));
  EXPECT_TRUE(Has(a, "name=\"site\" value=\"main\""));  // a fresh form: site main
  EXPECT_TRUE(Has(a, "name=\"enabled\" value=\"1\" checked"));

  a = b.Post("/odoo", Link(), "/odoo");
  ASSERT_EQ(a.code, 303) << a.body;
  EXPECT_EQ(a.Location(), "/odoo?saved=1#top");
  ASSERT_EQ(Links().size(), 1u);
  model::OdooLink l = Links()[0];
  EXPECT_EQ(l.Name, "Main office");
  EXPECT_EQ(l.URL, "https://odoo.example.com");
  EXPECT_EQ(l.Database, "prod");
  EXPECT_EQ(l.Token, kToken);
  EXPECT_EQ(l.Site, "main");
  EXPECT_TRUE(l.Enabled);
  EXPECT_EQ(odooChanged_.load(), 1);
  auto saved = logs->With("admin: odoo link saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Get("id"), "1");
  EXPECT_EQ(saved[0].Get("url"), "https://odoo.example.com");

  a = b.Do("GET", "/odoo?saved=1");
  EXPECT_TRUE(Has(a, "<p class=\"notice\" role=\"status\">Saved.</p>"));
  EXPECT_TRUE(Has(a, "<h2><bdi>Main office</bdi></h2>"));
  EXPECT_TRUE(Has(a, "placeholder=\"••• saved\""));
  EXPECT_TRUE(Has(a, "Leave it empty to keep the saved token."));
  EXPECT_TRUE(Has(a, "name=\"token\" type=\"password\" value=\"\"") ||
              Has(a, "type=\"password\" value=\"\""));
  EXPECT_FALSE(Has(a, kToken));
  // Only the exact value "1" brings the notice up; the parameter merely being present is not
  // enough.
  EXPECT_FALSE(Has(b.Do("GET", "/odoo?saved=0"), "Saved."));

  // Edited with the token field left empty: the token stays.
  ASSERT_TRUE(st_->SetOdooLinkStatus(1, "2026-12-16T04:00:00Z", "timeout"));
  http::Values edit = Link("1");
  edit.Set("name", "Warehouse");
  // The save starts from a copy of the stored row and replaces the token only when the trimmed
  // field is not empty. The same copy is what carries the status fields through an edit.
  edit.Set("token", "");
  a = b.Post("/odoo", edit, "/odoo");
  ASSERT_EQ(a.code, 303) << a.body;
  l = Links()[0];
  EXPECT_EQ(l.Name, "Warehouse");
  EXPECT_EQ(l.Token, kToken);
  EXPECT_EQ(l.LastOK, "2026-12-16T04:00:00Z");  // the status carries over
  EXPECT_EQ(l.LastError, "timeout");
  EXPECT_EQ(odooChanged_.load(), 2);

  // Disabled.
  edit.Del("enabled");
  a = b.Post("/odoo", edit, "/odoo");
  EXPECT_EQ(a.code, 303);
  // An unticked checkbox sends no field at all, so a missing "enabled" has to count as off.
  EXPECT_FALSE(Links()[0].Enabled);
  EXPECT_EQ(Links()[0].Token, kToken);
  EXPECT_EQ(odooChanged_.load(), 3);
  // A new token replaces the old one.
  edit.Set("token", "  new-token ");
  a = b.Post("/odoo", edit, "/odoo");
  EXPECT_EQ(Links()[0].Token, "new-token");
  EXPECT_EQ(odooChanged_.load(), 4);
  ASSERT_EQ(Links().size(), 1u);

  a = b.Do("GET", "/odoo");
  // The time as the other pages show times, the error as it is.
  EXPECT_TRUE(Has(a, "dir=\"ltr\" datetime=\"2026-12-16T04:00:00Z\">2026-12-16 ")) << a.body;
  EXPECT_TRUE(Has(a, ">timeout</code></dd>"));
  EXPECT_FALSE(Has(a, "new-token"));
  for (const auto& r : logs->Records()) {
    EXPECT_EQ(r.Line().find(kToken), std::string::npos) << r.Line();
    EXPECT_EQ(r.Line().find("new-token"), std::string::npos) << r.Line();
  }
}

// A poll that cannot reach Odoo says so in the owner's words and language,
// naming the Odoo server's host; the error text stays under them.
TEST_F(OdooTest, TheLastErrorInTheOwnersWords) {
  auto b = SignedIn();
  ASSERT_EQ(b.Post("/odoo", Link("0"), "/odoo").code, 303);
  const std::string err =
      "odoo /print_agent/poll: Post \"https://odoo.example.com/print_agent/poll\": dial tcp: "
      "lookup odoo.example.com: no such host";
  // The raw error names the host inside its text; the page has to take odoo.example.com from there
  // for the sentence in each language.
  ASSERT_TRUE(st_->SetOdooLinkStatus(1, "", err));
  struct Case {
    std::string lang, want;
  } cases[] = {
      {"en", "The name <bdi>odoo.example.com</bdi> was not found."},
      {"tr", "<bdi>odoo.example.com</bdi> adı bulunamadı."},
      {"ar", "لم يُعثر على الاسم <bdi>odoo.example.com</bdi>."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    ASSERT_TRUE(st_->SetSetting("lang", c.lang));
    Answer a = b.Do("GET", "/odoo");
    EXPECT_TRUE(Has(a, c.want)) << a.body;
    EXPECT_TRUE(Has(a, "class=\"tech\">odoo /print_agent/poll: Post")) << a.body;
  }
  ASSERT_TRUE(st_->SetOdooLinkStatus(1, "", "token refused"));
  ASSERT_TRUE(st_->SetSetting("lang", "en"));
  // An error with no friendly wording gets no such block. The language is set back to English
  // first because the loop ended on Arabic.
  EXPECT_FALSE(Has(b.Do("GET", "/odoo"), "owner-words"));
}

TEST_F(OdooTest, RefusedFormsComeBackFilledWithoutTheToken) {
  auto b = SignedIn();
  ASSERT_EQ(b.Post("/odoo", Link(), "/odoo").code, 303);
  struct Case {
    std::string id, field, value, message;
  } cases[] = {
      {"0", "name", "", "Enter a name of at most 100 characters."},
      {"0", "name", std::string(101, 'n'), "Enter a name of at most 100 characters."},
      {"0", "url", "ftp://odoo.example.com", "Enter the address of the Odoo server"},
      {"0", "url", "https://", "Enter the address of the Odoo server"},
      {"0", "url", "odoo.example.com", "Enter the address of the Odoo server"},
      {"0", "url", "http://[::1", "Enter the address of the Odoo server"},
      {"0", "token", "", "Enter the token."},
      {"0", "database", "my db", "The database and the site must not contain spaces."},
      {"0", "site", "a\tb", "The database and the site must not contain spaces."},
      {"1", "url", "javascript:alert(1)", "Enter the address of the Odoo server"},
      {"1", "site", "x y", "The database and the site must not contain spaces."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.field + "=" + c.value);
    http::Values f = Link(c.id);
    // Differs from the stored "Main office", so finding it proves the form shows what was typed
    // and not the stored row.
    f.Set("name", c.field == "name" ? c.value : "Typed name");
    if (c.field != "name") f.Set(c.field, c.value);
    Answer a = b.Post("/odoo", f, "/odoo");
    EXPECT_EQ(a.code, 400);
    EXPECT_TRUE(Has(a, c.message)) << a.body;
    EXPECT_FALSE(Has(a, kToken));
    // Captures from just after the id attribute to the first closing tag, so the form's action is
    // part of the text searched below.
    std::string form =
        Find(a.body, "<form class=\"card odoo-link\" id=\"odoo-" + c.id + "\"([\\s\\S]*?)</form>");
    if (c.field != "name") {
      EXPECT_TRUE(Has(a, "value=\"Typed name\""));
      // The edited link is in its own form, not in the new one.
      EXPECT_NE(form.find("Typed name"), std::string::npos) << c.id;
    }
    // The message stands in that form's card, not above the page, and the
    // field it is about points at it.
    ExpectErrorIn(a, "odoo-" + c.id, "odoo-" + c.id + "-" + c.field);
    // Each form posts to its own card.
    EXPECT_NE(form.find("action=\"/odoo#odoo-" + c.id + "\""), std::string::npos);
  }
  // Refused posts return before the store is written and before the callback, so only the setup
  // post counts.
  EXPECT_EQ(Links().size(), 1u);
  EXPECT_EQ(Links()[0].Name, "Main office");
  EXPECT_EQ(odooChanged_.load(), 1);
  // An URL with letters in upper case is fine.
  http::Values f = Link();
  f.Set("url", "HTTP://Odoo.Example.com/");
  EXPECT_EQ(b.Post("/odoo", f, "/odoo").code, 303);
  EXPECT_EQ(Links()[1].URL, "HTTP://Odoo.Example.com");
}

TEST_F(OdooTest, ANewLinkRefusedWithATokenDoesNotClaimItIsSaved) {
  auto b = SignedIn();
  ASSERT_EQ(b.Post("/odoo", Link(), "/odoo").code, 303);
  // The new link with a token typed and a bad address; the stored link 1
  // with a new token typed and a bad address.
  for (std::string id : {"0", "1"}) {
    SCOPED_TRACE(id);
    http::Values f = Link(id);
    f.Set("url", "odoo.example.com");
    Answer a = b.Post("/odoo", f, "/odoo");
    ASSERT_EQ(a.code, 400);
    std::string form =
        Find(a.body, "<form class=\"card odoo-link\" id=\"odoo-" + id + "\"([\\s\\S]*?)</form>");
    // Takes the attributes of the token input alone, so a placeholder on another field cannot
    // satisfy or spoil the checks.
    std::string token = Find(form, "<input (id=\"odoo-" + id + "-token\"[^>]*)>");
    ASSERT_FALSE(token.empty()) << form;
    EXPECT_NE(token.find("value=\"\""), std::string::npos);
    EXPECT_FALSE(Has(a, kToken));
    if (id == "0") {
      // Nothing was stored: the form asks for the token, never "saved".
      EXPECT_EQ(token.find("placeholder"), std::string::npos) << token;
      EXPECT_EQ(form.find("Leave it empty to keep the saved token."), std::string::npos);
      EXPECT_NE(form.find("The token was not saved: enter it again."), std::string::npos);
    } else {
      // The stored token is still there, whatever was typed.
      EXPECT_NE(token.find("placeholder=\"••• saved\""), std::string::npos) << token;
      EXPECT_NE(form.find("Leave it empty to keep the saved token."), std::string::npos);
    }
  }
  // Without a token typed in, the form just asks for one.
  http::Values none = Link();
  // The address is refused before the token is looked at, so the form comes back with its plain
  // token hint and no word of a dropped one.
  none.Set("url", "odoo.example.com");
  none.Set("token", "");
  Answer a = b.Post("/odoo", none, "/odoo");
  std::string form =
      Find(a.body, "<form class=\"card odoo-link\" id=\"odoo-0\"([\\s\\S]*?)</form>");
  EXPECT_NE(form.find("The access token of the Odoo print agent."), std::string::npos);
  EXPECT_EQ(form.find("saved"), std::string::npos);
  // Following the form's advice: the fixed address with the token again.
  http::Values f = Link();
  f.Set("name", "Second");
  EXPECT_EQ(b.Post("/odoo", f, "/odoo").code, 303);
  EXPECT_EQ(Links().size(), 2u);
}

TEST_F(OdooTest, BadAndUnknownIDs) {
  auto b = SignedIn();
  // Each fails differently: "-1" parses but is below zero, "1.5" leaves ".5" unread, " 1" is
  // refused because the parser skips no blanks, and the twenty nines overflow 64 bits.
  for (std::string id : {"-1", "abc", "", "1.5", " 1", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    Answer a = b.Post("/odoo", Link(id), "/odoo");
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.body, "bad id\n");
  }
  // Well formed, so it passes the parser and fails at the lookup; an edit of an unknown id must
  // not create a row.
  Answer a = b.Post("/odoo", Link("99"), "/odoo");
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_TRUE(Links().empty());
  EXPECT_EQ(odooChanged_.load(), 0);
}

TEST_F(OdooTest, ANewLinkSentTwiceIsStoredOnce) {
  auto b = SignedIn();
  Answer page = b.Do("GET", "/odoo");
  http::Values f = Link();
  // The repeat guard keys on the session's CSRF token together with the once token, so all three
  // posts must carry the same pair.
  f.Set("csrf", Browser::CSRF(page.body));
  f.Set("once", Find(page.body, R"re(name="once" value="([0-9a-f]{32})")re"));
  // An empty once token guards nothing, and the posts would then each store a link.
  ASSERT_FALSE(f.Get("once").empty());
  // Sized before the threads start, so each thread writes its own slot through a reference that
  // stays valid.
  std::vector<Answer> got(3);
  std::vector<std::thread> posts;
  for (auto& g : got)
    posts.emplace_back([&, copy = b]() mutable { g = copy.Do("POST", "/odoo", f.Encode()); });
  for (auto& t : posts) t.join();
  // A repeat waits for the first post to finish and then gets the same redirect, so the answers do
  // not tell which post did the work.
  for (const auto& g : got) EXPECT_EQ(g.Location(), "/odoo?saved=1#top");
  EXPECT_EQ(Links().size(), 1u);
  EXPECT_EQ(odooChanged_.load(), 1);
}

TEST_F(OdooTest, StoreFailuresShowTheErrorPage) {
  auto b = SignedIn();
  // Fetched while the table still works: the post below needs a CSRF token, and the page cannot
  // supply one once the table is broken.
  Answer page = b.Do("GET", "/odoo");
  BreakTable("odoo_links");
  Answer a = b.Do("GET", "/odoo");
  EXPECT_EQ(a.code, 500);
  EXPECT_TRUE(Has(a, "Internal error. Please try again."));
  EXPECT_TRUE(Has(a, "href=\"/odoo\""));
  http::Values f = Link();
  f.Set("csrf", Browser::CSRF(page.body));
  a = b.Do("POST", "/odoo", f.Encode());
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(odooChanged_.load(), 0);
}

}  // namespace
}  // namespace tarnwick::web::admin
