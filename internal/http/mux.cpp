/*
 * Routes HTTP requests by patterns kept as lists of parsed segments. Handle parses a pattern,
 * compares it with those already stored and refuses it if a request could match both with neither
 * narrower; find depends on this, since it scans the list and keeps the narrower of two matches,
 * whatever their order. ServeHTTP asks find for an outcome and then writes the answer or calls the
 * handler. Paths are split while still escaped and decoded after, so an escaped slash does not
 * divide a segment.
 */
#include "internal/http/mux.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/base/text.h"
#include "internal/http/form.h"

namespace tarnwick::http {
namespace {

enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Joins the relations of two parts of a pattern, such as method and path or successive segments. A
// request must fit every part, so one disjoint part makes the whole disjoint. Parts that pull in
// opposite directions overlap: "/{y}/b" against "/a/{x}" is more general, then more specific,
// which gives kOverlaps.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

std::string Unescape(std::string_view s) {
  auto u = PathUnescape(s);
  return u ? *u : std::string(s);
}

// The first segment of a path that starts with '/', still escaped, and the
// rest; a lone "/" is the segment "/".
std::pair<std::string_view, std::string_view> FirstRawSegment(std::string_view path) {
  // Handled apart because cutting the slash here would leave an empty segment, and the "/" stored
  // for {$} could not match it. "/a/" gives "a" with rest "/", and the next call gives "/" with
  // nothing left.
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  return {path.substr(0, i), path.substr(i)};
}

// A segment unescaped: most hold no escape and are used as they are, so
// matching a request against every pattern copies nothing.
class Unescaped {
 public:
  explicit Unescaped(std::string_view raw) : view_(raw) {
    if (raw.find('%') != std::string_view::npos) {
      own_ = Unescape(raw);
      view_ = own_;
    }
  }
  // A copy's view_ could still point into the first object's own_, so copying is ruled out.
  Unescaped(const Unescaped&) = delete;
  Unescaped& operator=(const Unescaped&) = delete;
  [[nodiscard]] std::string_view view() const { return view_; }

 private:
  std::string own_;
  std::string_view view_;
};

// Whether CleanRequestPath leaves p as it is: it starts with '/' and has no
// empty segment (but a last one), no "." and no "..".
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  size_t start = 1;
  // The bound is <= so that the empty segment after a final slash is visited as well. For "/a//b"
  // start becomes 3, where the next slash is also at 3; that segment is empty and not last, so the
  // path is unclean.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != p.size()) return false;
    start = end + 1;
  }
  return true;
}

bool ValidWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // isalpha and isdigit are undefined for negative values, hence the unsigned byte. Bytes from
    // 0x80 up pass, so UTF-8 names are accepted without being decoded.
    auto c = static_cast<unsigned char>(s[i]);
    if (!(std::isalpha(c) || c == '_' || c >= 0x80 || (i > 0 && std::isdigit(c)))) return false;
  }
  return true;
}

// Gives the host without port or brackets: "print.example:8443" becomes "print.example",
// "[::1]:8080" becomes "::1". A bare "::1" has more than one colon and comes back whole.
std::string_view StripHostPort(std::string_view h) {
  if (h.find(':') == std::string_view::npos) return h;
  if (h.front() == '[') {
    size_t end = h.find(']');
    if (end != std::string_view::npos) return h.substr(1, end - 1);
  }
  size_t colon = h.rfind(':');
  if (h.find(':') != colon) return h;  // an IPv6 literal without a port
  return h.substr(0, colon);
}

}  // namespace

// One registered pattern. ParsePattern fills at least one segment, which last() relies on, and
// puts a multi segment only at the end.
struct ServeMux::Pattern {
  struct Segment {
    std::string s;  // literal text, wildcard name, or "/" for {$}
    bool wild = false;
    // Set together with wild, so code that tells them apart must test multi first.
    bool multi = false;
  };
  std::string str;
  std::string method;
  std::string host;
  std::vector<Segment> segs;
  Handler handler;

