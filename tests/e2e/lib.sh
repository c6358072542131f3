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
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_line() {  # file -> its first line, once written
  for _ in $(seq 1 200); do [ -s "$1" ] && { head -1 "$1"; return; }; sleep 0.05; done
  fail "no first line in $1"
}
