#!/usr/bin/env bash
# The admin site in a real browser: Debian's chromium driven by
# playwright-core against the real `tarnwick serve`, inside a private network
# namespace of its own.
#   run.sh TARNWICK_EXE [SPEC]     SPEC: a script beside this one (default admin.mjs)
# Screenshots go to $TW_SHOTS (default /tmp/tw-admin-shots), never the repository.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
spec=${2:-admin.mjs}
source "$here/lib.sh"
need_browser
[[ -x $exe ]] || { echo "no executable $exe" >&2; exit 1; }
exec unshare --net --mount --fork "$here/in_netns.sh" "$exe" "$spec"
