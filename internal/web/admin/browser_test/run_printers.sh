#!/usr/bin/env bash
# The printer pages and the found-printers card in a real browser: Debian's
# chromium driven by playwright-core against the real `tarnwick serve`, in a
# private network namespace joined to a second one where the printers run.
#   run_printers.sh TARNWICK_EXE [SPEC]   SPEC: a script beside this one (default printers.mjs)
# Screenshots go to $TW_SHOTS (default /tmp/tw-admin-shots), never the repository.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
spec=${2:-printers.mjs}
source "$here/lib.sh"
need_browser
for p in ippeveprinter socat avahi-daemon dbus-daemon ip unshare curl; do
  command -v "$p" >/dev/null || skip "$p is missing"
done
[[ -x $exe ]] || { echo "no executable $exe" >&2; exit 1; }
exec unshare --net --mount --fork "$here/printers_netns.sh" "$exe" "$spec"
