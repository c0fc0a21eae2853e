/*
 * Checks the body that Redirect writes beside its status code, one recorded request per table row.
 * A GET to a local path or an https address gets a link, its ampersands written as HTML entities
 * and its non-ASCII bytes percent-encoded. A javascript: target or an http one at a private
 * address gets the status text alone, and HEAD and POST get an empty body.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/http/test_recorder.h"
#include "internal/http/response.h"

namespace tarnwick::http {
namespace {

TEST(RedirectNoteTest, LinksOnlyToAddressesAPageMayLinkTo) {
  struct {
    std::string_view method, target;
    int code;
    std::string_view body;
  } cases[] = {
      {"GET", "/login", 303, "<a href=\"/login\">See Other</a>.\n\n"},
      {"GET", "/settings?saved=1&x=2#updates", 303,
       "<a href=\"/settings?saved=1&amp;x=2#updates\">See Other</a>.\n\n"},
      {"GET", "/caf\xC3\xA9", 302, "<a href=\"/caf%C3%A9\">Found</a>.\n\n"},
      {"GET", "https://print.example/x", 307,
       "<a href=\"https://print.example/x\">Temporary Redirect</a>.\n\n"},
      {"GET", "javascript:alert(1)", 302, "Found.\n\n"},
      {"GET", "http://192.168.1.20/", 302, "Found.\n\n"},
      {"HEAD", "/login", 303, ""},
      {"POST", "/login", 303, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    ServerRequest r = NewTestRequest(c.method, "/from");
    ResponseRecorder w;
    Redirect(w, r, c.target, c.code);
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(w.Body(), c.body);
  }
}

}  // namespace
}  // namespace tarnwick::http
