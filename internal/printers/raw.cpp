#include "internal/printers/raw.h"

#include <fmt/format.h>

#include "internal/base/io.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/net/addr.h"
#include "internal/net/tcp.h"

namespace tarnwick::printers {

namespace {
constexpr size_t kMaxSlug = 40;
}

std::string rawBackend::address() const { return net::JoinHostPort(host_, std::to_string(port_)); }

base::Status rawBackend::Print(const base::Context& ctx, const Doc& doc) {
  // The members below are released in reverse order: the context watch,
  // then the connection, then the dial limit, then the file.
  TW_ASSIGN_OR_RETURN(base::io::File file, base::io::File::OpenRead(doc.Path));
  std::string addr = address();

  auto [dialCtx, cancelDial] = base::WithTimeout(ctx, kDialLimit);
  base::ScopeExit dialGuard(cancelDial);
  auto conn = net::Dial(dialCtx, addr);
  if (!conn) return base::Failf("raw {}: {}", addr, conn.error());
  net::Conn& c = **conn;

  base::MonoTime deadline = std::chrono::steady_clock::now() + writeLimit_;
  if (auto ctxDeadline = ctx.Deadline(); ctxDeadline && *ctxDeadline < deadline)
    deadline = *ctxDeadline;
  TW_RETURN_IF_ERROR(c.SetWriteDeadline(deadline));

  // A write that waits on the printer fails at once when the context ends:
  // the deadline moves into the past (the zero instant would mean none).
  base::ScopeExit watch(base::AfterFunc(
      ctx, [&c] { (void)c.SetWriteDeadline(base::MonoTime(std::chrono::seconds(1))); }));

  base::io::CountingWriter out(c);
  if (auto n = base::io::Copy(out, file); !n) {
    // Part of it went, to a printer that keeps no job to ask after: the
    // caller that must not send it again is told so.
    if (out.Count() > 0)
      return base::Fail(base::WrapErrors(
          fmt::format("raw {}: the send failed after {} bytes had gone: {}", addr, out.Count(),
                      n.error().Text()),
          {ErrUnanswered, n.error()}));
    return base::Failf("raw {}: {}", addr, n.error());
  }
  // The end of the data, for printers that wait for it before they print.
  (void)net::CloseWrite(c);
  return base::Ok();
}

base::Result<bool> rawBackend::Ready(const base::Context& ctx) {
  std::string addr = address();
  auto [dialCtx, cancelDial] = base::WithTimeout(ctx, kDialLimit);
  base::ScopeExit dialGuard(cancelDial);
  auto conn = net::Dial(dialCtx, addr);
  if (!conn) return base::Failf("raw {}: {}", addr, conn.error());
  (void)(*conn)->Close();
  return true;
}

std::string Slug(std::string_view name, int64_t id) {
  std::string out;
  bool dash = false;
  auto keep = [&](char c) {
    if (dash && !out.empty()) out.push_back('-');
    dash = false;
    out.push_back(c);
  };
  for (size_t i = 0; i < name.size();) {
    base::Rune r = base::DecodeRune(name.substr(i));
    i += r.len;
    char32_t c = r.r;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    // The two letters outside ASCII whose lower case is an ASCII letter.
    if (c == U'\u0130') c = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    if (c == U'\u212A') c = 'k';  // KELVIN SIGN
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      keep(static_cast<char>(c));
    } else {
      dash = true;
    }
  }
  // Runs at the ends were never written; only the cut can leave one.
  if (out.size() > kMaxSlug) {
    out.resize(kMaxSlug);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  if (out.empty()) return fmt::format("printer-{}", id);
  return out;
}

}  // namespace tarnwick::printers
