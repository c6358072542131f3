#!/usr/bin/env bash
# The program headless with the stand-in core beside it as "mihomo", driven
# over the bridge: start, status, reload, stop; concurrent starts; a core that
# exits at once; a core whose controller never answers.
set -euo pipefail
program=$(realpath "${1:?usage: core_bridge_test.sh PATH-TO-Trovadex PATH-TO-standin_core}")
standin=$(realpath "${2:?}")
fixtures=$(cd "$(dirname "$0")/../px-config/fixtures" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
# The shared clean-up, and anything started from the work folder (the cores
# the programs started) that a failed step left behind.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pkill -KILL -f "$work/" 2>/dev/null || true
  rm -rf "$work"
}

# The core is looked for beside the program, so both stand in one folder.
mkdir -p "$work/app"
cp "$program" "$work/app/Trovadex"
ln -s "$standin" "$work/app/mihomo"
# The geodata an installed program ships beside it; offline the core cannot
# fetch what is missing from the directory it is run with.
mkdir -p "$work/app/resources"
for f in geoip.metadb geosite.dat; do echo "stand-in $f" > "$work/app/resources/$f"; done


# start NAME [ENV=VALUE...]: runs an instance with its own directories; sets url/token.
start() {
  local name=$1; shift
  local root=$work/$name
  mkdir -p "$root/config/com.core.Trovadex" "$root/standin"
  # The subscription's ports win over the settings, so it gets free ones of
  # its own: parallel tests never meet on its fixed ports.
  subscription_on_ports "$fixtures/sub.yaml" "$root/config/com.core.Trovadex/sub.yaml" "$(free_port)" "$(free_port)"
  env -u LANG -u TROVADEX_LOG HOME="$root" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    STANDIN_CORE_STATE_DIR="$root/standin" "$@" \
    "$work/app/Trovadex" --headless --bridge 127.0.0.1:0 > "$root/stdout" 2> "$root/stderr" &
  pids+=($!)
  read -r _ url token <<< "$(wait_line "$root/stdout")" || fail "$name: no bridge line"
  dir=$root/config/com.core.Trovadex
  state=$root/standin
  # Ports of our own, so that parallel tests never meet on the defaults.
  invoke patch_settings "{\"patch\":{\"proxy\":{\"mixed_port\":$(free_port),\"controller_port\":$(free_port)}}}" > /dev/null
}
invoke() {
  curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "${2:-}" "$url/invoke/$1"
  printf ' %s' "$(cat "$work/body")"
}
core_pids() { pgrep -f "^$work/app/mihomo -d" || true; }

# --- start, status, reload, stop ---
start main
got=$(invoke start_core '')
[[ "$got" == 200\ * ]] || fail "start_core: $got $(tail -5 "$work/main/stderr")"
python3 - "$state/argv.json" "$dir" <<'PY' || fail "the core did not get -d DIR -f FILE"
import json, sys
argv = json.load(open(sys.argv[1]))["argv"]
assert argv[1:] == ["-d", sys.argv[2], "-f", sys.argv[2] + "/runtime.yaml"], argv
PY
[ -s "$dir/geoip.metadb" ] || fail "no geodata in the directory the core runs with"
got=$(invoke get_core_status '')
python3 - "${got#200 }" <<'PY' || fail "get_core_status: $got"
import json, sys
s = json.loads(sys.argv[1])
assert s["running"] is True and s["mode"] == "Sidecar" and s["version"], s
PY
[ "$(invoke get_connection_status '')" = "200 true" ] || fail "not connected after start_core"
got=$(invoke reload_config '')
[[ "$got" == 200\ * ]] || fail "reload_config: $got"
grep -q '"method":"PUT","path":"/configs"' "$state/requests.jsonl" || fail "the reload did not reach the core"
pid=$(core_pids)
[ -n "$pid" ] || fail "no core process"
[[ "$(invoke stop_core '')" == 200\ * ]] || fail "stop_core failed"
# The stop kills and reaps the core before it answers.
! kill -0 "$pid" 2>/dev/null || fail "the core process $pid outlived stop_core"
[ -z "$(core_pids)" ] || fail "a core process is left after stop_core"

# --- ten concurrent starts leave exactly one core ---
for _ in $(seq 1 10); do invoke start_core '' > /dev/null & done
wait $(jobs -p | grep -v -F -x -e "${pids[0]}") 2>/dev/null || true
count=$(core_pids | wc -l)
[ "$count" -eq 1 ] || fail "$count cores after ten concurrent start_core calls"
invoke stop_core '' > /dev/null

