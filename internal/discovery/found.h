// Found and Options: one discovered printer and the settings of discovery.
//
// Every discovery source reports printers as Found records; one Options
// value configures a whole scan and every step of it. The server passes the
// zero Options, so every default applies (withDefaults).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/net/conn.h"
#include "internal/printers/ipp.h"
#include "internal/printers/system_queues.h"

namespace tarnwick::discovery {

struct Found {
  // Identity across scans; set by the merge only.
  std::string Key;
  std::string Name;
  std::string Make;
  std::string Model;
  // ipp, ipps, usb-ipp, usb-raw, raw9100 or system.
  std::string Conn;
  // ipp(s)://... for ipp, ipps and usb-ipp; raw://host:port for raw9100; the
  // queue name for system; the USB identity for usb-raw.
  std::string URI;
  // Host name or IP literal ("localhost" for usb-ipp); a link-local IPv6
  // literal always carries its zone ("fe80::1%eth0").
  std::string Host;
  int Port = 0;
  // zpl or pdf.
  std::string Lang;
  // mdns, usb, scan or system.
  std::string Source;
  std::string Serial;
  // The printer's UUID as its DNS-SD TXT record gives it (lower case, no
  // "urn:uuid:"); one printer announced over several services carries one.
  std::string UUID;
  std::string Ident;
  std::string Device;
  std::string QueuePort;
  bool OddPort = false;
  // The distinct URIs of every finding merged into this entry, sorted.
  std::vector<std::string> Alt;

  bool operator==(const Found&) const = default;
};

// One service instance as a DNS-SD browse delivers it.
struct entry {
  std::string Service;   // the browsed type, "_ipp._tcp"
  std::string Instance;  // the announced name
  std::string Host;      // target host name as announced, usually ending in "."
  // IPv4 addresses first, then IPv6 ones; a link-local IPv6 address carries
  // the zone of the interface it was seen on ("fe80::1%eth0").
  std::vector<std::string> IPs;
  int Port = 0;
  std::vector<std::string> Text;  // TXT strings, normally key=value

  bool operator==(const entry&) const = default;
};

// An interface address with its prefix length.
struct Prefix {
  std::string IP;  // IPv4 dotted or IPv6 text
  int Bits = 0;
  bool operator==(const Prefix&) const = default;
};

using BrowseFunc = std::function<std::pair<std::vector<entry>, base::Error>(
    const base::Context& ctx, const std::string& service, base::Duration wait)>;
using PrefixesFunc = std::function<base::Result<std::vector<Prefix>>()>;
// network is "tcp" or "udp"; address is a joined host and port.
using DialFunc = std::function<base::Result<std::unique_ptr<net::Conn>>(
    const base::Context& ctx, const std::string& network, const std::string& address)>;
using IdentifyFunc =
    std::function<base::Result<printers::Info>(const base::Context& ctx, const std::string& uri)>;
using QueuesFunc =
    std::function<base::Result<std::vector<printers::SystemPrinter>>(const base::Context& ctx)>;
using LookupFunc = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx,
                                                                        const std::string& host)>;

// Settings of a scan; the zero value takes every default.
struct Options {
  base::Duration MDNSWait{0};
  bool NoMDNS = false;
  bool NoScan = false;
  bool NoUSB = false;
  bool NoSystem = false;

  // Hooks; unset means the real thing.
  BrowseFunc browse;                    // the platform's DNS-SD browser
  PrefixesFunc prefixes;                // the machine's interface prefixes (hostPrefixes)
  std::vector<std::string> extraHosts;  // IP literals probed beside the subnets
  DialFunc dial;                        // every connection discovery opens
  IdentifyFunc identify;                // printers::Identify
  LookupFunc lookup;                    // the system's host-name resolver
  QueuesFunc queues;                    // the machine's print queues (printers::SystemPrinters)

  int ippPort = 0;                 // 631
  int rawPort = 0;                 // 9100
  int snmpPort = 0;                // 161
  int httpPort = 0;                // 80
  base::Duration probeTimeout{0};  // 400 ms: one TCP connect
  int maxProbes = 0;               // 64 probes at once
  base::Duration hiTimeout{0};     // 1 s: the answer to ~HI
  base::Duration deadline{0};      // 50 s: one whole Run
  std::string sysfs;               // "/sys"
  std::vector<int> usbIPPPorts;    // 60000 to 60015
};

// A copy of opts in which every field at its zero value has its default
// (MDNSWait: any value of zero or less). opts itself is not changed.
[[nodiscard]] Options withDefaults(const Options& opts);

}  // namespace tarnwick::discovery
