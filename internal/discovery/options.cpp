/*
 * Fills in what a caller left unset, so that the scan code can call the hooks and use the ports
 * and limits without checking them first. It works on a copy, and an empty hook, a zero number or
 * an empty list counts as unset; tests rely on this to replace just the dial or identify hook.
 */
#include "internal/discovery/found.h"
#include "internal/discovery/internal.h"
#include "internal/platform/dnssd.h"

namespace tarnwick::discovery {

Options withDefaults(const Options& in) {
  Options o = in;
  // A negative wait is replaced too; the other time limits are replaced just when zero.
  if (o.MDNSWait <= base::Duration::zero()) o.MDNSWait = std::chrono::seconds(4);
  if (!o.browse) o.browse = zeroconfBrowse;
  if (!o.prefixes) o.prefixes = hostPrefixes;
  if (!o.dial) o.dial = plainDial;
  if (!o.identify)
    o.identify = [](const base::Context& ctx, const std::string& uri) {
      return printers::Identify(ctx, uri);
    };
  if (!o.lookup) o.lookup = systemLookup;
  if (!o.queues) o.queues = printers::SystemPrinters;
  if (o.ippPort == 0) o.ippPort = 631;
  if (o.rawPort == 0) o.rawPort = 9100;
  if (o.snmpPort == 0) o.snmpPort = 161;
  if (o.httpPort == 0) o.httpPort = 80;
  if (o.probeTimeout == base::Duration::zero()) o.probeTimeout = std::chrono::milliseconds(400);
  if (o.maxProbes == 0) o.maxProbes = 64;
  if (o.hiTimeout == base::Duration::zero()) o.hiTimeout = std::chrono::seconds(1);
  if (o.deadline == base::Duration::zero()) o.deadline = std::chrono::seconds(50);
  if (o.sysfs.empty()) o.sysfs = "/sys";
  if (o.usbIPPPorts.empty())
    for (int p = 60000; p <= 60015; p++) o.usbIPPPorts.push_back(p);
  return o;
}

}  // namespace tarnwick::discovery
