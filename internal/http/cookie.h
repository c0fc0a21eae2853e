// HTTP cookies: reading the Cookie header and writing Set-Cookie, as Go's
// net/http does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/http/header.h"

namespace tarnwick::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  base::Time expires{};  // zero: not sent
  // 0: no Max-Age attribute; negative: "Max-Age=0" (delete now); positive: seconds.
  int maxAge = 0;
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::kDefault;

  // The Set-Cookie value ("tw_session=abc; Path=/; HttpOnly; SameSite=Lax");
  // "" when the name is not a valid cookie name. Bytes a cookie value may
  // not hold are dropped; a value with a space or comma is quoted.
  [[nodiscard]] std::string String() const;
};

// The cookies of a request's Cookie header(s), in order; invalid pairs are
// skipped. With a name, only the cookies of that name.
[[nodiscard]] std::vector<Cookie> ReadCookies(const Header& h, std::string_view name = {});

// Adds a Set-Cookie header for c (nothing when c's name is invalid).
void SetCookie(Header& h, const Cookie& c);

}  // namespace tarnwick::http
