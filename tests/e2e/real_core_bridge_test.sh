#!/usr/bin/env bash
# The core's life over the bridge with the stand-in core as strict as the
# real one, in a network namespace with no route out (so nothing can be
# downloaded): a start on the default configuration, ports that follow the
# file through a forced reload and a restart, a log level the core refuses
# in the settings, a subscription's own controllers left out, and a stop
# that lets the core clean up.
#   real_core_bridge_test.sh PATH-TO-Trovadex PATH-TO-standin_core
set -euo pipefail
program=$(realpath "${1:?usage: real_core_bridge_test.sh PATH-TO-Trovadex PATH-TO-standin_core}")
standin=$(realpath "${2:?}")

# Run by in_empty_netns.sh: only loopback, so nothing can be downloaded.
python3 - <<'PY'
import errno, socket
# No route out: a datagram socket cannot even be pointed at a public address.
try:
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).connect(("192.0.2.1", 53))
    raise SystemExit("this namespace has a route out")
except OSError as e:
    assert e.errno == errno.ENETUNREACH, e
PY

here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../px-config/fixtures
# shellcheck source=lib.sh
source "$here/lib.sh"
core_pids() { pgrep -f "^$work/app/mihomo -d" || true; }
# The shared clean-up, and any core a failed step left behind.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in $(core_pids); do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
# The failure, then the last records of the instance's log for the reader.
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${dir:-}" ]; then
    check 'print("\n".join(log_messages(sys.argv[1], sys.argv[2])[-30:]))' "$dir/logs" "$key" >&2 || true
  fi
  exit 1
}

# The core is looked for beside the program, and the geodata among the
# resources beside it; the stand-in only needs the files to be there.
mkdir -p "$work/app/resources"
cp "$program" "$work/app/Trovadex"
ln -s "$standin" "$work/app/mihomo"
printf 'test country database' > "$work/app/resources/geoip.metadb"
printf 'test site lists' > "$work/app/resources/geosite.dat"

# A log key of our own, so that the log (with the core's output) can be read.
key=5e4d3c2b1a0918273645546372819aabbccddeeff00112233445566778899aab
printf '{"log_scramble_key":"%s"}' "$key" > "$work/operator.json"

cat > "$work/check.py" <<'PY'
import json, sys
from program_log import log_messages  # noqa: F401 (for the checks)

def reply(text, status=200):
    got_status, _, body = text.partition(" ")
    assert got_status == str(status), text
    return json.loads(body)

def yaml_top_keys(path):
    return [l.split(":", 1)[0] for l in open(path, encoding="utf-8").read().splitlines()
            if l and not l[0].isspace() and not l.startswith("#") and ":" in l]

def argv(state):
    return json.load(open(state + "/argv.json"))["argv"]
PY
check() { PYTHONPATH=$work:$here python3 -c "from check import *; $1" "${@:2}"; }

# start NAME [SUB-FILE]: an instance with its own directories and settings
# ports; with a subscription, sets sub_mixed and sub_controller to its ports.
start() {
  local name=$1 sub=${2:-}
  root=$work/$name
  dir=$root/config/com.core.Trovadex
  state=$root/standin
  mkdir -p "$dir" "$state"
  if [ -n "$sub" ]; then
    sub_mixed=$(free_port)
    sub_controller=$(free_port)
    subscription_on_ports "$sub" "$dir/sub.yaml" "$sub_mixed" "$sub_controller"
    cp "$dir/sub.yaml" "$dir/sub.data"
  fi
  env -u LANG -u TROVADEX_LOG HOME="$root" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    STANDIN_CORE_STATE_DIR="$state" \
    "$work/app/Trovadex" --headless --bridge 127.0.0.1:0 --operator-config "$work/operator.json" \
    > "$root/stdout" 2> "$root/stderr" &
  pids+=($!)
  read -r _ url token < <(wait_line "$root/stdout")
  settings_mixed=$(free_port)
  settings_controller=$(free_port)
  ok patch_settings "{\"patch\":{\"proxy\":{\"mixed_port\":$settings_mixed,\"controller_port\":$settings_controller}}}" > /dev/null
}
invoke() {
  curl -s -o "$root/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "${2:-}" "$url/invoke/$1"
  printf ' %s' "$(cat "$root/body")"
}
ok() {  # COMMAND [ARGS]: the body of a 200, else the test fails
  local got
  got=$(invoke "$1" "${2:-}")
  [[ "$got" == 200\ * ]] || fail "$1: $got"
  printf '%s' "${got#200 }"
}
stop_all() { ok stop_core > /dev/null; [ -z "$(core_pids)" ] || fail "a core is left after stop_core"; }

# --- no subscription: the default configuration, whose DNS needs the
# country database, starts offline ---
start plain
ok start_core > /dev/null
check 'a = argv(sys.argv[1]); d = a[a.index("-d") + 1]
import os; assert os.path.getsize(d + "/geoip.metadb") > 0, d' "$state" \
  || fail "the directory the core runs in has no country database: $(cat "$state/argv.json")"
ok get_proxies > /dev/null

# --- stop: SIGTERM first, so that the core can clean up ---
stop_all
check 'm = log_messages(sys.argv[1], sys.argv[2]); assert any("received signal: terminated" in x for x in m), m[-10:]' \
  "$dir/logs" "$key" || fail "the core was not stopped with SIGTERM"

# --- a log level the core refuses, in the settings: the default file keeps
# the built-in level, and the start succeeds ---
ok patch_settings '{"patch":{"general":{"log_level":"warn"}}}' > /dev/null
ok start_core > /dev/null
check 'a = argv(sys.argv[1]); t = "\n" + open(a[a.index("-f") + 1]).read()
assert "\nlog-level: warn\n" not in t and "\nlog-level: trace\n" not in t, t' "$state" \
  || fail "the core was given a log level it refuses"
stop_all

# --- a subscription with ports of its own, and a controller of its own on
# a Unix socket: the file's ports follow through a forced reload and a
# restart; the socket controller never reaches the core ---
sub_with_socket=$work/sub-socket.yaml
# It also names a log level the core refuses.
{ grep -v '^log-level:' "$fixtures/sub.yaml"
  printf 'log-level: warn\nexternal-controller-unix: %s/core.sock\nexternal-ui: ui\n' "$work"; } > "$sub_with_socket"
start ports "$sub_with_socket"
[ "$sub_controller" != "$settings_controller" ] || fail "the ports should differ"
ok start_core > /dev/null
check 'k = yaml_top_keys(sys.argv[1]); assert not {"external-controller-unix", "external-ui"} & set(k), k' \
  "$dir/runtime.yaml" || fail "runtime.yaml kept the subscription's own controller"
[ ! -e "$work/core.sock" ] || fail "the core opened the subscription's socket controller"
grep -qx 'log-level: warning' "$dir/runtime.yaml" || fail "runtime.yaml does not carry the level as warning"
ok save_custom_rules '{"rules":{"prepend":["DOMAIN-SUFFIX,custom.example.com,DIRECT"],"append":[]}}' > /dev/null
ok restart_core > /dev/null
ok get_proxies > /dev/null
ok get_proxy_mode > /dev/null
check 'a = argv(sys.argv[1]); f = a[a.index("-f") + 1]; t = open(f).read()
assert "external-controller: 127.0.0.1:" + sys.argv[2] in t, t' "$state" "$sub_controller" \
  || fail "the restarted core was not given the subscription's controller port"
stop_all
echo "real-core behaviour over the bridge: all checks passed"
