#!/usr/bin/env bash
# in_empty_netns.sh [--or-fail] COMMAND [ARG...]: runs the command in a
# network namespace of its own that has only loopback, up. Nothing it opens
# meets another test's fixed ports (the core's default 9090, say), and
# nothing can leave the machine. Every call makes a new namespace, inside
# another one too (the test command runs all the tests in one).
#
# Where no namespace can be made (not root), it exits 77, which the tests
# take as skipped. With --or-fail (the test command) a user who is not root
# gets one through a user namespace instead, still as that user; where that
# cannot be made either, it says so and exits 1.
set -euo pipefail

loopback_up() {
  python3 - <<'PY'
import fcntl, socket, struct
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH", b"lo", 0)))[1]
fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))
PY
}

case "${1:-}" in
  --inside)  # the new namespace, as root
    shift
    loopback_up
    export PX_IN_EMPTY_NETNS=1
    exec "$@"
    ;;
  --inside-as)  # the new namespace, as root of a user namespace: lo up, then the user again
    uid=$2 gid=$3
    shift 3
    loopback_up
    export PX_IN_EMPTY_NETNS=1
    exec unshare --map-user="$uid" --map-group="$gid" -- "$@"
    ;;
esac

or_fail=""
if [ "${1:-}" = "--or-fail" ]; then
  or_fail=1
  shift
fi
[ "$#" -gt 0 ] || { echo "usage: in_empty_netns.sh [--or-fail] COMMAND [ARG...]" >&2; exit 2; }
if unshare --net true 2> /dev/null; then
  exec unshare --net "$0" --inside "$@"
fi
if [ -z "$or_fail" ]; then
  echo "SKIP: no network namespace here"
  exit 77
fi
if unshare --map-root-user --net true 2> /dev/null; then
  exec unshare --map-root-user --net "$0" --inside-as "$(id -u)" "$(id -g)" "$@"
fi
echo "in_empty_netns: cannot make a network namespace here (run as root, or allow user namespaces)" >&2
exit 1