  [[nodiscard]] const Segment& last() const { return segs.back(); }

  // An empty method takes every method, and GET takes HEAD too, so "GET" is more general than
  // "HEAD" and the two may be registered side by side.
  Rel compareMethods(const Pattern& o) const {
    if (method == o.method) return Rel::kEquivalent;
    if (method.empty()) return Rel::kMoreGeneral;
    if (o.method.empty()) return Rel::kMoreSpecific;
    if (method == "GET" && o.method == "HEAD") return Rel::kMoreGeneral;
    if (o.method == "GET" && method == "HEAD") return Rel::kMoreSpecific;
    return Rel::kDisjoint;
  }

  static Rel compareSegments(const Segment& a, const Segment& b) {
    if (a.multi && b.multi) return Rel::kEquivalent;
    if (a.multi) return Rel::kMoreGeneral;
    if (b.multi) return Rel::kMoreSpecific;
    if (a.wild && b.wild) return Rel::kEquivalent;
    // A plain wildcard refuses the bare trailing slash that {$} stands for, so "/{x}" and "/{$}"
    // are disjoint.
    if (a.wild) return b.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;
    if (b.wild) return a.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
    return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
  }

  Rel comparePaths(const Pattern& o) const {
    if (segs.size() != o.segs.size() && !last().multi && !o.last().multi) return Rel::kDisjoint;
    Rel rel = Rel::kEquivalent;
    size_t i = 0;
    for (; i < segs.size() && i < o.segs.size(); ++i) {
      rel = Combine(rel, compareSegments(segs[i], o.segs[i]));
      if (rel == Rel::kDisjoint) return rel;
    }
    if (i == segs.size() && i == o.segs.size()) return rel;
    // The shorter pattern's multi covers the longer one's remaining segments. "/a/" against
    // "/a/b/c" is more general at the second segment and stays so here.
    if (segs.size() < o.segs.size() && last().multi) return Combine(rel, Rel::kMoreGeneral);
    if (o.segs.size() < segs.size() && o.last().multi) return Combine(rel, Rel::kMoreSpecific);
    return Rel::kDisjoint;
  }

  Rel compare(const Pattern& o) const {
    Rel m = compareMethods(o);
    if (m == Rel::kDisjoint) return m;
    // Method and path both count: "/a" against "GET /" has the wider method but the narrower path,
    // so the result is kOverlaps and Handle refuses the second.
    return Combine(m, comparePaths(o));
  }

  bool conflictsWith(const Pattern& o) const {
    if (host != o.host) return false;
    Rel r = compare(o);
    return r == Rel::kEquivalent || r == Rel::kOverlaps;
  }

  // Whether a request with this method could use the pattern.
  bool methodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Matches a cleaned, escaped path; collects the wildcards' values.
  bool matchPath(std::string_view path, std::vector<std::string>* values) const {
    std::string_view rest = path;
    for (const auto& seg : segs) {
      // The pattern has segments left but the path does not: "/static" fails against "/static/"
      // here, which is why find tries the path again with a slash added.
      if (rest.empty()) return false;
      if (seg.multi) {
        // rest still begins with '/', which is cut off: for "/files/{rest...}" and "/files/a/b/c"
        // the value is "a/b/c". The unnamed multi of a trailing slash adds no value.
        if (values && !seg.s.empty()) values->push_back(Unescape(rest.substr(1)));
        return true;
      }
      auto [raw, r] = FirstRawSegment(rest);
      Unescaped s(raw);
      if (!seg.wild) {
        if (s.view() != seg.s) return false;
      } else {
        if (s.view() == "/") return false;  // a wildcard does not match a trailing slash
        if (values) values->emplace_back(s.view());
      }
      rest = r;
    }
    return rest.empty();
  }

