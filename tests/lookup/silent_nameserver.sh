#!/bin/sh
# Runs a test program where a name lookup that the hosts file does not answer
# asks a name server that never answers: in a private mount namespace whose
# resolv.conf names only a loopback address picked for this run, with the
# longest time-out and the most attempts glibc takes and no search domain.
# The hosts file there maps localhost to 127.0.0.1 and keeps the machine's
# other lines; hosts are looked up in it, then by DNS. The program binds
# port 53 of that address itself (UDP) and answers as its tests say: the
# address is given in OSTREL_SILENT_NAMESERVER.
#   silent_nameserver.sh PROGRAM [ARGUMENT...]
# Exits with 77, saying why, where this cannot be set up.
set -eu
skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (a private mount namespace, port 53)"
command -v unshare >/dev/null 2>&1 || skip "no unshare"
unshare -m true 2>/dev/null || skip "unshare -m is not permitted here"

# From the process number, so that two runs side by side pick different
# addresses, unless OSTREL_NAMESERVER_ADDRESS names one.
address=${OSTREL_NAMESERVER_ADDRESS:-"127.53.$((($$ / 254) % 256)).$(($$ % 254 + 1))"}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'nameserver %s\noptions timeout:30 attempts:3\n' "$address" >"$dir/resolv.conf"
{
  echo "127.0.0.1 localhost"
  if [ -f /etc/hosts ]; then grep -v -w localhost /etc/hosts || true; fi
} >"$dir/hosts"
{
  if [ -f /etc/nsswitch.conf ]; then grep -v '^hosts:' /etc/nsswitch.conf || true; fi
  echo "hosts: files dns"
} >"$dir/nsswitch.conf"

OSTREL_SILENT_NAMESERVER=$address unshare -m sh -c '
  dir=$1
  shift
  for file in resolv.conf hosts nsswitch.conf; do
    mount --bind "$dir/$file" "/etc/$file" || { echo "skipped: cannot bind $dir/$file over /etc/$file"; exit 77; }
  done
  exec "$@"' sh "$dir" "$@"
