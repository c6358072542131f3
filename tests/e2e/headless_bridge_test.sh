#!/usr/bin/env bash
# Starts the program headless with the loopback bridge, drives a few commands
# over HTTP and reads back one record of its scrambled log.
set -euo pipefail
program=${1:?usage: headless_bridge_test.sh PATH-TO-Trovadex}
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
unset TROVADEX_LOG LANG
golden_yaml=$(dirname "$0")/../px-config/golden/default_settings.yaml
golden_json=$(dirname "$0")/../px-config/golden/default_settings.json
key=5f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0
printf '{"log_scramble_key":"%s"}' "$key" > "$work/operator.json"

"$program" --headless --bridge 127.0.0.1:0 --operator-config "$work/operator.json" \
  > "$work/stdout" 2> "$work/stderr" &
pid=$!
pids+=("$pid")
started() {  # the bridge line is out; a program that exited fails the test at once
  kill -0 "$pid" 2>/dev/null || { cat "$work/stderr" >&2; fail "the program exited early"; }
  [ -s "$work/stdout" ]
}
eventually started || fail "no bridge line"
read -r word url token < "$work/stdout" || fail "no bridge line"
[ "$word" = bridge ] || fail "unexpected first line: $(cat "$work/stdout")"
[[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "bad bridge address $url"
[[ "$token" =~ ^[0-9a-f]{32}$ ]] || fail "bad token $token"
[ "$(wc -l < "$work/stdout")" -eq 1 ] || fail "more than one line on standard output"

invoke() {  # name body -> "status body"
  curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "${2:-}" "$url/invoke/$1"
  printf ' %s' "$(cat "$work/body")"
}
expect() {  # name body expected
  local got
  got=$(invoke "$1" "$2")
  [ "$got" = "$3" ] || fail "$1: expected [$3], got [$got]"
}

expect get_version '' '200 "1.0.0"'
# An inline command ignores its arguments; another reads its keys from an
# object, so a list has none of them.
expect get_version '[]' '200 "1.0.0"'
expect get_version 'null' '200 "1.0.0"'
expect select_proxy '[]' '400 "invalid args `group` for command `select_proxy`: command select_proxy missing required key group"'
expect get_traffic_stats '[1]' '200 {"upload":0,"download":0,"upload_speed":0,"download_speed":0}'
expect get_event_names '{}' '200 {"connectionChange":"connection-change","coreStatusChange":"core-status-change","errorOccurred":"error-occurred","logMessage":"log-message","trafficUpdate":"traffic-update"}'
expect GET_VERSION '' '404 "Command GET_VERSION not found"'
expect 'get_version%20' '' '404 "Command get_version  not found"'
expect select_proxy '{"group":"G"}' '400 "invalid args `proxy` for command `select_proxy`: command select_proxy missing required key proxy"'
expect check_proxy '{"host":"127.0.0.1","port":70000}' '400 "invalid args `port` for command `check_proxy`: invalid value: integer `70000`, expected u16"'
expect get_traffic_stats '' '200 {"upload":0,"download":0,"upload_speed":0,"download_speed":0}'
status=$(curl -s -o /dev/null -w '%{http_code}' -X POST --data '' "$url/invoke/get_version")
[ "$status" = 401 ] || fail "a request without the token got $status"

# Settings through the bridge: the defaults on a fresh directory, in the file's exact layout.
settings_dir=$XDG_CONFIG_HOME/com.core.Trovadex
[ "$(invoke get_settings '')" = "200 $(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), separators=(",",":")))' "$golden_json")" ] \
  || fail "get_settings did not answer the defaults"
cmp -s "$settings_dir/settings.yaml" "$golden_yaml" || fail "settings.yaml differs from the golden file"
got=$(invoke patch_settings '{"patch":{"proxy":{"mixed_port":9090}}}')
[[ "$got" == 400\ * ]] || fail "equal ports were not refused: $got"
python3 - "${got#400 }" <<'PY' || fail "the refusal is not E3003 naming proxy"
import json, sys
record = json.loads(json.loads(sys.argv[1]))
assert record["code"] == "E3003" and "(proxy)" in record["message"], record
PY
cmp -s "$settings_dir/settings.yaml" "$golden_yaml" || fail "a refused patch changed settings.yaml"
exported=$(invoke export_settings '')
[[ "$exported" == 200\ * ]] || fail "export_settings: $exported"
import_body=$(python3 -c 'import json,sys; print(json.dumps({"json": json.loads(sys.argv[1])}))' "${exported#200 }")
got=$(invoke import_settings "$import_body")
[ "$got" = "$(invoke get_settings '')" ] || fail "import of the export is not the identity: $got"

# A settings.yaml torn in the middle of a value loads from the backup.
invoke patch_settings '{"patch":{"tun":{"interface_name":"0123"}}}' > /dev/null
invoke patch_settings '{"patch":{"proxy":{"mixed_port":7002}}}' > /dev/null
python3 - "$settings_dir/settings.yaml" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
open(sys.argv[1], "w", encoding="utf-8").write(text[: text.index("'0123'") + 3])
PY
got=$(invoke get_settings '')
python3 - "${got#200 }" <<'PY' || fail "a torn settings.yaml did not load from the backup: $got"
import json, sys
s = json.loads(sys.argv[1])
assert s["proxy"]["mixed_port"] == 7890 and s["tun"]["interface_name"] == "0123", s
PY

# Records given as the lists of their members in order.
expect save_window_state '{"state":[800,600,-5,null,false,true]}' '200 null'
expect get_window_state '' '200 {"width":800,"height":600,"x":-5,"y":null,"maximized":false,"fullscreen":true}'
expect save_settings '{"settings":[["ko-KR"],[7101,7102]]}' '200 null'
got=$(invoke patch_settings '{"patch":[["ja-JP",null,null,null,null,null,null],null,null,{"sidebar_collapsed":true}]}')
python3 - "${got#200 }" <<'PY' || fail "the patch given as a list: $got"
import json, sys
s = json.loads(sys.argv[1])
assert s["general"]["language"] == "ja-JP" and s["proxy"]["mixed_port"] == 7101, s
assert s["proxy"]["controller_port"] == 7102 and s["ui"]["sidebar_collapsed"] is True, s
assert s["ui"]["window_state"]["width"] == 1000, s  # save_settings replaced the whole record
PY

# The log: today's UTC file, whose first record of this run is "Logger initialized".
grep -q "^Logger initialized, log_dir: $XDG_CONFIG_HOME/com.core.Trovadex/logs$" "$work/stderr" \
  || fail "no log directory line on standard error"
logfile="$XDG_CONFIG_HOME/com.core.Trovadex/logs/Qelvolink.$(date -u +%Y-%m-%d).log"
[ -f "$logfile" ] || fail "no log file $logfile"
python3 - "$logfile" "$key" <<'PY' || fail "the log does not decode to the expected records"
import base64, json, re, sys
path, key = sys.argv[1], bytes.fromhex(sys.argv[2])
records = []
for line in open(path, encoding="ascii").read().splitlines():
    raw = base64.b64decode(line, validate=True)
    records.append(json.loads(bytes(b ^ key[i % 32] for i, b in enumerate(raw))))
first = records[0]
assert list(first) == ["timestamp", "level", "fields", "target", "filename", "line_number"], list(first)
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", first["timestamp"]), first
assert first["level"] == "INFO"
assert list(first["fields"]) == ["message", "log_dir", "level"], first
assert first["fields"]["message"] == "Logger initialized"
assert first["fields"]["level"] == "INFO"
assert first["target"] == "pexora_lib::utils::logger"
assert first["filename"] == "src/utils/logger.cpp", first["filename"]
assert isinstance(first["line_number"], int)
assert any(r["fields"]["message"] == "Qelvolink starting..." for r in records)
PY

kill -TERM "$pid"
code=0
wait "$pid" || code=$?
# What the program (or the sanitizer at its exit) said is the only trace left.
[ "$code" -eq 0 ] || fail "the program ended with $code on SIGTERM: $(tail -40 "$work/stderr")"
pid=
echo "headless bridge: all checks passed"