# --- a core that exits at once ---
start early STANDIN_CORE_EXIT_CODE=3
got=$(invoke start_core '')
# The start command wraps the manager's E3001 into E3003 carrying its reason.
python3 - "$got" <<'PY' || fail "an exiting core was not reported as exited: $got"
import json, sys
status, _, body = sys.argv[1].partition(" ")
assert status == "400", status
record = json.loads(json.loads(body))
assert record["code"] == "E3003" and record["message"] == "运行时错误: 进程已退出 (退出码: 3)", record
PY
[ -z "$(core_pids)" ] || fail "a core process is left after an early exit"

# --- a controller that never answers ---
start silent STANDIN_CORE_NO_LISTEN=1
got=$(invoke start_core '')
[[ "$got" == 400\ * ]] || fail "a silent core was taken for a started one: $got"
python3 - "${got#400 }" <<'PY' || fail "a silent core did not give the readiness failure: $got"
import json, sys
record = json.loads(json.loads(sys.argv[1]))
assert record["code"] == "E3003" and record["message"] == "运行时错误: 等待超时", record
PY
[ -z "$(core_pids)" ] || fail "a core process is left after the readiness failure"

# --- SIGTERM with a running core and the system proxy set: the clean-up of
# the tray's quit runs, the core goes, the proxy is cleared, the exit is 0 ---
log_key=$(python3 -c 'print("3c" * 32)')
printf '{"log_scramble_key":"%s"}' "$log_key" > "$work/operator.json"
start signalled GSETTINGS_BACKEND=keyfile TROVADEX_OPERATOR_CONFIG="$work/operator.json"
program_pid=${pids[-1]}
proxy_mode() { env XDG_CONFIG_HOME="$work/signalled/config" GSETTINGS_BACKEND=keyfile gsettings get org.gnome.system.proxy mode; }
[[ "$(invoke start_core '')" == 200\ * ]] || fail "start_core before the signal"
[[ "$(invoke enable_system_proxy '')" == 200\ * ]] || fail "enable_system_proxy before the signal"
[ "$(proxy_mode)" = "'manual'" ] || fail "the proxy was not set: $(proxy_mode)"
core=$(core_pids)
[ -n "$core" ] || fail "no core before the signal"
kill -TERM "$program_pid"
code=0
wait "$program_pid" || code=$?
[ "$code" -eq 0 ] || fail "exit status $code after SIGTERM"
! kill -0 "$core" 2>/dev/null || fail "the core outlived the program"
[ "$(proxy_mode)" = "'none'" ] || fail "the proxy outlived the program: $(proxy_mode)"
PYTHONPATH=$here python3 - "$work/signalled/config/com.core.Trovadex/logs" "$log_key" <<'PY' || fail "the clean-up's lines are missing"
import sys
from program_log import log_messages
messages = log_messages(sys.argv[1], sys.argv[2])
expected = ["Received SIGTERM, exiting", "Application exiting, cleaning up...", "System proxy cleared",
            "Cleanup completed"]
at = 0
for m in messages:
    if at < len(expected) and m == expected[at]:
        at += 1
assert at == len(expected), messages[-20:]
PY

# --- no subscription: the default configuration is written, its lines
# under the core configuration's own target ---
start plain TROVADEX_OPERATOR_CONFIG="$work/operator.json"
rm "$dir/sub.yaml"
invoke start_core '' > /dev/null  # the lines are written whether or not the core then runs
invoke stop_core '' > /dev/null
PYTHONPATH=$here python3 - "$dir/logs" "$log_key" <<'PY' || fail "the core configuration's lines"
import sys
from program_log import log_records
records = log_records(sys.argv[1], sys.argv[2])
ours = [r for r in records if r["fields"]["message"].startswith(("Mihomo config saved to ", "Created default DNS config at "))]
assert len(ours) == 2, [r["fields"]["message"] for r in records][-30:]
assert all(r["target"] == "px_core::config::mihomo" for r in ours), ours
PY

# --- SIGTERM while a command waits for a core that never comes: the exit
# does not wait for it ---
start waiting
program_pid=${pids[-1]}
curl -s -o /dev/null -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data '{"timeoutMs":1099511627776}' "$url/invoke/wait_api_ready" &
waiter=$!
sleep 0.5  # room for the command to be under way; it is never answered either way
kill -TERM "$program_pid"
code=0
wait "$program_pid" || code=$?
[ "$code" -eq 0 ] || fail "exit status $code after SIGTERM during a long command"
wait "$waiter" 2>/dev/null || true

# --- a program that is killed outright takes its core with it ---
start killed
program_pid=${pids[-1]}
[[ "$(invoke start_core '')" == 200\ * ]] || fail "start_core before the kill"
core=$(core_pids)
[ -n "$core" ] || fail "no core before the kill"
kill -KILL "$program_pid"
wait "$program_pid" 2>/dev/null || true
eventually eval '! kill -0 "$core" 2>/dev/null' || fail "the core outlived a killed program"
echo "core over the bridge: all checks passed"
