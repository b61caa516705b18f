#!/usr/bin/env bash
# Runs a command in a private network namespace that ends with it: loopback, plus a veth pair
# whose one end holds 198.18.0.1/15 (the benchmarking range) for what needs an address that is
# not loopback (libnice gathers no candidates on loopback, nor does Chromium). Tests and benches
# that start peers run here, so that nothing reaches the machine's own interfaces. Needs root.
#   scripts/in-netns.sh COMMAND [ARG...]
# Already inside such a namespace, the command runs as it is.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

address=198.18.0.1
if [ "${KESTROVE_NETNS_ADDRESS:-}" = "$address" ] && ip -4 -o addr show to "$address/32" | grep -q .; then
  exec "$@"
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: a network namespace needs root" >&2
  exit 1
fi

# The kernel here may lack the dummy module; a veth pair needs only what every kernel with
# namespaces has. Both ends are up so that the address has a carrier; no IPv6 link-local
# addresses, so that peers gather one candidate each.
exec unshare --net -- bash -c '
  set -e
  ip link set lo up
  ip link add kvnet0 type veth peer name kvnet1
  for i in kvnet0 kvnet1; do echo 1 >/proc/sys/net/ipv6/conf/$i/disable_ipv6; done
  ip addr add '"$address"'/15 dev kvnet0
  ip link set kvnet1 up
  ip link set kvnet0 up
  export KESTROVE_NETNS_ADDRESS='"$address"'
  exec "$@"' in-netns "$@"
