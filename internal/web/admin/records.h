// The data records of the device, jobs and Odoo pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/device.h"
#include "internal/model/job.h"
#include "internal/model/odoo_link.h"
#include "internal/model/printer.h"
#include "internal/web/html/url.h"

namespace tarnwick::web::admin {

// A device as the list shows it.
struct deviceRow : model::Device {
  std::string Printers;  // the names of its allowed printers
  // The same names one by one (empty when every printer is allowed), so
  // that the page can keep each name's own direction.
  std::vector<std::string> PrinterNames;
  std::string Label;  // the name to show
  // Over its share of the spool: what its unprinted jobs hold and its
  // share, in MiB.
  bool OverShare = false;
  int64_t HeldMiB = 0;
  int64_t ShareMiB = 0;
};

// Both device pages: the list, and the new-device form with its link page.
struct devicesData {
  std::vector<deviceRow> Devices;
  std::vector<model::Printer> Printers;
  std::string Name;                  // typed into the new-device form
  std::vector<int64_t> Selected;     // ticked printers, no repeats, in posted order
  bool Created = false;              // an enrollment link was just made
  std::string Device;                // the label of the device whose link is shown
  std::string Link;                  // the enrollment link
  std::optional<html::URL> LinkURL;  // the same, as an address for the page
  std::optional<html::URL> QR;       // the link's QR code as a PNG data URL
  bool Renewal = false;              // the link page of a renewal
  std::string Once;                  // the once token of the new-device form or of the renew forms
};

// One piece of a job's sender: a value from outside (a device label, a user
// name) or words of ours.
struct fromPart {
  std::string Text;
  bool Outside = false;
  // The " · " between the device and the user name: the page keeps it with
  // the name before it, so that no line starts with it.
  bool Sep = false;
};

struct jobRow : model::Job {
  std::string Printer;              // the printer's name or the raw target
  bool PrinterIsTarget = false;     // Printer is the raw target (an address)
  std::string From;                 // who sent the job
  std::vector<fromPart> FromParts;  // the same in pieces, as the page shows it
  std::string Hint;                 // a translated hint for the error, or empty
  // What holds a printing job at its printer, translated, or empty.
  std::string Waiting;
  // A failed Odoo job's row that a later row of the same Odoo job replaced
  // (Odoo offered the job again): the id of that row, else 0.
  int64_t ReplacedBy = 0;
  // Cancelled by its sender: shown as cancelled, not as failed.
  bool Canceled = false;
  // Its last answer was busy, which counts no attempt.
  bool BusyUncounted = false;
};

struct jobsData {
  std::vector<jobRow> Jobs;
};

// A link as the page shows it: Token is always empty.
struct odooRow : model::OdooLink {
  bool HasToken = false;
  // A refused form had a token typed in, which was not kept (the form never
  // holds a token): it has to be entered again.
  bool TokenDropped = false;
};

// The ids of an Odoo link's form (its card, and its anchor) and of one of
// its fields: "odoo-<link id>" and "odoo-<link id>-<field>"; id 0 is the
// new-link form.
[[nodiscard]] inline std::string odooFormID(int64_t id) { return "odoo-" + std::to_string(id); }
[[nodiscard]] inline std::string odooFieldID(int64_t id, std::string_view field) {
  return odooFormID(id) + "-" + std::string(field);
}

struct odooData {
  std::vector<odooRow> Links;
  odooRow New;       // the form of a new link
  std::string Once;  // the new-link form's once token
};

}  // namespace tarnwick::web::admin
