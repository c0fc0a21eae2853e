// Small pieces every user of OpenSSL's C interface needs: an owner that
// frees an OpenSSL object with its own free function, and the text of the
// error OpenSSL queued. Include only from sources that link OpenSSL.
#pragma once

#include <fmt/format.h>
#include <openssl/err.h>

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::net {

template <typename T, void (*Free)(T*)>
struct OpenSSLFree {
  void operator()(T* p) const { Free(p); }
};

// Owns one OpenSSL object: OpenSSLPtr<X509, X509_free>.
template <typename T, void (*Free)(T*)>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree<T, Free>>;

// "what: <OpenSSL's first queued error>", or what alone when nothing is
// queued. The queue is emptied so that the next call on this thread starts
// clean.
inline std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

}  // namespace tarnwick::net
