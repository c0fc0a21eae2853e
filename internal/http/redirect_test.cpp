#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/http/response.h"
#include "internal/http/test_recorder.h"

namespace tarnwick::http {
namespace {

// Where Location points: a target without scheme and host is taken
// relative to the request's path and cleaned; any other is sent as given,
// bytes outside ASCII escaped.
TEST(RedirectTest, LocationRelativeToTheRequest) {
  struct {
    std::string_view from, target, location;
  } cases[] = {
      {"/a/b", "login", "/a/login"},
      {"/a/b", "./c/", "/a/c/"},
      {"/a/b", "../x?q=1", "/x?q=1"},
      {"/a/b", "/p//q/../r", "/p/r"},
      {"/a/b", "", "/a/"},
      {"/a/b", "https://h.example/x/../y", "https://h.example/x/../y"},
      {"/a/b", "//h.example/x", "//h.example/x"},
      {"/a/b", "mailto:x@h", "mailto:x@h"},
      {"/a/b", "/caf\xC3\xA9", "/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + std::string(c.target));
    ServerRequest r = NewTestRequest("GET", c.from);
    ResponseRecorder w;
    Redirect(w, r, c.target, 302);
    EXPECT_EQ(w.Headers().Get("Location"), c.location);
  }
}

}  // namespace
}  // namespace tarnwick::http
