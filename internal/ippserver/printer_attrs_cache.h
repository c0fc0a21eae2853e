// Get-Printer-Attributes answers without building the printer's attribute
// list for every request: the list is encoded once per change of what it is
// built from (the printer's slug, name and capabilities, and the server_id
// setting behind its UUID) and its bytes are reused; only the attributes
// that differ by request (isRequestAttr) are encoded for each answer. The
// setting is read again whenever the store has written anything since.
//
// The cache decides nothing about access: the caller has authenticated the
// device and read the printer for this very request, and hands that printer
// in, so a changed printer is seen at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/ippserver/printer_attrs.h"
#include "internal/model/printer.h"

namespace tarnwick::ippserver {

struct server;

class printerAttrCache {
 public:
  // The printer-attributes group of an answer, encoded: its delimiter tag
  // and the attributes that requested selects (as filter selects them), in
  // the list's order. p is the printer as read for this request; v gives
  // the request's own attributes (its Printer is not read). Fails only when
  // an attribute cannot be encoded. Safe for concurrent use.
  [[nodiscard]] base::Result<std::string> Group(
      const server& s, const model::Printer& p, const printerView& v,
      const std::optional<std::vector<std::string>>& requested) const;

  // How many times a printer's set was built (for tests).
  [[nodiscard]] int64_t Builds() const;

 private:
  struct item {
    std::string name;
    std::string bytes;  // the encoded attribute; empty for a request attribute
    bool request = false;
    bool templ = false;  // an isTemplate name
  };
  // One printer's encoded set and what it was built from.
  struct entry {
    std::string slug, name;
    model::Caps caps;
    std::string serverID;
    std::vector<item> items;
  };
  [[nodiscard]] static base::Result<std::shared_ptr<const entry>> build(
      const server& s, const model::Printer& p, const std::string& serverID,
      const base::Result<std::string>& read);

  // More printers than this and the cache starts again.
  static constexpr size_t kMaxPrinters = 1024;

  mutable std::mutex mu_;  // guards every member below
  mutable std::map<int64_t, std::shared_ptr<const entry>> byPrinter_;
  mutable int64_t builds_ = 0;
  // The server_id setting as read while the store's LocalChanges was idStamp_.
  mutable int64_t idStamp_ = -1;
  mutable std::string idValue_;
};

}  // namespace tarnwick::ippserver
