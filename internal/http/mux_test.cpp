/*
 * Checks the router's outcomes by sending test requests through ServeHTTP into a recorder, and
 * checks the path cleaning on its own. MuxOf builds a mux whose handlers write back their own
 * pattern and wildcard values, so a response body shows which route won; Check runs a table of
 * requests against such a mux. The tests about Allow headers, hosts and refused patterns make
 * their own requests or Handle calls, as the table has no columns for those.
 */
#include "internal/http/mux.h"

#include <gtest/gtest.h>

#include "internal/http/test_recorder.h"

namespace tarnwick::http {
namespace {

// A mux whose every route answers with its own pattern and path values.
std::shared_ptr<ServeMux> MuxOf(std::initializer_list<std::string_view> patterns) {
  auto mux = std::make_shared<ServeMux>();
  for (auto p : patterns) {
    // The handler captures an owned copy, as it runs after the caller's list of views is gone.
    std::string pat(p);
    auto st = mux->Handle(pat, [pat](ResponseWriter& w, ServerRequest& r) {
      std::string body = pat;
      // Values appear in the order of this list, not of the pattern, and empty ones are left out.
      // A new wildcard name has to be added here for its value to show.
      for (const char* name : {"code", "key", "slug", "job", "rest", "id", "x"}) {
        std::string v = r.PathValue(name);
        if (!v.empty()) body += std::string(" ") + name + "=" + v;
      }
      (void)w.Write(body);
    });
    EXPECT_TRUE(st) << pat << ": " << st.error().Text();
  }
  return mux;
}

// One request and its expected answer. An empty body or location is not checked, so the HEAD rows
// with "" say nothing about the body.
struct Route {
  std::string method, target;
  int code;
  std::string body;      // for 200: the pattern and values; else the body
  std::string location;  // for 301
};

void Check(ServeMux& mux, const std::vector<Route>& routes) {
  for (const auto& rt : routes) {
    SCOPED_TRACE(rt.method + " " + rt.target);
    ServerRequest r = NewTestRequest(rt.method, rt.target);
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), rt.code);
    if (!rt.body.empty()) {
      EXPECT_EQ(w.Body(), rt.body);
    }
    if (!rt.location.empty()) {
      EXPECT_EQ(w.Result().Get("Location"), rt.location);
    }
  }
}

// The "/" pattern takes what nothing narrower matches, including a POST to a GET route, so no row
// gives 405 or 404. For "/static" it matches as well, but not exactly, and the redirect to
// "/static/" wins.
TEST(ServeMuxTest, PublicSideRoutes) {
  auto mux = MuxOf({"/", "/p/", "GET /enroll/{code}", "GET /static/"});
  Check(*mux, {
                  {"GET", "/enroll/abc", 200, "GET /enroll/{code} code=abc", ""},
                  {"HEAD", "/enroll/abc", 200, "", ""},
                  {"POST", "/enroll/abc", 200, "/", ""},  // the catch-all takes it
                  {"GET", "/enroll/abc/def", 200, "/", ""},
                  {"GET", "/static/logo.svg", 200, "GET /static/", ""},
                  {"POST", "/p/k/s", 200, "/p/", ""},
                  {"GET", "/nothing", 200, "/", ""},
                  {"GET", "/static", 301, "", "/static/"},
              });
}

