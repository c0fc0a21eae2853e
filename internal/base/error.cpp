/*
 * Builds errors as shared, read-only records and compares them by the address of the record, not
 * by text. Failed system calls use the same records: the errno value gives both a readable text
 * and, where one is known, a sentinel that is wrapped for Is() to find.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace tarnwick::base {

namespace {
// Text() and Wrapped() return references, so a nil error needs objects that outlive the call to
// refer to.
const std::string kNilText = "<nil>";
const std::vector<Error> kNoErrors;
}  // namespace

const std::string& Error::Text() const { return rep_ ? rep_->text : kNilText; }

const std::vector<Error>& Error::Wrapped() const { return rep_ ? rep_->wrapped : kNoErrors; }

Error NewError(std::string text) {
  auto rep = std::make_shared<Error::Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error WrapErrors(std::string text, std::vector<Error> wrapped) {
  auto rep = std::make_shared<Error::Rep>();
  rep->text = std::move(text);
  for (auto& w : wrapped)
    if (w) rep->wrapped.push_back(std::move(w));
  return Error(std::move(rep));
}

// Goes depth first through the wrapped errors. The recursion ends because an error can wrap only
// errors that existed before it, so there are no cycles.
bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const auto& w : err.Wrapped())
    if (Is(w, target)) return true;
  return false;
}

std::string ErrnoText(int errnum) {
  // Go's texts for the common ones differ from glibc's only in case.
  char buf[256];
  // This form of strerror_r returns the text, which need not be in buf, so s must be read.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoIdentity(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrExist;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrPermission;
    case ECONNREFUSED:
      return ErrConnRefused;
    case ECONNRESET:
      return ErrConnReset;
    case EPIPE:
      return ErrBrokenPipe;
    case ETIMEDOUT:
    case EAGAIN:
      return ErrTimeout;
    case ENOSPC:
      return ErrNoSpace;
    case EBADF:
      return ErrClosed;
    default:
      return Error();
  }
}

// ENOTDIR on "/x" with op "open" gives "open /x: not a directory", yet Is() finds ErrNotExist in
// it.
Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(errnum);
  std::vector<Error> wrapped;
  if (Error id = ErrnoIdentity(errnum)) wrapped.push_back(id);
  return WrapErrors(std::move(text), std::move(wrapped));
}

}  // namespace tarnwick::base
