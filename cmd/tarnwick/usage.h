// The program's usage: every command with a line each, for `tarnwick help`
// (and -h, --help) and for a bare `tarnwick`.
#pragma once

#include <string_view>

namespace tarnwick::cmd {

inline constexpr std::string_view kUsage =
    "usage: tarnwick version|serve|status|admin-reset|service|update|verify-release|healthcheck|"
    "bench-render|help\n"
    "\n"
    "commands:\n"
    "  serve           run the print server (--data DIR, --admin-addr, --http-addr, ...)\n"
    "  status          print a data folder's version and Odoo links as JSON (--data DIR)\n"
    "  admin-reset     set a new random admin password (--data DIR, --user NAME)\n"
    "  healthcheck     ask the running server's /healthz (--addr HOST:PORT)\n"
    "  service         install, start, stop, query or remove the system service\n"
    "  update          check for a signed release and install it (--check, --channel)\n"
    "  verify-release  check a downloaded release against its signed manifest\n"
    "  bench-render    time the PDF renderer on one file\n"
    "  version         print the version (also --version)\n"
    "  help            print this text (also -h and --help)\n";

}  // namespace tarnwick::cmd
