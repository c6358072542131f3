#!/usr/bin/env bash
# The in-app browser's commands over the bridge: the window's life on the
# headless shell's windows, the session and the configuration, and the proxy
# checks against the stand-in core's mixed port, then with the core gone.
set -euo pipefail
program=$(realpath "${1:?usage: browser_bridge_test.sh PATH-TO-Trovadex PATH-TO-standin_core}")
standin=$(realpath "${2:?}")
fixtures=$(cd "$(dirname "$0")/../px-config/fixtures" && pwd)
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
unset TROVADEX_LOG LANG

# The stand-in core on ports of its own, started by the test, not the program.
mixed=$(free_port)
mkdir -p "$work/core"
subscription_on_ports "$fixtures/sub.yaml" "$work/core/config.yaml" "$mixed" "$(free_port)"
STANDIN_CORE_NO_GEODATA_CHECK=1 STANDIN_CORE_STATE_DIR="$work/core" \
  "$standin" -d "$work/core" -f "$work/core/config.yaml" > "$work/core/stdout" 2>&1 &
core=$!
pids+=("$core")
accepts() { python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 2).close()' "$1" 2>/dev/null; }
eventually accepts "$mixed" || fail "the stand-in core's mixed port does not open: $(cat "$work/core/stdout")"

"$program" --headless --bridge 127.0.0.1:0 > "$work/stdout" 2> "$work/stderr" &
pids+=($!)
read -r _ url token <<< "$(wait_line "$work/stdout")" || fail "no bridge line"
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
# check NAME BODY STATUS PYTHON: the reply's status, and PYTHON run on its value (v).
check() {
  local got
  got=$(invoke "$1" "$2")
  [[ "$got" == "$3 "* ]] || fail "$1: expected status $3, got [$got]"
  python3 -c "import json,sys; v=json.loads(sys.argv[1]); assert $4, v" "${got#"$3 "}" \
    || fail "$1: [$got]"
}

# --- the window's life without a display ---
expect get_browser_status '' '200 "idle"'
expect is_browser_open '' '200 false'
expect get_browser_session '' '200 null'
expect update_browser_proxy_port "{\"port\":$mixed}" '200 null'
expect open_browser '{"url":"https://pay.test/checkout?order=7"}' '200 "isolated_browser_0"'
expect get_browser_status '' '200 "open"'
expect browser_get_url '' '200 "https://pay.test/checkout?order=7"'
expect browser_navigate '{"url":"https://pay.test/next"}' '200 null'
expect browser_go_back '' '200 null'
expect browser_execute_script '{"script":"document.title"}' '200 null'
check get_browser_session '' 200 'v["domains"] == ["pay.test"] and v["cleared"] is False'
check clear_browser_session '{"dataTypes":["Cookies","nothing"]}' 200 \
  'v["success"] is True and v["cleaned_types"] == ["Cookies"] and v["errors"] == []'
# A visible window is reused whatever the address.
expect open_browser '{"url":"https://elsewhere.test/"}' '200 "isolated_browser_0"'

# --- the proxy checks against the core's mixed port ---
check check_proxy "{\"host\":\"127.0.0.1\",\"port\":$mixed}" 200 \
  'list(v) == ["available","latency_ms","error"] and v["available"] is True and v["latency_ms"] >= 0 and v["error"] is None'
check check_browser_proxy '' 200 'v["available"] is True'
expect check_browser_ready '' '200 true'

# --- and with the core gone ---
kill "$core"
wait "$core" 2>/dev/null || true
closed() { ! accepts "$mixed"; }
eventually closed || fail "the mixed port still accepts"
check check_proxy "{\"host\":\"127.0.0.1\",\"port\":$mixed}" 200 \
  'v["available"] is False and v["latency_ms"] is None and v["error"].startswith("Connection failed: ")'
check check_browser_proxy '' 200 'v["available"] is False and v["error"].startswith("Connection failed: ")'
check check_browser_ready '' 400 \
  'list(v) == ["code","message","recoverable","suggested_action","timestamp"] and v["code"] == "E7002" and v["message"].startswith("Connection failed: ") and v["recoverable"] is True and v["suggested_action"] == "请确保 VPN 已连接" and v["timestamp"].endswith("Z")'
check get_proxy_unavailable_error '' 200 \
  'list(v) == ["code","message","timestamp","recoverable","suggested_action"] and v["message"] == "代理隧道不可用"'

expect close_browser '' '200 null'
expect get_browser_status '' '200 "idle"'
check check_browser_ready '' 400 'v["code"] == "E7005" and v["message"] == "浏览器未打开"'
# The session closing ended was not the one cleared before.
check get_browser_session_history '' 200 'len(v) == 2 and v[0]["cleared"] is True and v[1]["cleared"] is False'
# A new window opens only web pages and the blank page.
check open_browser '{"url":"file:///etc/passwd"}' 400 '"Invalid URL: only http, https and about:blank" in json.loads(v)["message"]'
expect get_browser_status '' '200 {"error":"Invalid URL: only http, https and about:blank are opened, not file:"}'
check browser_refresh '' 400 'json.loads(v)["code"] == "E3003" and "No browser window is open" in json.loads(v)["message"]'
expect open_external_url '{"url":"ftp://x.test/"}' '400 "Invalid URL: must start with http:// or https://"'
echo "ok browser bridge"
