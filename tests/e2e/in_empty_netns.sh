#!/usr/bin/env bash
# in_empty_netns.sh COMMAND [ARG...]: runs the command in a network namespace
# of its own that has only loopback, up. Nothing it opens meets another
# test's fixed ports (the core's default 9090, say), and nothing can leave
# the machine. Where no namespace can be made (not root), it exits 77, which
# the tests take as skipped.
set -euo pipefail
if [ -z "${PX_IN_EMPTY_NETNS:-}" ]; then
  unshare --net true 2>/dev/null || { echo "SKIP: no network namespace here"; exit 77; }
  exec unshare --net env PX_IN_EMPTY_NETNS=1 "$0" "$@"
fi
python3 - <<'PY'
import fcntl, socket, struct
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH", b"lo", 0)))[1]
fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))
PY
exec "$@"
