#!/usr/bin/env bash
# Runs inside the private network namespace made by run.sh: starts
# `tarnwick serve` on a fresh data folder, runs the browser script against
# it and stops the server by its process id.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
spec=${2:-admin.mjs}
ip link set lo up
# A LAN address of the namespace's own, with a default route that ends in
# it, so that the server finds a local network address for enrollment
# links; nothing can leave the namespace.
ip addr add 192.168.77.1/32 dev lo
ip route add default dev lo src 192.168.77.1
work=$(mktemp -d /tmp/tw-admin-browser.XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
port=18631
TARNWICK_DATA=$work/data "$exe" serve --admin-addr "0.0.0.0:$port" --http-addr "127.0.0.1:18080" \
  >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  if curl -sf -o /dev/null "http://127.0.0.1:$port/healthz"; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then cat "$work/serve.log" >&2; exit 1; fi
  sleep 0.2
done
status=0
TW_BASE="http://127.0.0.1:$port" TW_PROFILES="$work" TW_DATA="$work/data" TW_LAN=192.168.77.1 \
  TW_SHOTS="${TW_SHOTS:-/tmp/tw-admin-shots}" node "$here/$spec" || status=$?
if [[ $status -ne 0 ]]; then
  echo "--- serve log" >&2
  tail -50 "$work/serve.log" >&2
fi
exit $status
