/*
 * Tests the admin handler on its own, over a store in a fresh temporary directory and with nothing
 * else set in Deps. Each request goes straight into the handler and is read back from a recorder,
 * so the tests need no socket and no sign-in. They cover the health check with a working and a
 * closed store, and requests that end in 404 or 405.
 */
#include "internal/web/admin/admin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/http/test_recorder.h"

namespace tarnwick::web::admin {
namespace {

class AdminHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-adminh-XXXXXX").string();
    // mkdtemp writes the real name over the XXXXXX in the buffer it is given, so tmpl must be
    // writable and is a usable path only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto s = store::Open(dir_ + "/tarnwick.db");
    ASSERT_TRUE(s) << s.error().Text();
    st_ = std::move(*s);
    Deps d;
    d.St = st_.get();
    h_ = New(d);
  }
  void TearDown() override {
    // The store goes before its directory, so that the database is no longer in use when its files
    // are removed. h_ was built on the raw store pointer, so no request may follow.
    st_.reset();
    std::filesystem::remove_all(dir_);
  }
  http::ResponseRecorder Do(std::string_view method, std::string_view target) {
    http::ResponseRecorder w;
    auto r = http::NewTestRequest(method, target);
    h_(w, r);
    return w;
  }

  std::string dir_;
  std::unique_ptr<store::Store> st_;
  http::Handler h_;
};

TEST_F(AdminHandlerTest, HealthzAnswersOkWithTheVersion) {
  for (std::string_view method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto w = Do(method, "/healthz");
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Result().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Result().Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.Body(), R"({"status":"ok","version":"2.2.0"})");
  }
}

TEST_F(AdminHandlerTest, HealthzReportsAStoreThatNoLongerAnswers) {
  // Close leaves the object itself in st_, so the handler meets a store that fails and not a
  // dangling pointer.
  ASSERT_TRUE(st_->Close());
  auto w = Do("GET", "/healthz");
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(w.Body(), "{\"status\":\"store unavailable\"}\n");
  EXPECT_EQ(w.Result().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Result().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Result().Get("Cache-Control"), "no-store");
}

TEST_F(AdminHandlerTest, OtherRequests) {
  struct Case {
    std::string method, target;
    int code;
  } cases[] = {
      {"POST", "/healthz", 405},
      {"GET", "/", 404},
      {"GET", "/healthz/x", 404},
      {"GET", "/settings", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(Do(c.method, c.target).Code(), c.code);
  }
}

}  // namespace
}  // namespace tarnwick::web::admin
