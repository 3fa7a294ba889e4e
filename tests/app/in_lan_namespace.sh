#!/bin/sh
# Runs a command as on a machine with a home network: in a user and network namespace of its
# own (no privilege needed), where an interface holds the address 192.168.1.23/24 beside
# loopback, and QUENSTRAL_LAN_ADDRESS names that address for the suites. Nothing outside the
# namespace changes; it goes when the command ends. Exits 77 (skipped) with the reason where
# such namespaces are not allowed or the ip command (iproute2) is missing.
#
#   in_lan_namespace.sh PROGRAM [ARGUMENTS...]
set -u
lan=192.168.1.23
ip=$(command -v ip || { [ -x /usr/sbin/ip ] && echo /usr/sbin/ip; } || { [ -x /sbin/ip ] && echo /sbin/ip; })
if [ -z "$ip" ]; then
  echo "skipped: the ip command (iproute2) is missing" >&2
  exit 77
fi
if ! reason=$(unshare -rn true 2>&1); then
  echo "skipped: user and network namespaces are not allowed here (unshare -rn: $reason)" >&2
  exit 77
fi
# A dummy interface where the kernel has that kind, else one end of a veth pair (both up).
exec unshare -rn sh -c '
  ip=$1 lan=$2; shift 2
  if ! "$ip" link add d0 type dummy 2>/dev/null; then
    "$ip" link add d0 type veth peer name d1 && "$ip" link set d1 up || exit 1
  fi
  "$ip" addr add "$lan/24" dev d0 && "$ip" link set d0 up && "$ip" link set lo up || exit 1
  QUENSTRAL_LAN_ADDRESS=$lan exec "$@"
' in_lan_namespace "$ip" "$lan" "$@"
