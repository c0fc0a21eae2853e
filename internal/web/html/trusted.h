// Trusted: markup or style written by us and fixed when the program is built,
// put into a page unchanged. Its constructors are consteval, so only constant
// text (a literal, or a constexpr string of static storage) can become
// Trusted; nothing that arrives at run time ever can.
#pragma once

#include <string_view>

namespace tarnwick::web::html {

class Trusted {
 public:
  // Lets a literal become Trusted where a Trusted is expected
  // (page.CSS = "p{margin:0}").
  consteval Trusted(const char* s) : s_(s) {}  // NOLINT(google-explicit-constructor)
  consteval explicit Trusted(std::string_view s) : s_(s) {}

  // The text itself; reading it is harmless, it is only ever written
  // unescaped by the builder.
  [[nodiscard]] constexpr std::string_view View() const { return s_; }
  constexpr operator std::string_view() const { return s_; }  // NOLINT

 private:
  std::string_view s_;  // static storage: a constant expression cannot point elsewhere
};

}  // namespace tarnwick::web::html
