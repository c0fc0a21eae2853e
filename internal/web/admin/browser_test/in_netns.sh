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
source "$here/lib.sh"
cleanup() {
  stop_serve
  rm -rf "$work"
}
trap cleanup EXIT
start_serve "$exe"
status=0
run_spec "$spec" 50 TW_DATA="$work/data" TW_LAN=192.168.77.1 || status=$?
exit $status
