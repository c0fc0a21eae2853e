// Whether a printer being added is one already added at another address,
// by what the printers say of themselves (printer-uuid).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/printers/ipp.h"
#include "internal/web/admin/printer_view.h"

namespace tarnwick::web::admin {

// Asks the IPP printer at uri who it is (printers::Identify).
using identifyFunc =
    std::function<base::Result<printers::Info>(const base::Context& ctx, const std::string& uri)>;

// A printer-uuid as compared: lower case, without "urn:uuid:".
[[nodiscard]] std::string uuidKey(std::string_view uuid);

// The stored IPP printer (other than p itself) that is the printer whose
// printer-uuid is uuid: one at the address of a found entry announcing that
// UUID, else one that says that UUID when asked. The printers are asked at
// once, on threads of this call, for at most a few seconds together (within
// ctx); one that does not answer is no match. nullopt when uuid is empty or
// none is the same. Any thread may call it; identify must be safe to call
// from several threads at once.
[[nodiscard]] std::optional<model::Printer> samePrinterByUUID(
    const base::Context& ctx, const model::Printer& p, std::string_view uuid,
    const std::vector<model::Printer>& stored, const std::vector<discovery::Found>& found,
    const identifyFunc& identify);

// What the IPP printers already added said they are (printer-uuid), by
// their address, so that the found list knows one of them announced at
// another address (added by host name, found at its IP address).
//
// Shared by every request thread; mu_ guards said_ and is never held
// while a printer is asked.
class uuidMemory {
 public:
  // How long an answer is kept, and how soon a printer that did not answer
  // is asked again.
  static constexpr base::Duration kKeep = std::chrono::minutes(10);
  static constexpr base::Duration kRetry = std::chrono::minutes(1);

  explicit uuidMemory(base::Clock now) : now_(std::move(now)) {}

  // The printer at uri says it is uuid (an add, a probe).
  void remember(const std::string& uri, std::string_view uuid);
  // uuidKey of what each stored IPP printer said, by printer id, for those
  // whose answer is kept.
  [[nodiscard]] std::map<int64_t, std::string> known(const std::vector<model::Printer>& stored);
  // When a found entry that unadded would offer announces a UUID, asks the
  // stored IPP printers whose answer is not kept who they are, all at once
  // and for a few seconds at most (within ctx).
  void learn(const base::Context& ctx, const std::vector<model::Printer>& stored,
             const std::vector<discovery::Found>& found, const identifyFunc& identify);

 private:
  struct answer {
    std::string uuid;  // uuidKey; empty: it did not answer
    base::Time at{};
  };
  const base::Clock now_;
  std::mutex mu_;  // guards said_
  std::map<std::string, answer> said_;
};

}  // namespace tarnwick::web::admin
