// ServeMux: the request router, with the patterns of Go 1.22's ServeMux.
//
// A pattern is "[METHOD ][HOST]/[PATH]": "GET /enroll/{code}",
// "POST /p/{key}/{slug}/{job}", "/static/", "GET /{$}", "/files/{rest...}".
// A segment "{name}" matches one path segment, "{name...}" the rest of the
// path, "{$}" only the end of a path that ends in a slash; a pattern that
// ends in "/" matches every path below it. A GET pattern also serves HEAD.
// When several patterns match, the most specific wins (the one whose
// matches are a subset of the others'; a host beats no host); two patterns
// that could match the same request with neither more specific conflict and
// the second is refused. Paths are cleaned first ("/a/../b" is redirected
// to "/b" with 301), "/tree" is redirected to "/tree/" when only the latter
// is registered, a path that matches only under other methods gets 405 with
// an Allow header, and anything else 404 "404 page not found".
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/request.h"
#include "internal/http/response.h"

namespace tarnwick::http {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers h for pattern. Fails for a malformed pattern
  // (`http: parsing "GET /{": ...`) or one that conflicts with a pattern
  // already registered (`http: pattern "/a" conflicts with pattern "GET /"`).
  // Safe to call while requests are served.
  [[nodiscard]] base::Status Handle(std::string_view pattern, Handler h);

  // Routes r: sets r.pattern and the path values, then calls the handler.
  void ServeHTTP(ResponseWriter& w, ServerRequest& r);

  struct Pattern;

 private:
  struct Found;
  Found find(ServerRequest& r) const;

  mutable std::shared_mutex mu_;  // guards patterns_
  std::vector<std::unique_ptr<Pattern>> patterns_;
};

// Go's cleanPath for request paths: a leading '/', path.Clean, and the
// trailing slash kept.
[[nodiscard]] std::string CleanRequestPath(std::string_view p);

}  // namespace tarnwick::http
