# What the end-to-end scripts share; sourced after `set -euo pipefail`.
# Gives a work directory removed at exit, a list of process ids killed at
# exit (append with pids+=($!)), and small helpers.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# free_port: a loopback port free now, below the ephemeral range (ports.py).
free_port() { python3 "$(dirname "${BASH_SOURCE[0]}")/ports.py"; }
# eventually COMMAND...: retries the command until it succeeds; the limit
# only ends a hang, far beyond any wait on a loaded machine.
eventually() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
wait_line() {  # file -> its first line, once written
  eventually test -s "$1" || fail "no first line in $1"
  head -1 "$1"
}
# subscription_on_ports SRC DEST MIXED CONTROLLER: the subscription file SRC
# written to DEST with the given mixed port and controller port, so that
# parallel tests never meet on a fixture's fixed ports.
subscription_on_ports() {
  python3 - "$@" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
text = re.sub(r"^mixed-port:.*$", "mixed-port: " + sys.argv[3], text, flags=re.M)
text = re.sub(r"^external-controller:.*$", "external-controller: 127.0.0.1:" + sys.argv[4], text, flags=re.M)
open(sys.argv[2], "w", encoding="utf-8").write(text)
PY
}
