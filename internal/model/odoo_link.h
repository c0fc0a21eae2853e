// A connection to an Odoo server's print agent.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::model {

// One Odoo link (a row of the store's odoo_links table).
struct OdooLink {
  int64_t ID = 0;
  std::string Name;
  std::string URL;    // base address of the Odoo server
  std::string Token;  // sent to Odoo, so kept readable
  std::string Site;   // the site whose printers it serves; "main" by default
  bool Enabled = false;
  std::string LastOK;     // RFC 3339 UTC time of the last good poll cycle, or empty
  std::string LastError;  // last failure, cleared by the next success
  std::string Database;   // Odoo database name; may be empty

  bool operator==(const OdooLink&) const = default;
};

}  // namespace tarnwick::model
