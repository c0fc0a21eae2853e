// The raw socket backend (printers of kind raw, and the raw targets of Odoo
// jobs) and the slug of a printer's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/printers/backend.h"
#include "internal/printers/busy.h"

namespace tarnwick::printers {

// Sends the document file unchanged, once, over one TCP connection, then
// half-closes it. Reads nothing from the printer. Errors read
// "raw <host:port>: <cause>" with the cause in the chain (a failed dial keeps
// its identity, such as base::ErrConnRefused); a file that cannot be opened
// gives the file system's error. Made by ForRaw for one attempt. Ready
// tells only whether the printer takes a connection (one that carries no
// byte, so nothing prints): a raw printer says nothing of its state.
class rawBackend final : public Backend, public StateReporter {
 public:
  // The limit on the whole transfer, counted from the moment it begins.
  static constexpr base::Duration kWriteLimit = std::chrono::seconds(30);
  // The limit on setting up the connection.
  static constexpr base::Duration kDialLimit = std::chrono::seconds(5);

  // host: a name or an IP literal (IPv6 without brackets); port 1-65535.
  // writeLimit: kWriteLimit except in tests.
  rawBackend(std::string host, int port, base::Duration writeLimit = kWriteLimit)
      : host_(std::move(host)), port_(port), writeLimit_(writeLimit) {}

  // A context that ends during the transfer makes a waiting write fail at
  // once with the connection's time-out error.
  [[nodiscard]] base::Status Print(const base::Context& ctx, const Doc& doc) override;
  [[nodiscard]] base::Result<bool> Ready(const base::Context& ctx) override;

  // host:port, the host in brackets when it holds a colon.
  [[nodiscard]] std::string address() const;

 private:
  std::string host_;
  int port_;
  base::Duration writeLimit_;
};

// The name of a printer in its address (/p/{key}/{slug}): the display name
// lower-cased, every run of characters other than a-z and 0-9 made one "-",
// no "-" at either end, at most 40 characters; "printer-<id>" when nothing
// is left. Pure; the caller makes it unique.
[[nodiscard]] std::string Slug(std::string_view name, int64_t id);

}  // namespace tarnwick::printers
