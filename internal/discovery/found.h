// Found and Options: one discovered printer and the settings of discovery.
#pragma once

#include <string>
#include <vector>

#include "internal/base/time.h"

namespace tarnwick::discovery {

struct Found {
  std::string Key;
  std::string Name;
  std::string Make;
  std::string Model;
  // ipp, ipps, usb-ipp, usb-raw, raw9100 or system.
  std::string Conn;
  std::string URI;
  std::string Host;
  int Port = 0;
  std::string Lang;
  std::string Source;
  std::string Serial;
  std::string Ident;
  std::string Device;
  std::string QueuePort;
  bool OddPort = false;
  std::vector<std::string> Alt;

  bool operator==(const Found&) const = default;
};

// Settings of a scan; the zero value takes every default.
struct Options {
  base::Duration MDNSWait{0};
  bool NoMDNS = false;
  bool NoScan = false;
  bool NoUSB = false;
  bool NoSystem = false;
};

}  // namespace tarnwick::discovery
