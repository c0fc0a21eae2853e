#!/usr/bin/env bash
# Runs inside the private network namespace made by run_printers.sh. This
# side (10.77.0.1/24 on "tws") runs `tarnwick serve`; a second namespace
# joined by a veth pair ("twp") holds the printers:
#   10.77.0.2:631   ippeveprinter "Peer Office", for discovery to find
#   10.77.0.3:9100  socat answering the ZPL host query (~HI) like a label printer
#   10.77.0.5:9100  socat as a silent raw printer
#   10.77.0.6:8632  ippeveprinter with duplex and its media list, added by hand
#   10.77.0.7:9101  socat as a raw printer added by hand
# Every process is stopped by its id on the way out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
spec=${2:-printers.mjs}
ip link set lo up
work=$(mktemp -d /tmp/tw-printers-browser.XXXXXX)
peer=$work/peer
mkdir -p "$peer/spool1" "$peer/spool2" "$peer/services"
source "$here/lib.sh"
peer_pid=
cleanup() {
  stop_serve
  if [[ -n $peer_pid ]]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
  ip link del tws 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Nothing of the machine's own DNS-SD daemon or system bus may be reached
# from here (unix sockets cross network namespaces).
mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus

cat >"$peer/bus.conf" <<C
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$peer/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_destination="*"/><allow receive_sender="*"/></policy>
<includedir>/usr/share/dbus-1/system.d</includedir></busconfig>
C
printf '[server]\nhost-name=twpeer\nallow-interfaces=twp\nuse-ipv6=no\n[publish]\npublish-workstation=no\npublish-hinfo=no\npublish-addresses=no\n[wide-area]\nenable-wide-area=no\n' >"$peer/avahi.conf"
printf '127.0.0.1 localhost\n10.77.0.2 peer-office\nfd77::2 peer-office\n10.77.0.6 peer-manual\nfd77::6 peer-manual\n' >"$peer/etc-hosts"
printf "head -c 3 >/dev/null; printf '\\\\002ZT410-203dpi,V75.20.01Z,8,8176KB\\\\003'\n" >"$peer/hi.sh"
cat >"$peer/peer.sh" <<P
pids=''
stop() { for p in \$pids; do kill \$p 2>/dev/null; done; wait; exit 0; }
trap stop TERM INT
while ! ip link show twp >/dev/null 2>&1; do sleep 0.02; done
ip link set lo up
for a in 2 3 5 6 7; do ip addr add 10.77.0.\$a/24 dev twp; done
# ippeveprinter listens on every address of its -n name, IPv4 and IPv6.
ip -6 addr add fd77::2/64 dev twp nodad
ip -6 addr add fd77::6/64 dev twp nodad
ip link set twp up
mount --bind $peer/etc-hosts /etc/hosts
mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon
mount --bind $peer/services /etc/avahi/services
dbus-daemon --config-file=$peer/bus.conf --nofork --nopidfile >$peer/dbus.log 2>&1 & pids="\$pids \$!"
while [ ! -S $peer/bus ]; do sleep 0.02; done
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$peer/bus
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f $peer/avahi.conf >$peer/avahi.log 2>&1 & pids="\$pids \$!"
while [ ! -S /run/avahi-daemon/socket ]; do sleep 0.02; done
ippeveprinter -r off -n peer-office -p 631 -d $peer/spool1 -f application/pdf,image/pwg-raster 'Peer Office' >$peer/eve1.log 2>&1 & pids="\$pids \$!"
ippeveprinter -r off -n peer-manual -p 8632 -2 -d $peer/spool2 -f application/pdf 'Front Desk' >$peer/eve2.log 2>&1 & pids="\$pids \$!"
socat TCP-LISTEN:9100,bind=10.77.0.3,reuseaddr,fork SYSTEM:'sh $peer/hi.sh' >$peer/zpl.log 2>&1 & pids="\$pids \$!"
socat -u TCP-LISTEN:9100,bind=10.77.0.5,reuseaddr,fork OPEN:$peer/raw5,creat,append >$peer/raw5.log 2>&1 & pids="\$pids \$!"
socat -u TCP-LISTEN:9101,bind=10.77.0.7,reuseaddr,fork OPEN:$peer/raw7,creat,append >$peer/raw7.log 2>&1 & pids="\$pids \$!"
touch $peer/ready
while :; do sleep 1 & wait \$!; done
P
unshare --net --mount bash "$peer/peer.sh" >"$peer/peer.log" 2>&1 &
peer_pid=$!
# unshare moves itself into the new namespace and then runs the shell in
# its place: once it is there, the link can go to it.
self=$(readlink /proc/self/ns/net)
for _ in $(seq 1 250); do
  theirs=$(readlink "/proc/$peer_pid/ns/net" 2>/dev/null || true)
  [[ -n $theirs && $theirs != "$self" ]] && break
  sleep 0.02
done
ip link add tws type veth peer name twp netns "$peer_pid"
ip addr add 10.77.0.1/24 dev tws
ip link set tws up
for _ in $(seq 1 500); do [[ -e $peer/ready ]] && break; sleep 0.04; done
[[ -e $peer/ready ]] || { echo "the printers' namespace did not come up" >&2; cat "$peer"/*.log >&2; exit 1; }
for target in 10.77.0.2:631 10.77.0.6:8632; do
  up=
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://$target/"; then up=1; break; fi
    sleep 0.2
  done
  [[ -n $up ]] || { echo "no printer answers at $target" >&2; tail "$peer"/*.log >&2; exit 1; }
done

start_serve "$exe"
status=0
run_spec "$spec" 60 || status=$?
if [[ $status -ne 0 ]]; then
  for f in "$peer"/*.log; do echo "--- $f" >&2; tail -20 "$f" >&2; done
fi
exit $status
