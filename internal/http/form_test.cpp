/*
 * Checks query and form parsing, escaping, cookies, headers, HTTP dates, status texts and request
 * targets, largely by comparing exact text. The form tests build a request with NewTestRequest and
 * read it through ParseForm; the size limit tests put MaxBytesReader around the body and ask a
 * ResponseRecorder whether the limit was passed. Table rows are named with SCOPED_TRACE, so a
 * failure shows which one broke.
 */
#include "internal/http/form.h"

#include <gtest/gtest.h>

#include "internal/http/cookie.h"
#include "internal/http/header.h"
#include "internal/http/test_recorder.h"
#include "internal/http/request.h"
#include "internal/http/status.h"

namespace tarnwick::http {
namespace {

TEST(FormTest, ParseQueryTable) {
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, std::string>> want;
    std::string err;
  } cases[] = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"a", "3"}, {"b", "2"}}, ""},
      {"name=J%C3%BCrgen+M&x=", {{"name", "Jürgen M"}, {"x", ""}}, ""},
      {"flag&&=v", {{"", "v"}, {"flag", ""}}, ""},
      {"a=%zz&b=1", {{"b", "1"}}, "invalid URL escape \"%zz\""},
      // A bad escape is quoted in the error, so that no raw byte reaches a log.
      {"b=1&a=%\x01z", {{"b", "1"}}, "invalid URL escape \"%\\x01z\""},
      {"a=%4", {}, "invalid URL escape \"%4\""},
      {"a=1;b=2&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Values v;
    auto st = ParseQueryInto(c.in, v);
    // Success is compared as an empty text, so a row with an empty err also demands that parsing
    // succeeds.
    EXPECT_EQ(st ? "" : st.error().Text(), c.err);
    std::vector<std::pair<std::string, std::string>> got;
    // Flattened in key order, which is why the first row wants both values of a ahead of b
    // although b stands between them in the input.
    for (const auto& [k, vs] : v.Fields())
      for (const auto& x : vs) got.emplace_back(k, x);
    EXPECT_EQ(got, c.want);
  }
}

TEST(FormTest, Escaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // PathEscape treats its input as one path element and escapes the slash, while EscapePath on the
  // next line keeps slashes as separators.
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(EscapePath("/a b/c?d"), "/a%20b/c%3Fd");
  // A plus means a space only in a query; in a path it stands for itself. %2B gives a plus in
  // both.
  EXPECT_EQ(QueryUnescape("a+b%2B").value(), "a b+");
  EXPECT_EQ(PathUnescape("a+b%2B").value(), "a+b+");
  EXPECT_FALSE(PathUnescape("%4"));
  Values v;
  v.Add("z", "1");
  v.Add("a", "x y");
  v.Add("a", "&");
  // a comes out before z although it was added later, its two values keep their order, and the
  // ampersand is escaped so that it cannot split the pair.
  EXPECT_EQ(v.Encode(), "a=x+y&a=%26&z=1");
}

TEST(FormTest, ParseFormFromBodyAndQuery) {
  // a is in both the query and the body, lang only in the query and csrf only in the body, so each
  // lookup below shows which source it reads.
  ServerRequest r = NewTestRequest("POST", "/settings?lang=tr&a=q", "a=body&csrf=t%2Bk");
  r.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  ASSERT_TRUE(r.ParseForm());
  EXPECT_EQ(r.FormValue("a"), "body");  // body values come first
  EXPECT_EQ(r.form.List("a"), (std::vector<std::string>{"body", "q"}));
  // PostFormValue leaves the query out, while FormValue on the next line finds lang there.
  EXPECT_EQ(r.PostFormValue("lang"), "");
  EXPECT_EQ(r.FormValue("lang"), "tr");
  EXPECT_EQ(r.PostFormValue("csrf"), "t+k");
}

TEST(FormTest, OversizedFormReadsAsNoFields) {
  ResponseRecorder w;
  // The body is 2009 bytes against a limit of 1000, and csrf lies whole within the part that fits.
  // It must still read as missing below: a form that was cut off gives no fields.
  ServerRequest r = NewTestRequest("POST", "/odoo", "csrf=abc&" + std::string(2000, 'x'));
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.body = MaxBytesReader(w, r.body, 1000);
  auto st = r.ParseForm();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "http: request body too large");
  // The typed error has to come through ParseForm intact, so that a caller can tell this case
  // apart and read the limit.
  ASSERT_NE(base::As<MaxBytesError>(st.error()), nullptr);
  EXPECT_EQ(base::As<MaxBytesError>(st.error())->limit, 1000);
  EXPECT_EQ(r.PostFormValue("csrf"), "");
  EXPECT_TRUE(w.TooLarge());
}

TEST(FormTest, MaxBytesReaderPassesExactLimit) {
  ResponseRecorder w;
  ServerRequest r = NewTestRequest("POST", "/", std::string(100, 'a'));
  // The limit equals the body's length: reaching it is allowed, only going past it is an error.
  auto body = MaxBytesReader(w, r.body, 100);
  auto all = base::io::ReadAll(*body);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 100u);
  EXPECT_FALSE(w.TooLarge());
}