// "icon.png" is literal only under GET: a GET for "/p/K1/front/7" falls to "/", while a POST for
// "/p/K1/front/icon.png" takes the file name as {job}.
TEST(ServeMuxTest, IPPServiceRoutes) {
  auto mux = MuxOf({"POST /p/{key}/{slug}", "POST /p/{key}/{slug}/{job}", "GET /p/{key}/{slug}",
                    "GET /p/{key}/{slug}/icon.png", "/"});
  Check(*mux, {
                  {"POST", "/p/K1/front", 200, "POST /p/{key}/{slug} key=K1 slug=front", ""},
                  {"POST", "/p/K1/front/7", 200,
                   "POST /p/{key}/{slug}/{job} key=K1 slug=front job=7", ""},
                  {"GET", "/p/K1/front", 200, "GET /p/{key}/{slug} key=K1 slug=front", ""},
                  {"GET", "/p/K1/front/icon.png", 200,
                   "GET /p/{key}/{slug}/icon.png key=K1 slug=front", ""},
                  {"GET", "/p/K1/front/7", 200, "/", ""},
                  {"POST", "/p/K1/front/icon.png", 200,
                   "POST /p/{key}/{slug}/{job} key=K1 slug=front job=icon.png", ""},
                  {"POST", "/p/K1", 200, "/", ""},
                  {"POST", "/p/K1/front/7/8", 200, "/", ""},
                  // A wildcard value is decoded; an escaped slash stays in its segment.
                  {"GET", "/p/a%2Fb/x%20y", 200, "GET /p/{key}/{slug} key=a/b slug=x y", ""},
              });
}

// Without a catch-all, "/{$}" takes just "/" and "/index.html" gives 404. "/printers/find" is
// literal for POST only, so a GET reads "find" as the id. "/files/" matches with an empty rest,
// which the body leaves out.
TEST(ServeMuxTest, AdminRoutesAndPrecedence) {
  auto mux = MuxOf({"GET /static/style.css", "GET /static/", "GET /{$}", "GET /healthz",
                    "GET /printers/{id}", "POST /printers/{id}", "POST /printers/find",
                    "POST /printers/{id}/probe", "GET /files/{rest...}"});
  Check(*mux, {
                  {"GET", "/static/style.css", 200, "GET /static/style.css", ""},
                  {"GET", "/static/font.woff2", 200, "GET /static/", ""},
                  {"GET", "/", 200, "GET /{$}", ""},
                  {"GET", "/index.html", 404, "404 page not found\n", ""},
                  {"POST", "/printers/find", 200, "POST /printers/find", ""},
                  {"POST", "/printers/12", 200, "POST /printers/{id} id=12", ""},
                  {"GET", "/printers/find", 200, "GET /printers/{id} id=find", ""},
                  {"POST", "/printers/12/probe", 200, "POST /printers/{id}/probe id=12", ""},
                  {"GET", "/files/a/b/c", 200, "GET /files/{rest...} rest=a/b/c", ""},
                  {"GET", "/files/", 200, "GET /files/{rest...}", ""},
                  {"GET", "/files", 301, "", "/files/"},
                  {"GET", "/healthz", 200, "GET /healthz", ""},
                  {"HEAD", "/healthz", 200, "", ""},
              });
}

