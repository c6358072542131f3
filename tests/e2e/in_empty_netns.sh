#!/usr/bin/env bash
# in_empty_netns.sh [--or-fail] [--address A.B.C.D] COMMAND [ARG...]: runs the
# command in a network namespace of its own that has only loopback, up.
# Nothing it opens meets another test's fixed ports (the core's default 9090,
# say), and nothing can leave the machine. Every call makes a new namespace,
# inside another one too (the test command runs all the tests in one).
#
# --address also gives loopback that address, as a /32: the machine's own
# address for what needs one (a TV's pairing server names it), still with no
# route anywhere else.
#
# Where no namespace can be made (not root), it exits 77, which the tests
# take as skipped. With --or-fail (the test command) a user who is not root
# gets one through a user namespace instead, still as that user; where that
# cannot be made either, it says so and exits 1.
set -euo pipefail

# loopback_up [ADDRESS]: lo up, and ADDRESS/32 on it when given.
loopback_up() {
  python3 - "$@" <<'PY'
import fcntl, socket, struct, sys
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
SIOCSIFADDR, SIOCSIFNETMASK = 0x8916, 0x891C
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH", b"lo", 0)))[1]
fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))
def set_address(request, address):
    sockaddr = struct.pack("HH4s8x", socket.AF_INET, 0, socket.inet_aton(address))
    fcntl.ioctl(s, request, struct.pack("16s", b"lo:1") + sockaddr)
if len(sys.argv) > 1:
    set_address(SIOCSIFADDR, sys.argv[1])
    set_address(SIOCSIFNETMASK, "255.255.255.255")
PY
}

if [ "${1:-}" = "--inside" ]; then
  # --inside ADDRESS UID GID COMMAND...: in the new namespace, as its root;
  # with a UID, back to that user (a user namespace's root) afterwards.
  address=$2 uid=$3 gid=$4
  shift 4
  loopback_up ${address:+"$address"}
  export PX_IN_EMPTY_NETNS=1
  [ -z "$uid" ] || exec unshare --map-user="$uid" --map-group="$gid" -- "$@"
  exec "$@"
fi

or_fail="" address=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --or-fail) or_fail=1; shift ;;
    --address) address=${2:?--address needs an IPv4 address}; shift 2 ;;
    *) break ;;
  esac
done
[ "$#" -gt 0 ] || { echo "usage: in_empty_netns.sh [--or-fail] [--address A.B.C.D] COMMAND [ARG...]" >&2; exit 2; }
if unshare --net true 2> /dev/null; then
  exec unshare --net "$0" --inside "$address" "" "" "$@"
fi
if [ -z "$or_fail" ]; then
  echo "SKIP: no network namespace here"
  exit 77
fi
if unshare --map-root-user --net true 2> /dev/null; then
  exec unshare --map-root-user --net "$0" --inside "$address" "$(id -u)" "$(id -g)" "$@"
fi
echo "in_empty_netns: cannot make a network namespace here (run as root, or allow user namespaces)" >&2
exit 1