TEST(CookieTest, StringForms) {
  // edit runs last, so that each row sets just the attributes it is about.
  auto make = [](std::string name, std::string value, auto&& edit) {
    Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    edit(c);
    return c;
  };
  struct Case {
    Cookie c;
    std::string want;
  } cases[] = {
      {make("tw_session", "abc",
            [](Cookie& c) {
              c.path = "/";
              c.httpOnly = true;
              c.sameSite = SameSite::kLax;
            }),
       "tw_session=abc; Path=/; HttpOnly; SameSite=Lax"},
      {make("x", "a b", [](Cookie& c) { c.maxAge = -1; }), "x=\"a b\"; Max-Age=0"},
      {make("x", "v\"\\;",
            [](Cookie& c) {
              c.maxAge = 60;
              c.secure = true;
            }),
       "x=v; Max-Age=60; Secure"},
      {make("x", "1", [](Cookie& c) { c.expires = base::FromUnix(1700000000); }),
       "x=1; Expires=Tue, 14 Nov 2023 22:13:20 GMT"},
      {make("x", "1", [](Cookie& c) { c.domain = ".example.com"; }), "x=1; Domain=example.com"},
      {make("bad name", "1", [](Cookie&) {}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.c.String(), c.want);
  }
}

TEST(CookieTest, ReadsRequestCookies) {
  Header h;
  // Only the pair whose name holds a space is skipped. That leaves a, tw_session and b from this
  // line and tw_session from the next, four in all.
  h.Add("Cookie", "a=1; tw_session=\"s1\"; bad name=2;  b=x y");
  h.Add("Cookie", "tw_session=s2");
  auto all = ReadCookies(h);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].name, "a");
  EXPECT_EQ(all[1].value, "s1");
  EXPECT_EQ(all[2].value, "x y");
  ServerRequest r = NewTestRequest("GET", "/");
  r.header = h;
  // The name occurs in both header lines; the first one wins.
  auto c = r.GetCookie("tw_session");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->value, "s1");
  EXPECT_FALSE(r.GetCookie("nope"));
}

TEST(HeaderTest, CanonicalKeysAndValues) {
  Header h;
  // Both spellings fold into one field with two values, and Get returns the first of them.
  h.Add("content-type", "text/plain");
  h.Add("CONTENT-TYPE", "second");
  h.Set("x-forwarded-for", "1.2.3.4");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Values("content-Type").size(), 2u);
  EXPECT_TRUE(h.Has("X-Forwarded-For"));
  std::string out;
  h.Write(out);
  EXPECT_EQ(out,
            "Content-Type: text/plain\r\nContent-Type: second\r\nX-Forwarded-For: 1.2.3.4\r\n");
  h.Set("Evil", "a\r\nInjected: 1");
  out.clear();
  h.Write(out);
  // CR and LF each turn into a space, hence the two spaces, and the injected text stays inside the
  // value.
  EXPECT_NE(out.find("Evil: a  Injected: 1\r\n"), std::string::npos);
  Header bad;
  // Set accepts the bad name; the field is left out only when Write runs.
  bad.Set("Bad Name", "x");
  bad.Set("Good", "y");
  out.clear();
  bad.Write(out);
  EXPECT_EQ(out, "Good: y\r\n");
  EXPECT_EQ(CanonicalHeaderKey("x-ipp-thing"), "X-Ipp-Thing");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Header c;
  c.Add("Connection", "keep-alive, Upgrade");
  // The match has to ignore case and the blank after the comma.
  EXPECT_TRUE(c.HasToken("connection", "upgrade"));
  EXPECT_FALSE(c.HasToken("connection", "close"));
}

TEST(HeaderTest, HTTPTime) {
  EXPECT_EQ(FormatHTTPTime(base::FromUnix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // One instant in the three accepted layouts, so each must give the same Unix time. The last pads
  // the day with a blank.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(s);
    auto t = ParseHTTPTime(s);
    ASSERT_TRUE(t);
    EXPECT_EQ(base::ToUnix(*t), 784111777);
  }
  EXPECT_FALSE(ParseHTTPTime("yesterday"));
}

TEST(StatusTest, Texts) {
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(404), "Not Found");
  // An unknown code gives an empty text.
  EXPECT_EQ(StatusText(799), "");
}

TEST(RequestURITest, ParseTable) {
  struct Case {
    // path is the decoded form and escaped the one as sent: %2F in the second row is a slash in
    // path but stays %2F in EscapedPath.
    std::string in, path, rawQuery, host, escaped;
    bool ok;
  } cases[] = {
      {"/p/a%20b?x=1", "/p/a b", "x=1", "", "/p/a%20b", true},
      {"/a%2Fb", "/a/b", "", "", "/a%2Fb", true},
      {"http://h.example:8/x", "/x", "", "h.example:8", "/x", true},
      {"*", "*", "", "", "*", true},
      {"/bad%zz", "", "", "", "", false},
      {"relative", "", "", "", "", false},
      {"/ctl\x01", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseRequestURI(c.in);
    // ASSERT ends the test on a mismatch, so u is not dereferenced below when it holds an error.
    ASSERT_EQ(static_cast<bool>(u), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->EscapedPath(), c.escaped);
  }
}

}  // namespace
}  // namespace tarnwick::http