  // The match of path is exact: no part of it is left to a trailing-slash
  // wildcard (Go's exactMatch).
  bool exactMatch(std::string_view path) const {
    if (!last().multi) return true;
    if (!path.empty() && path.back() != '/') return false;
    // "/static/" has two segments, the second its multi. The path "/static/" has two slashes and
    // is exact; "/static/img/" has three and is not.
    return segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

namespace {

base::Result<std::unique_ptr<ServeMux::Pattern>> ParsePattern(std::string_view s) {
  auto fail = [&](std::string why) {
    return base::Fail(base::NewError(fmt::format("http: parsing {}: {}", base::Quote(s), why)));
  };
  if (s.empty()) return fail("empty pattern");
  auto p = std::make_unique<ServeMux::Pattern>();
  p->str = std::string(s);
  std::string_view rest = s;
  size_t sp = s.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p->method = std::string(s.substr(0, sp));
    rest = s.substr(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!ValidHeaderFieldName(p->method))
      return fail(fmt::format("invalid method {}", base::Quote(p->method)));
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("host/path missing /");
  p->host = std::string(rest.substr(0, slash));
  if (p->host.find('{') != std::string::npos)
    return fail("host contains '{' (missing initial '/'?)");
  rest = rest.substr(slash);
  if (!p->method.empty() && p->method != "CONNECT" && rest != CleanRequestPath(rest))
    return fail("non-CONNECT pattern with unclean path can never match");
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      p->segs.push_back({"", true, true});  // trailing slash
      break;
    }
    size_t i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest = rest.substr(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p->segs.push_back({Unescape(seg), false, false});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    // A lone "{" fails here, so seg has at least two characters when size() - 2 is taken below.
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      p->segs.push_back({"/", false, false});
      break;
    }
    // The dots go before the checks on the name: "{...}" leaves an empty name and is refused,
    // "{rest...}" leaves "rest".
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return fail("{...} wildcard not at end");
    if (name.empty()) return fail("empty wildcard");
    if (!ValidWildcardName(name))
      return fail(fmt::format("bad wildcard name {}", base::Quote(name)));
    if (names.contains(name))
      return fail(fmt::format("duplicate wildcard name {}", base::Quote(name)));
    names.emplace(name);
    p->segs.push_back({std::string(name), true, multi});
  }
  return p;
}

}  // namespace

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  if (IsCleanPath(p)) return std::string(p);
  std::string withSlash = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanURLPath(withSlash);
  // The cleaned path has lost its final slash, which tells "/a/b/" from "/a/b" in matching, so it
  // is put back. The root already is a slash and would become "//".
  if (withSlash.back() == '/' && np != "/") np.push_back('/');
  return np;
}

// What find decided. ServeHTTP reads redirect first, then pattern, then allowed; with all three
// unset the answer is 404.
struct ServeMux::Found {
  const Pattern* pattern = nullptr;
  std::vector<std::string> values;
  std::string redirect;              // a 301 target instead of a handler
  std::vector<std::string> allowed;  // for a 405
};

ServeMux::ServeMux() = default;
ServeMux::~ServeMux() = default;

base::Status ServeMux::Handle(std::string_view pattern, Handler h) {
  if (!h) return base::Fail(base::NewError(fmt::format("http: nil handler for {}", pattern)));
  TW_ASSIGN_OR_RETURN(auto p, ParsePattern(pattern));
  p->handler = std::move(h);
  // The check and the push_back share one exclusive lock; otherwise two conflicting patterns could
  // both pass the check from different threads. Parsing needs no lock.
  std::unique_lock lock(mu_);
  for (const auto& q : patterns_) {
    if (p->conflictsWith(*q))
      return base::Fail(base::NewError(fmt::format("http: pattern {} conflicts with pattern {}",
                                                   base::Quote(p->str), base::Quote(q->str))));
  }
  patterns_.push_back(std::move(p));
  return base::Ok();
}