// HEAD is listed where GET is registered, and the names come in alphabetical order whatever the
// order of registration.
TEST(ServeMuxTest, MethodNotAllowedListsMethods) {
  auto mux = MuxOf(
      {"GET /login", "POST /login", "POST /logout", "GET /printers/{id}", "POST /printers/{id}"});
  struct Case {
    std::string method, path, allow;
  } cases[] = {
      {"DELETE", "/login", "GET, HEAD, POST"},
      {"GET", "/logout", "POST"},
      {"PUT", "/printers/3", "GET, HEAD, POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ServerRequest r = NewTestRequest(c.method, c.path);
    ResponseRecorder w;
    mux->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 405);
    EXPECT_EQ(w.Result().Get("Allow"), c.allow);
    EXPECT_EQ(w.Body(), "Method Not Allowed\n");
    EXPECT_EQ(w.Result().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // No pattern matches this path under any method, which makes it 404 rather than 405.
  ServerRequest r = NewTestRequest("GET", "/elsewhere");
  ResponseRecorder w;
  mux->ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.Result().Get("X-Content-Type-Options"), "nosniff");
}

// The redirect is sent even though "/" would match the path, and the query is carried over.
// "/a/./b/" keeps its final slash, so it goes to "/a/b/", not to the "GET /a/b" route.
TEST(ServeMuxTest, UncleanPathsRedirect) {
  auto mux = MuxOf({"/", "GET /a/b"});
  Check(*mux, {
                  {"GET", "/x/../a/b", 301, "", "/a/b"},
                  {"GET", "//a/b?q=1", 301, "", "/a/b?q=1"},
                  {"GET", "/a/./b/", 301, "", "/a/b/"},
                  {"GET", "/a/b", 200, "GET /a/b", ""},
              });
}

// HEAD is a subset of what GET takes, so the pair registers without conflict and the narrower one
// serves HEAD.
TEST(ServeMuxTest, HeadPatternBeatsGet) {
  auto mux = MuxOf({"GET /x", "HEAD /x"});
  Check(*mux, {{"HEAD", "/x", 200, "HEAD /x", ""}, {"GET", "/x", 200, "GET /x", ""}});
}

TEST(ServeMuxTest, HostPatternsWin) {
  // The same path twice is no conflict because the hosts differ. The port in the request's host is
  // dropped before the comparison.
  auto mux = MuxOf({"/a", "print.example/a"});
  ServerRequest r = NewTestRequest("GET", "/a");
  r.host = "print.example:8443";
  ResponseRecorder w;
  mux->ServeHTTP(w, r);
  EXPECT_EQ(w.Body(), "print.example/a");
  ServerRequest r2 = NewTestRequest("GET", "/a");
  ResponseRecorder w2;
  mux->ServeHTTP(w2, r2);
  EXPECT_EQ(w2.Body(), "/a");
}

TEST(ServeMuxTest, RefusesBadAndConflictingPatterns) {
  ServeMux mux;
  auto h = [](ResponseWriter&, ServerRequest&) {};
  // Must come first: the two conflict cases in the table are measured against it.
  ASSERT_TRUE(mux.Handle("GET /", h));
  struct Case {
    std::string pattern, want;
  } cases[] = {
      {"/a", "http: pattern \"/a\" conflicts with pattern \"GET /\""},
      {"GET /", "http: pattern \"GET /\" conflicts with pattern \"GET /\""},
      {"GET /{x}/{x}", "http: parsing \"GET /{x}/{x}\": duplicate wildcard name \"x\""},
      {"GET /{rest...}/x", "http: parsing \"GET /{rest...}/x\": {...} wildcard not at end"},
      {"GET /a{x}", "http: parsing \"GET /a{x}\": bad wildcard segment (must start with '{')"},
      {"GET /{$}/x", "http: parsing \"GET /{$}/x\": {$} not at end"},
      {"GET a", "http: parsing \"GET a\": host/path missing /"},
      {"GET /a/../b",
       "http: parsing \"GET /a/../b\": non-CONNECT pattern with unclean path can "
       "never match"},
      {"G(T /x", "http: parsing \"G(T /x\": invalid method \"G(T\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto st = mux.Handle(c.pattern, h);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // Another method: the requests of the two never meet.
  EXPECT_TRUE(mux.Handle("POST /a/{x}", h));
  // Both match POST /a/b and neither is more specific.
  auto overlap = mux.Handle("POST /{y}/b", h);
  // Segment one is wider and segment two narrower than in "POST /a/{x}", so the two overlap. The
  // refusal names the new pattern first, then the stored one.
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().Text(),
            "http: pattern \"POST /{y}/b\" conflicts with pattern \"POST /a/{x}\"");
}

// The 400 comes before any pattern is tried, although "/" would take every method.
TEST(ServeMuxTest, AsteriskIsBadRequest) {
  auto mux = MuxOf({"/"});
  ServerRequest r = NewTestRequest("OPTIONS", "*");
  ResponseRecorder w;
  mux->ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 400);
}

// A ".." above the root is dropped, and "/a/b/.." ends without a slash because the input had none.
TEST(CleanRequestPathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},       {"a", "/a"},       {"/a/", "/a/"}, {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
      {"/../x", "/x"}, {"/a/b/..", "/a"}, {"/", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanRequestPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::http
