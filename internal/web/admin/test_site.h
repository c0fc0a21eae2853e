// For the admin package's tests: a site on a real SQLite store in a temp
// folder, driven in process, with a browser that keeps its cookies and a
// clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "internal/http/test_recorder.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/testutil.h"
#include "internal/web/admin/admin.h"
#include "internal/web/admin/password.h"
#include "internal/web/admin/reset_admin.h"

namespace tarnwick::web::admin {

struct Answer {
  int code = 0;
  http::Header header;
  std::string body;
  bool tooLarge = false;
  [[nodiscard]] std::string Location() const { return header.Get("Location"); }
};

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open(dir_.Join("tarnwick.db"));
    ASSERT_TRUE(s) << s.error().Text();
    st_ = std::move(*s);
    deps_.St = st_.get();
    deps_.Reserved = {8631, 80};
    deps_.Now = [this] { return base::Time(std::chrono::nanoseconds(now_.load())); };
    deps_.OnSettingsChanged = [this] { changed_++; };
    Build();
  }
  void Build() {
    auto h = New(deps_);
    ASSERT_TRUE(h) << h.error().Text();
    h_ = std::move(*h);
  }
  void Advance(base::Duration d) {
    now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

  // A browser on the LAN: keeps its cookies, sends Host 192.168.1.5:8631.
  struct Browser {
    explicit Browser(SiteTest* owner) : t(owner) {}
    SiteTest* t;
    std::string remote = "192.168.1.20:40000";
    std::map<std::string, std::string> cookies;
    std::string lang = "en";  // Accept-Language

    Answer Do(std::string_view method, std::string_view target, std::string body = {},
              std::map<std::string, std::string> headers = {}) {
      auto r = http::NewTestRequest(method, target, body);
      r.remoteAddr = remote;
      r.host = "192.168.1.5:8631";
      if (!body.empty()) r.header.Set("Content-Type", "application/x-www-form-urlencoded");
      if (!lang.empty()) r.header.Set("Accept-Language", lang);
      std::string c;
      for (const auto& [k, v] : cookies) c += (c.empty() ? "" : "; ") + k + "=" + v;
      if (!c.empty()) r.header.Set("Cookie", c);
      for (const auto& [k, v] : headers) {
        if (k == "Host")
          r.host = v;
        else
          r.header.Set(k, v);
      }
      http::ResponseRecorder w;
      t->h_(w, r);
      Answer a{w.Code(), w.Result(), w.Body(), w.TooLarge()};
      for (const auto& sc : a.header.Values("Set-Cookie")) {
        std::string nv = sc.substr(0, sc.find(';'));
        size_t eq = nv.find('=');
        std::string name = nv.substr(0, eq), value = nv.substr(eq + 1);
        if (value.empty() || sc.find("Max-Age=0") != std::string::npos)
          cookies.erase(name);
        else
          cookies[name] = value;
      }
      return a;
    }
    // A form post with the csrf token of the page at formPage.
    Answer Post(std::string_view target, const http::Values& fields, std::string_view formPage) {
      Answer page = Do("GET", formPage);
      http::Values f = fields;
      f.Set("csrf", CSRF(page.body));
      return Do("POST", target, f.Encode());
    }
    static std::string CSRF(const std::string& body) {
      std::smatch m;
      static const std::regex re(R"re(name="csrf" value="([^"]*)")re");
      if (std::regex_search(body, m, re)) return m[1];
      return "";
    }
  };
  Browser NewBrowser() { return Browser(this); }

  // Sets up the site with admin / the given password directly in the store.
  void MakeAdmin(const std::string& user = "admin", const std::string& pw = "correct horse 1") {
    auto h = HashPassword(pw);
    ASSERT_TRUE(h);
    ASSERT_TRUE(setAdmin(*st_, user, *h));
  }
  Browser SignedIn(const std::string& user = "admin", const std::string& pw = "correct horse 1") {
    Browser b = NewBrowser();
    http::Values f;
    f.Set("username", user);
    f.Set("password", pw);
    Answer a = b.Post("/login", f, "/login");
    EXPECT_EQ(a.code, 303) << a.body;
    EXPECT_EQ(a.Location(), "/printers");
    return b;
  }
  std::string Setting(std::string_view key) { return st_->GetSetting(key).value_or("?"); }

  testutil::TempDir dir_{"tw-admin"};
  std::unique_ptr<store::Store> st_;
  Deps deps_;
  http::Handler h_;
  std::atomic<int64_t> now_{1'800'000'000'000'000'000};
  std::atomic<int> changed_{0};
};

// The start tag of the element with that id, or empty.
inline std::string TagOf(const Answer& a, std::string_view id) {
  size_t at = a.body.find("id=\"" + std::string(id) + "\"");
  if (at == std::string::npos) return "";
  size_t open = a.body.rfind('<', at), close = a.body.find('>', at);
  return a.body.substr(open, close - open + 1);
}

// The refusal of a form stands in the form's own card, right at its start,
// and marks the field it is about; nothing stands above the page.
inline void ExpectErrorIn(const Answer& a, std::string_view form, std::string_view field) {
  std::string card = TagOf(a, form);
  ASSERT_FALSE(card.empty()) << form;
  size_t cardAt = a.body.find(card);
  size_t errAt =
      a.body.find(R"(<div class="error" role="alert" id=")" + std::string(form) + "-error\">");
  EXPECT_NE(errAt, std::string::npos) << a.body;
  EXPECT_GT(errAt, cardAt);
  EXPECT_EQ(a.body.find(R"(<div class="error" role="alert"><p>)"), std::string::npos)
      << "an error above the page";
  if (field.empty()) return;
  std::string tag = TagOf(a, field);
  EXPECT_NE(tag.find(R"(aria-invalid="true")"), std::string::npos) << tag;
  EXPECT_NE(tag.find(R"(aria-describedby=")" + std::string(form) + "-error"), std::string::npos)
      << tag;
}

// The form a row of the card of found printers posts to add its printer.
inline http::Values CardForm(const std::string& kind, const std::string& name,
                             const std::string& uri, const std::string& language) {
  http::Values f;
  f.Set("kind", kind);
  f.Set("name", name);
  f.Set("uri", uri);
  f.Set("language", language);
  return f;
}

}  // namespace tarnwick::web::admin