ServeMux::Found ServeMux::find(ServerRequest& r) const {
  Found f;
  std::string escaped = r.url.EscapedPath();
  if (escaped.empty()) escaped = "/";
  std::string_view host = StripHostPort(r.host);
  bool connect = r.method == "CONNECT";
  std::string path = connect ? escaped : CleanRequestPath(escaped);

  std::shared_lock lock(mu_);
  // The most specific of the patterns that match; those naming the host
  // come before those without one.
  auto best = [&](std::string_view m, std::string_view p) -> const Pattern* {
    for (bool withHost : {true, false}) {
      if (withHost && host.empty()) continue;
      const Pattern* win = nullptr;
      for (const auto& pat : patterns_) {
        if (withHost ? pat->host != host : !pat->host.empty()) continue;
        if (!pat->methodMatches(m) || !pat->matchPath(p, nullptr)) continue;
        if (!win) {
          win = pat.get();
          continue;
        }
        // A pattern naming the method exactly beats a GET serving a HEAD.
        if (pat->compare(*win) == Rel::kMoreSpecific) win = pat.get();
      }
      if (win) return win;
    }
    return nullptr;
  };

  const Pattern* p = best(r.method, path);
  // A catch-all such as "/" may match "/static" without being exact; the redirect to "/static/"
  // still goes ahead if a pattern matches that exactly. CONNECT paths are neither cleaned nor
  // redirected.
  if (!connect && (!p || !p->exactMatch(path)) && !path.ends_with('/')) {
    std::string withSlash = path + "/";
    const Pattern* p2 = best(r.method, withSlash);
    if (p2 && p2->exactMatch(withSlash)) {
      f.redirect = CleanRequestPath(escaped) + "/";
      if (!r.url.rawQuery.empty()) f.redirect += "?" + r.url.rawQuery;
      return f;
    }
  }
  // Comes after the slash test so that a path needing both changes, such as "/x/../static", gets
  // one redirect to "/static/" instead of two.
  if (!connect && path != escaped) {
    f.redirect = path;
    if (!r.url.rawQuery.empty()) f.redirect += "?" + r.url.rawQuery;
    return f;
  }
  if (p) {
    f.pattern = p;
    p->matchPath(path, &f.values);
    return f;
  }
  // The set keeps the methods sorted and unique, so the Allow header does not depend on the order
  // of registration.
  std::set<std::string> methods;
  for (const auto& pat : patterns_) {
    if (pat->method.empty()) continue;
    if (!pat->host.empty() && pat->host != host) continue;
    if (pat->matchPath(path, nullptr) ||
        (!path.ends_with('/') && pat->matchPath(path + "/", nullptr)))
      methods.insert(pat->method);
  }
  if (methods.contains("GET")) methods.insert("HEAD");
  f.allowed.assign(methods.begin(), methods.end());
  return f;
}

void ServeMux::ServeHTTP(ResponseWriter& w, ServerRequest& r) {
  if (r.requestURI == "*") {
    if (r.ProtoAtLeast(1, 1)) w.Headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  Found f = find(r);
  if (!f.redirect.empty()) {
    Redirect(w, r, f.redirect, 301);
    return;
  }
  if (!f.pattern) {
    if (!f.allowed.empty()) {
      std::string allow;
      for (const auto& m : f.allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Headers().Set("Allow", allow);
      Error(w, StatusText(405), 405);
      return;
    }
    NotFound(w, r);
    return;
  }
  r.pattern = f.pattern->str;
  size_t vi = 0;
  for (const auto& seg : f.pattern->segs) {
    // The same segments are skipped as in matchPath, which adds one value per named wildcard from
    // left to right, so vi stays in step with f.values.
    if (!seg.wild || seg.s.empty()) continue;
    if (vi < f.values.size()) r.SetPathValue(seg.s, f.values[vi++]);
  }
  // The handler runs outside the lock; patterns are never removed, so the
  // pointer stays valid.
  f.pattern->handler(w, r);
}

}  // namespace tarnwick::http
