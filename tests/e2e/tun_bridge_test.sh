#!/usr/bin/env bash
# TUN mode end to end, as root: the program headless with the stand-in core,
# the helper service and its service tool beside it, all under a private
# service root. TUN on installs and starts the helper, which then runs the
# core; TUN off brings the core back as the program's own child; the helper
# answers root but not another user, and is uninstalled at the end.
set -euo pipefail
program=$(realpath "${1:?usage: tun_bridge_test.sh Trovadex standin_core Trovadex-service trovadex-sc}")
standin=$(realpath "${2:?}")
helper=$(realpath "${3:?}")
tool=$(realpath "${4:?}")
fixtures=$(cd "$(dirname "$0")/../px-config/fixtures" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the helper service needs root"; exit 77; }

export TROVADEX_SERVICE_ROOT=$work/sysroot
mkdir -p "$TROVADEX_SERVICE_ROOT"
cleanup() {
  "$work/app/Trovadex-service" uninstall > /dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pkill -KILL -f "$work/" 2>/dev/null || true
  rm -rf "$work"
}

# One folder, as installed: the helper starts only the core beside it, so
# the core is a copy, not a link.
mkdir -p "$work/app/resources"
cp "$program" "$work/app/Trovadex"
cp "$helper" "$work/app/Trovadex-service"
cp "$tool" "$work/app/trovadex-sc"
cp "$standin" "$work/app/mihomo"
for f in geoip.metadb geosite.dat; do echo "stand-in $f" > "$work/app/resources/$f"; done

root=$work/home
dir=$root/config/com.core.Trovadex
state=$root/standin
mkdir -p "$dir" "$state"
subscription_on_ports "$fixtures/sub.yaml" "$dir/sub.yaml" "$(free_port)" "$(free_port)"
log_key=$(python3 -c 'print("5a" * 32)')
printf '{"log_scramble_key":"%s"}' "$log_key" > "$root/operator.json"
log_messages() {
  PYTHONPATH=$here python3 -c 'import sys; from program_log import log_messages; print("\n".join(log_messages(sys.argv[1], sys.argv[2])))' \
    "$dir/logs" "$log_key"
}
env -u LANG HOME="$root" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
  TROVADEX_LOG=debug STANDIN_CORE_STATE_DIR="$state" \
  "$work/app/Trovadex" --headless --bridge 127.0.0.1:0 --operator-config "$root/operator.json" \
  > "$root/stdout" 2> "$root/stderr" &
program_pid=$!
pids+=($program_pid)
read -r _ url token <<< "$(wait_line "$root/stdout")" || fail "no bridge line"
invoke() {
  curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "${2:-}" "$url/invoke/$1"
  printf ' %s' "$(cat "$work/body")"
}
ok() {
  local got
  got=$(invoke "$1" "${2:-}")
  [[ "$got" == 200\ * ]] || fail "$1: $got; log: $(log_messages | tail -25)"
  printf '%s' "${got#200 }"
}
curl -sN -H "Authorization: Bearer $token" "$url/events" > "$root/events" &
pids+=($!)
eventually grep -q 'stream open' "$root/events" || fail "the event stream did not open"
tun_events() { grep -c '"enabled":'"$1" "$root/events" || true; }
ok patch_settings "{\"patch\":{\"proxy\":{\"mixed_port\":$(free_port),\"controller_port\":$(free_port)}}}" > /dev/null

core_pids() { pgrep -xf "$work/app/mihomo -d .*" || true; }
parent_of() { ps -o ppid= -p "$1" | tr -d ' '; }
core_reports_tun() {  # the running core's own word on its TUN device
  python3 - "$dir/runtime.yaml" <<'PY'
import json, re, sys, urllib.request
text = open(sys.argv[1], encoding="utf-8").read()
port = re.search(r"^external-controller:\s*'?[^:\n]*:(\d+)", text, re.M).group(1)
secret = re.search(r"^secret:\s*'?([^'\n]*)", text, re.M)
req = urllib.request.Request(f"http://127.0.0.1:{port}/configs")
if secret:
    req.add_header("Authorization", "Bearer " + secret.group(1))
print(str(json.load(urllib.request.urlopen(req, timeout=10))["tun"]["enable"]).lower())
PY
}

# --- the core as our child, the helper not installed ---
ok start_core > /dev/null
[ "$(ok get_tun_status)" = false ] || fail "TUN reported on before the switch"
sidecar=$(core_pids)
[ -n "$sidecar" ] && [ "$(parent_of "$sidecar")" = "$program_pid" ] || fail "no sidecar core: $sidecar"
got=$(ok get_service_status)
[ "$got" = '{"installed":false,"running":false,"status":"NotInstalled"}' ] || fail "get_service_status: $got"

# --- on: the helper is installed and started, and runs the core ---
[ "$(ok toggle_tun_mode '{"enable":true}')" = true ] || fail "toggle_tun_mode true"
eventually test "$(tun_events true)" -ge 1 || fail "no tun-status-changed {enabled: true}"
[ "$(ok get_tun_status)" = true ] || fail "get_tun_status after the switch on"
got=$(ok get_service_status)
[ "$got" = '{"installed":true,"running":true,"status":"Running"}' ] || fail "get_service_status: $got"
! kill -0 "$sidecar" 2>/dev/null || fail "the sidecar outlived the switch"
service_core=$(core_pids)
[ -n "$service_core" ] || fail "no core after the switch"
service_pid=$(parent_of "$service_core")
[ "$service_pid" != "$program_pid" ] || fail "the core is still the program's child"
[ "$(readlink "/proc/$service_pid/exe")" = "$work/app/Trovadex-service" ] ||
  fail "the core's parent is $(readlink "/proc/$service_pid/exe")"
# The helper runs the core in its own folder, on its copy of runtime.yaml,
# with the geodata it took from the resources beside it.
home=$TROVADEX_SERVICE_ROOT/var/lib/trovadex-service
python3 - "$state/argv.json" "$home" <<'PY' || fail "the helper did not run the core with -d HOME -f HOME/config.yaml"
import json, sys
argv = json.load(open(sys.argv[1]))["argv"]
assert argv[1:] == ["-d", sys.argv[2], "-f", sys.argv[2] + "/config.yaml"], argv
PY
cmp -s "$home/config.yaml" "$dir/runtime.yaml" || fail "the core's configuration is not runtime.yaml"
for f in geoip.metadb geosite.dat; do
  cmp -s "$home/$f" "$work/app/resources/$f" || fail "no $f in the helper's folder"
done
[ "$(core_reports_tun)" = true ] || fail "the service's core reports TUN off"
grep -q 'enable: true' <(sed -n '/^tun:/,/^[^ ]/p' "$dir/runtime.yaml") || fail "runtime.yaml without TUN"
grep -q 'enable: true' <(sed -n '/^tun:/,/^[^ ]/p' "$dir/settings.yaml") || fail "the choice was not stored"
[ "$(ok get_core_status | python3 -c 'import json,sys; print(json.load(sys.stdin)["mode"])')" = Service ] ||
  fail "the core manager is not in service mode"
# Reloads reach the service's core, whose home is the helper's folder: the
# file goes to it as its text, never by a path in the user's folder, which
# the core refuses to read. The custom rules arrive and TUN stays on.
ok save_custom_rules '{"rules":{"prepend":["DOMAIN-SUFFIX,custom.example.com,DIRECT"],"append":[]}}' > /dev/null
ok force_reload_config > /dev/null
python3 - "$state/requests.jsonl" <<'PY' || fail "the reloads did not go to the service's core as text"
import json, sys
puts = [r for r in map(json.loads, open(sys.argv[1])) if r["method"] == "PUT" and r["path"] == "/configs"]
assert len(puts) >= 2, puts
for put in puts[-2:]:
    body = json.loads(put["body"])
    assert put["query"].get("force") == "true", put
    assert body["path"] == "" and "DOMAIN-SUFFIX,custom.example.com,DIRECT" in body["payload"], body
PY
ok get_rules | python3 -c '
import json, sys
rules = json.load(sys.stdin)
assert rules[0] == {"type": "DomainSuffix", "payload": "custom.example.com", "proxy": "DIRECT", "size": -1}, rules
' || fail "the service's core does not have the custom rules"
[ "$(core_reports_tun)" = true ] || fail "the service's core reports TUN off after the reloads"
# Another user gets no answer from the helper: root answers, nobody does not.
asks_helper() {  # USER: prints the helper's reply to VERSION, or why there was none
  python3 - "$TROVADEX_SERVICE_ROOT/run/trovadex-service/Trovadex_service" "$1" <<'PY'
import os, pwd, socket, sys
user = pwd.getpwnam(sys.argv[2])
if user.pw_uid != 0:
    os.setgroups([])
    os.setgid(user.pw_gid)
    os.setuid(user.pw_uid)
try:
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(60)
    s.connect(sys.argv[1])
    s.sendall(b"VERSION")
    print(s.recv(64).decode() or "closed unanswered")
except OSError as e:
    print(type(e).__name__)
PY
}
# Up to the socket's own directory the way is open, so what refuses is the
# helper's rule for it.
chmod o+x "$work" "$TROVADEX_SERVICE_ROOT" "$TROVADEX_SERVICE_ROOT/run"
[[ "$(asks_helper root)" == OK\|* ]] || fail "the helper did not answer root"
got=$(asks_helper nobody)
[[ "$got" != OK* ]] || fail "the helper answered user nobody: $got"

# --- off: the core comes back as our child; the helper keeps running ---
[ "$(ok toggle_tun_mode '{"enable":false}')" = false ] || fail "toggle_tun_mode false"
eventually test "$(tun_events false)" -ge 1 || fail "no tun-status-changed {enabled: false}"
[ "$(ok get_tun_status)" = false ] || fail "get_tun_status after the switch off"
eventually test ! -e "/proc/$service_core" || fail "the service's core outlived the switch off"
sidecar=$(core_pids)
[ -n "$sidecar" ] && [ "$(parent_of "$sidecar")" = "$program_pid" ] || fail "the core is not our child again"
[ "$(core_reports_tun)" = false ] || fail "the core reports TUN on after the switch off"
kill -0 "$service_pid" || fail "the helper went with the core"
[ "$(tun_events true)" -eq 1 ] && [ "$(tun_events false)" -eq 1 ] ||
  fail "tun-status-changed sent $(tun_events true) / $(tun_events false) times"

# --- the helper goes ---
ok uninstall_service > /dev/null
got=$(ok get_service_status)
[ "$got" = '{"installed":false,"running":false,"status":"NotInstalled"}' ] || fail "after uninstall: $got"
eventually test ! -e "/proc/$service_pid" || fail "the helper outlived its uninstall"
ok stop_core > /dev/null
echo "tun end to end: ok"
