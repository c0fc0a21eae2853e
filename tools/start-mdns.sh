#!/usr/bin/env bash
# Starts the mDNS daemon (avahi-daemon) unless it runs already: the server
# finds the printers that announce themselves through it. Never stops one.
set -uo pipefail
for comm in /proc/[0-9]*/comm; do
  [[ "$(cat "$comm" 2>/dev/null)" == avahi-daemon ]] && exit 0
done
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
if [[ -d /run/systemd/system ]]; then
  # Enabled too, so that the search is on again after a restart.
  if $SUDO systemctl enable --now avahi-daemon.service >/dev/null 2>&1; then
    echo "started the mDNS daemon (avahi-daemon) for the search for printers"
    exit 0
  fi
  echo "tarnwick: could not start avahi-daemon: the search for printers over mDNS is off;" \
    "see: systemctl status avahi-daemon" >&2
  exit 0
fi
# No systemd runs here (a container, WSL): the owner starts it, once the
# system's message bus runs.
echo "tarnwick: avahi-daemon is not running and this machine has no systemd running:" \
  "the search for printers over mDNS is off until you start it as root with" \
  "'service dbus start; avahi-daemon --daemonize'" >&2
