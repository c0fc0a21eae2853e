#!/bin/sh
# Loopback load on a real `tarnwick serve`, with wrk: the admin listener's
# /healthz over kept-alive connections and with a new connection for every
# request, then a public asset over TLS with a new TLS connection for every
# request. Runs inside a private network namespace of its own, so no packet
# leaves this machine (needs root for unshare).
#
#   bench/healthz.sh [TARNWICK] [DURATION] [CONNECTIONS] [THREADS] [TLS_CONNECTIONS] [FLOOD]
#
# Last, the resident memory of serve before and 30 s after FLOOD (1024)
# kept-alive TLS connections asked for the public asset at once, four times:
# what a flood leaves behind once it has gone.
# TARNWICK defaults to build/cmd/tarnwick/tarnwick under the repository.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${TW_BENCH_INSIDE:-}" != 1 ]; then
  command -v wrk >/dev/null || { echo "healthz.sh: wrk is not installed" >&2; exit 1; }
  TW_BENCH_INSIDE=1 exec unshare --net --fork sh "$0" "$@"
fi

exe=${1:-$here/build/cmd/tarnwick/tarnwick}
duration=${2:-10s}
conns=${3:-64}
threads=${4:-4}
tlsconns=${5:-$conns}
flood=${6:-1024}
addr=127.0.0.1:18631
public=https://127.0.0.1:8443/static/favicon-32.png

ip link set lo up
data=$(mktemp -d /tmp/tw-bench-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$data"
}
trap cleanup EXIT INT TERM

TARNWICK_LOG=warn "$exe" serve --data "$data/data" --admin-addr "$addr" \
  --http-addr 127.0.0.1:0 >"$data/serve.log" 2>&1 &
pid=$!
i=0
until "$exe" healthcheck --addr "$addr" >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -gt 100 ]; then echo "healthz.sh: server did not come up" >&2; cat "$data/serve.log" >&2; exit 1; fi
  sleep 0.1
done

echo "== keep-alive: $threads threads, $conns connections, $duration"
wrk -t"$threads" -c"$conns" -d"$duration" --latency "http://$addr/healthz"
echo
echo "== new connection per request (Connection: close): $threads threads, $conns connections, $duration"
wrk -t"$threads" -c"$conns" -d"$duration" --latency -H 'Connection: close' "http://$addr/healthz"
echo
i=0
until curl -ks -o /dev/null "$public"; do
  i=$((i + 1))
  if [ $i -gt 100 ]; then echo "healthz.sh: public side did not come up" >&2; cat "$data/serve.log" >&2; exit 1; fi
  sleep 0.1
done
echo "== new TLS connection per request (public asset): $threads threads, $tlsconns connections, $duration"
wrk -t"$threads" -c"$tlsconns" -d"$duration" --latency -H 'Connection: close' "$public"

echo
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
ulimit -n "$((flood * 2 + 256))" 2>/dev/null || true
before=$(rss)
for round in 1 2 3 4; do
  wrk -t"$threads" -c"$flood" -d5s "$public" >/dev/null 2>&1 || true
done
peak=$(rss)
sleep 30
after=$(rss)
echo "== resident memory: before ${before} KiB, after four floods of $flood TLS connections ${peak} KiB, 30 s later ${after} KiB (${after} - ${before} = $(((after - before) / 1024)) MiB)"
echo "   threads $(awk '/^Threads:/ { print $2 }' "/proc/$pid/status"), descriptors $(ls "/proc/$pid/fd" | wc -l)"

kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=
echo
echo "serve exited with $status"
