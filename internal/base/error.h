// Error values: cheap, copyable, comparable by identity through wrapping.
//
// An Error is either nil (default-constructed, false in a boolean context) or
// holds a text, the errors it wraps and optionally a typed detail. Sentinels
// are defined once and tested with Is(); typed errors are reached with As<T>().
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace tarnwick::base {

class Error;
// A new error carrying a typed detail, found later with As<T>().
template <typename T>
[[nodiscard]] Error NewTypedError(std::string text, T detail, std::vector<Error> wrapped = {});

class Error {
 public:
  Error() = default;

  // The error's text; "<nil>" for a nil error.
  [[nodiscard]] const std::string& Text() const;
  explicit operator bool() const { return rep_ != nullptr; }
  // Identity comparison: two errors are equal when they are the same value.
  bool operator==(const Error& other) const { return rep_ == other.rep_; }

  // The errors this one wraps (directly).
  [[nodiscard]] const std::vector<Error>& Wrapped() const;

  // A typed detail (see NewTypedError); nullptr when absent or of another type.
  template <typename T>
  [[nodiscard]] const T* Detail() const {
    if (!rep_ || !rep_->detail || rep_->detail_type != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(rep_->detail.get());
  }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> wrapped;
    std::shared_ptr<const void> detail;
    std::type_index detail_type = std::type_index(typeid(void));
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  friend Error NewError(std::string text);
  friend Error WrapErrors(std::string text, std::vector<Error> wrapped);
  template <typename T>
  friend Error NewTypedError(std::string text, T detail, std::vector<Error> wrapped);

  std::shared_ptr<const Rep> rep_;
};

// A new error with its own identity.
[[nodiscard]] Error NewError(std::string text);
// A new error with the given text that wraps the given (non-nil) errors.
[[nodiscard]] Error WrapErrors(std::string text, std::vector<Error> wrapped);

template <typename T>
Error NewTypedError(std::string text, T detail, std::vector<Error> wrapped) {
  auto rep = std::make_shared<Error::Rep>();
  rep->text = std::move(text);
  for (auto& w : wrapped)
    if (w) rep->wrapped.push_back(std::move(w));
  rep->detail = std::make_shared<const T>(std::move(detail));
  rep->detail_type = std::type_index(typeid(T));
  return Error(std::move(rep));
}

// Whether err is target or wraps it, at any depth.
[[nodiscard]] bool Is(const Error& err, const Error& target);

// The first detail of type T in err's tree (depth first), or nullptr.
template <typename T>
[[nodiscard]] const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* d = err.template Detail<T>()) return d;
  for (const auto& w : err.Wrapped())
    if (const T* d = As<T>(w)) return d;
  return nullptr;
}

namespace detail {
inline void CollectErrors(std::vector<Error>&) {}
template <typename A, typename... Rest>
void CollectErrors(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  CollectErrors(out, rest...);
}
}  // namespace detail

// Formats like fmt::format; every Error argument is written by its text and
// wrapped, so that Is() finds it through the new error ("%w"). Pass
// err.Text() instead to format without wrapping ("%v").
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> wrapped;
  detail::CollectErrors(wrapped, args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return WrapErrors(std::move(text), std::move(wrapped));
}

// Result<T> is std::expected<T, Error> and converts both ways, but is
// [[nodiscard]]: a caller that drops one (and with it the error) gets a
// compiler warning. Drop one on purpose with a (void) cast.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  constexpr Result() = default;
  // From a plain std::expected, so code written for one keeps working.
  constexpr Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  constexpr Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// return base::Fail(err);  in a function returning Result<T> or Status.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

// The error of a Status or Result, or nil when it succeeded.
template <typename T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

// Operating-system and runtime identities, tested with Is().
inline const Error ErrNotExist = NewError("file does not exist");
inline const Error ErrExist = NewError("file already exists");
inline const Error ErrPermission = NewError("permission denied");
inline const Error ErrClosed = NewError("use of closed file or network connection");
inline const Error ErrEOF = NewError("EOF");
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");
inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");
// An I/O deadline (SetDeadline) passed: "i/o timeout".
inline const Error ErrTimeout = NewError("i/o timeout");
inline const Error ErrConnRefused = NewError("connection refused");
inline const Error ErrConnReset = NewError("connection reset by peer");
inline const Error ErrBrokenPipe = NewError("broken pipe");
inline const Error ErrNoSpace = NewError("no space left on device");
inline const Error ErrShortWrite = NewError("short write");

// The Go-style text of an errno value, lower-cased ("no such file or directory").
[[nodiscard]] std::string ErrnoText(int errnum);
// An error for a failed system call on a path, "op path: text", wrapping the
// identity of the errno value (ENOENT is ErrNotExist, EEXIST ErrExist, EACCES
// and EPERM ErrPermission, ECONNREFUSED ErrConnRefused, ...). An empty path
// gives "op: text".
[[nodiscard]] Error ErrnoError(std::string_view op, std::string_view path, int errnum);
// The identity error for errno, or nil when it has none.
[[nodiscard]] Error ErrnoIdentity(int errnum);

}  // namespace tarnwick::base

template <>
struct fmt::formatter<tarnwick::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnwick::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

// Propagation helpers for Status / Result returning functions.
#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)

// TW_RETURN_IF_ERROR(expr): expr is a Status or Result; on failure, return its error.
#define TW_RETURN_IF_ERROR(expr)                                          \
  do {                                                                    \
    auto&& tw_status_ = (expr);                                           \
    if (!tw_status_) return ::tarnwick::base::Fail(tw_status_.error());   \
  } while (0)

// TW_ASSIGN_OR_RETURN(auto x, expr): on success move the value into x.
#define TW_ASSIGN_OR_RETURN(lhs, expr) \
  TW_ASSIGN_OR_RETURN_IMPL(TW_CONCAT(tw_result_, __LINE__), lhs, expr)
#define TW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                   \
  auto tmp = (expr);                                               \
  if (!tmp) return ::tarnwick::base::Fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
