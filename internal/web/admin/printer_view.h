// The records of the printers page, its found-printers card and the printer
// edit page, and the pure checks they share: what a printer's address looks
// like in the list, whether the target fields fit a kind, and which found
// printers are not configured yet.
//
// Pure functions and plain values; any thread may call them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/discovery/found.h"
#include "internal/model/printer.h"
#include "internal/web/admin/form_text.h"

namespace tarnwick::web::admin {

// One row of the paper sizes the edit page offers, in this order.
struct mediaSize {
  std::string_view Label;
  std::string_view Name;
  double WidthMM;
  double HeightMM;
};
inline constexpr mediaSize kMediaSizes[] = {
    {"A4", "iso_a4_210x297mm", 210, 297},
    {"A3", "iso_a3_297x420mm", 297, 420},
    {"A5", "iso_a5_148x210mm", 148, 210},
    {"Letter", "na_letter_8.5x11in", 215.9, 279.4},
    {"A1", "iso_a1_594x841mm", 594, 841},
    {"A0", "iso_a0_841x1189mm", 841, 1189},
    {"100×60 mm", "om_100x60mm_100x60mm", 100, 60},
    {"100×150 mm", "om_100x150mm_100x150mm", 100, 150},
    {"100×200 mm", "om_100x200mm_100x200mm", 100, 200},
};

// A configured printer as the list shows it.
struct printerRow : model::Printer {
  std::string Target;  // see target()
  // What the printer says of itself now ("not answering", "out of
  // paper"), ConditionJob 0; else what its newest job met there ("does not
  // answer") and that job's number; empty when neither says anything.
  std::string Condition;
  int64_t ConditionJob = 0;
};

// The manual add form as posted, all texts.
struct addForm {
  std::string Kind = "ipp";
  std::string Name;
  std::string URI;
  std::string Queue;
  std::string Host;
  std::string Port = "9100";
  std::string Language = "pdf";
};

// One row of the found-printers card: the found entry and how it is added.
struct foundRow : discovery::Found {
  std::string Kind;       // ipp, raw, system, usb-ipp or usb-raw
  bool USB = false;       // shown as a USB printer
  bool Labels = false;    // takes ZPL
  std::string Target;     // the address shown
  bool Identify = false;  // offers the Identify button
  bool Weak = false;      // a USB printer without serial number
};

struct printersData {
  std::vector<printerRow> Printers;  // in id order
  bool Searched = false;             // right after a search the administrator asked for
  bool Finder = false;               // the discovery watcher is present
  std::vector<foundRow> Found;       // found printers not yet added
  base::Time Scanned{};              // the watcher's last scan, zero when none
  bool MDNSOff = false;              // the last scan found no mDNS daemon to search through
  std::string FindError;             // a failed search's error text
  addForm Add;
  // A printer the add form's address already is (its warning offers to add
  // the printer anyway); ID 0 when none.
  model::Printer Same;
  // The one-time token of the page's add forms (a second post of the same
  // form shows the printer the first one added); empty when the random
  // source failed.
  std::string Once;
};

struct mediaRow {
  std::string Label;
  std::string Name;
  bool Checked = false;
  bool Envelope = false;  // Label names an envelope ("DL", "#10")
};

// The name a paper size is known by, from its PWG media name.
struct namedSize {
  std::string Label;  // "Legal", "A6", "JIS B5", "DL", "#10"
  bool Envelope = false;
};
// The name of the size of that PWG self-describing media name
// (na_legal_8.5x14in, iso_dl_110x220mm), nullopt for a size without one
// (om_100x60mm_100x60mm, custom sizes).
[[nodiscard]] std::optional<namedSize> mediaNamed(std::string_view pwg);

struct editData {
  model::Printer P;
  std::vector<mediaRow> Media;
  bool Weak = false;               // a USB printer whose identity has no serial number
  std::vector<std::string> Kinds;  // offered in the kind selector
};

// The printer's address as the list shows it: host:port for raw (an IPv6
// host in brackets), the queue for system, else the URI.
[[nodiscard]] std::string target(const model::Printer& p);
[[nodiscard]] std::string joinHostPort(std::string_view host, int64_t port);

// Whether a raw printer's host field holds a host (the port is checked apart).
[[nodiscard]] bool rawHostOK(std::string_view host);

// Sets p's Kind to kind, clears its target fields, checks the posted values
// for the kind and, when they pass, stores those the kind uses and then the
// language. Returns the i18n key of the first failed check, or empty.
[[nodiscard]] std::string fillTarget(model::Printer& p, std::string_view kind, std::string_view uri,
                                     std::string_view queue, std::string_view host,
                                     std::string_view port, std::string_view language);

// The capabilities of a printer whose capabilities are not read from it.
[[nodiscard]] model::Caps defaultCaps(std::string_view language);

// Whether a USB printer of this kind and identity has no serial number.
[[nodiscard]] bool weakUSB(std::string_view kind, std::string_view ident);

// The identity keys of a stored printer and of a found entry.
[[nodiscard]] std::vector<std::string> printerIDs(const model::Printer& p);
[[nodiscard]] std::vector<std::string> foundIDs(const discovery::Found& f);

// The element id of the found card's row of the entry with that key: "found-"
// and the key's bytes in hexadecimal, so that any key gives an id that is
// also a plain anchor, and one entry keeps its id from one scan to the next.
[[nodiscard]] std::string foundRowID(std::string_view key);

// The card's row of a found entry, or false when the add form would refuse it.
[[nodiscard]] bool rowFor(const discovery::Found& f, foundRow& row);

// The rows of the found entries that no stored printer matches, in order.
// uuids: what stored printers said they are (uuidKey by printer id): an
// entry announcing one of those is that printer at another address.
[[nodiscard]] std::vector<foundRow> unadded(const std::vector<discovery::Found>& found,
                                            const std::vector<model::Printer>& stored,
                                            const std::map<int64_t, std::string>& uuids = {});

// The stored printer (other than p itself) at the address of p: the same
// service over ipp:// or ipps:// (631 when no port is given), the same raw
// host and port, queue or USB identity, or an address of a found printer
// whose UUID is also found at p's address; nullopt when none is.
[[nodiscard]] std::optional<model::Printer> samePrinter(const model::Printer& p,
                                                        const std::vector<model::Printer>& stored,
                                                        const std::vector<discovery::Found>& found);

// Whether a printer being added of a USB kind is one of the found entries.
[[nodiscard]] bool fromFound(const std::vector<discovery::Found>& found, const model::Printer& p);

}  // namespace tarnwick::web::admin
