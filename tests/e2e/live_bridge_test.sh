#!/usr/bin/env bash
# The live commands over the bridge against the stand-in core: proxy groups
# and selection, delay tests with their events, the fastest node, connection
# views and closing, rules and custom rules with the reload, proxy mode, nodes
# by country, and the status emitter restarting a killed core (and not past
# the restart limit).
set -euo pipefail
program=$(realpath "${1:?usage: live_bridge_test.sh PATH-TO-Trovadex PATH-TO-standin_core}")
standin=$(realpath "${2:?}")
fixtures=$(cd "$(dirname "$0")/../px-config/fixtures" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
core_pids() { pgrep -f "^$work/app/mihomo -d" || true; }
# The shared clean-up, and any core a failed step left behind. The programs
# end after their own clean-up, which stops the cores they run (a status
# emitter may have restarted one meanwhile): they are waited for first.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for p in $(core_pids); do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
# The failure, then the last records of the instance's log for the reader.
fail() {
  echo "FAIL: $*" >&2
  # The last records of the failing instance's log, for the reader.
  if [ -n "${dir:-}" ]; then
    check 'print("\n".join(log_messages(sys.argv[1], sys.argv[2])[-25:]))' "$dir/logs" "$key" >&2 || true
  fi
  exit 1
}

# The core is looked for beside the program, so both stand in one folder.
mkdir -p "$work/app"
cp "$program" "$work/app/Trovadex"
ln -s "$standin" "$work/app/mihomo"
# The geodata an installed program ships beside it; offline the core cannot
# fetch what is missing from the directory it is run with.
mkdir -p "$work/app/resources"
for f in geoip.metadb geosite.dat; do echo "stand-in $f" > "$work/app/resources/$f"; done

# A log key of our own, so that the log can be read back.
key=0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0
printf '{"log_scramble_key":"%s"}' "$key" > "$work/operator.json"


# Checks in python: a reply, the stand-in's records, the event stream.
cat > "$work/check.py" <<'PY'
import json, sys, time
from program_log import log_messages, log_records  # noqa: F401 (for the checks)

def reply(text, status=200):
    """The JSON value of an invoke answer "STATUS BODY"."""
    got_status, _, body = text.partition(" ")
    assert got_status == str(status), text
    return json.loads(body)

def requests(state):
    try:
        lines = open(state + "/requests.jsonl", encoding="utf-8").read().splitlines()
    except FileNotFoundError:
        return []
    return [json.loads(l) for l in lines if l]

def events(path):
    """The complete (name, payload) pairs of a server-sent event stream so far."""
    out = []
    for block in open(path, encoding="utf-8").read().split("\n\n")[:-1]:
        name, data = None, None
        for line in block.split("\n"):
            if line.startswith("event: "): name = line[7:]
            elif line.startswith("data: "): data = json.loads(line[6:])
        if name: out.append((name, data))
    return out

def wait_for(cond, what, timeout=60.0):
    """Polls cond() until it gives something truthy; the limit only ends a hang."""
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value: return value
        if time.monotonic() > end: raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)
PY
check() { PYTHONPATH=$work:$here python3 -c "from check import *; $1" "${@:2}"; }

# start NAME SUB [ENV=VALUE...]: an instance with its own directories and
# ports; sets root, url, token, dir, state, controller.
start() {
  local name=$1 sub=$2; shift 2
  root=$work/$name
  dir=$root/config/com.core.Trovadex
  state=$root/standin
  mkdir -p "$dir" "$state"
  # The subscription's ports win over the settings, so it gets ports of our
  # own: parallel tests never meet on its fixed ones. sub.yaml feeds the
  # core's configuration, sub.data is the stored subscription.
  local mixed port
  mixed=$(free_port)
  port=$(free_port)
  controller=http://127.0.0.1:$port
  subscription_on_ports "$fixtures/$sub" "$dir/sub.yaml" "$mixed" "$port"
  cp "$dir/sub.yaml" "$dir/sub.data"
  env -u LANG -u TROVADEX_LOG HOME="$root" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    STANDIN_CORE_STATE_DIR="$state" "$@" \
    "$work/app/Trovadex" --headless --bridge 127.0.0.1:0 --operator-config "$work/operator.json" > "$root/stdout" 2> "$root/stderr" &
  pids+=($!)
  read -r _ url token <<< "$(wait_line "$root/stdout")" || fail "$name: no bridge line"
  invoke patch_settings "{\"patch\":{\"proxy\":{\"mixed_port\":$mixed,\"controller_port\":$port}}}" > /dev/null
}
invoke() {
  curl -s -o "$root/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "${2:-}" "$url/invoke/$1"
  printf ' %s' "$(cat "$root/body")"
}
# knobs JSON: the stand-in reads knobs.json on every request; written by rename.
knobs() { printf '%s' "$1" > "$state/knobs.tmp" && mv "$state/knobs.tmp" "$state/knobs.json"; }
# open_events: the bridge's event stream into $root/events, once it is open.
open_events() {
  curl -sN -H "Authorization: Bearer $token" "$url/events" > "$root/events" &
  pids+=($!)
  eventually grep -q 'stream open' "$root/events" 2>/dev/null || fail "the event stream did not open"
}

# --- nodes by country, from the subscription alone (no core needed) ---
start countries sub_countries.yaml
got=$(invoke get_nodes_grouped_by_country '')
check '
r = reply(sys.argv[1])
assert list(r) == ["countries", "nodesByCountry", "totalCount", "protocolStats"], list(r)
groups = {code: [n["name"] for n in nodes] for code, nodes in r["nodesByCountry"].items()}
expected = {
    "HK": ["香港 01", "HK-02 IPLC", "Hong Kong 03"],
    "JP": ["🇯🇵 Osaka 01", "日本 东京 02"],
    "US": ["美国 洛杉矶 01", "USA Seattle 02"],
    "GB": ["London 01"],
    "DE": ["Germany Frankfurt"],
    "UA": ["Ukraine 01", "UKR-02"],
    "IN": ["Japan in Tokyo"],
    "SG": ["sg 01"],
    "TW": ["台湾 01"],
    "OTHER": ["Unknown", "HK01"],
}
assert groups == expected, groups
assert r["totalCount"] == 16, r["totalCount"]
countries = r["countries"]
assert [c["code"] for c in countries[:1]] == ["HK"], countries
assert {"code": "JP", "name": "日本", "flag": "🇯🇵"} in countries, countries
assert {"code": "OTHER", "name": "其他", "flag": "🌐"} in countries, countries
sizes = [len(groups[c["code"]]) for c in countries]
assert sizes == sorted(sizes, reverse=True), sizes
other = r["nodesByCountry"]["OTHER"]
assert other[0] == {"name": "Unknown", "protocol": "unknown", "server": "noname.example.net", "port": 443, "countryCode": "OTHER"}, other
assert other[1]["port"] == 4464, other
hk = r["nodesByCountry"]["HK"][0]
assert hk == {"name": "香港 01", "protocol": "ss", "server": "hk1.example.net", "port": 8388, "countryCode": "HK"}, hk
stats = {s["protocol"]: s["count"] for s in r["protocolStats"]}
assert stats == {"ss": 6, "trojan": 5, "vmess": 3, "unknown": 1, "vless": 1}, stats
' "$got" || fail "get_nodes_grouped_by_country: $got"

# --- the core running, with scripted delays and connections ---
start main sub.yaml
cat > "$work/connections.json" <<'JSON'
{"connections": [
  {"id": "conn 1 a", "metadata": {"network": "tcp", "type": "HTTP", "sourceIP": "127.0.0.1", "destinationIP": "93.184.216.34",
   "sourcePort": "50001", "destinationPort": "443", "host": "www.Example.org", "dnsMode": "normal", "processPath": "/usr/bin/curl"},
   "upload": 10, "download": 20, "start": "2026-12-15T10:00:00Z", "chains": ["Japan 02", "Proxy"], "rule": "DomainSuffix", "rulePayload": "example.org"},
  {"id": "c2", "metadata": {"network": "udp", "type": "Socks5", "sourceIP": "127.0.0.1", "destinationIP": "149.154.167.51",
   "sourcePort": "50002", "destinationPort": "443", "host": "", "dnsMode": "normal"},
   "upload": 1, "download": 2, "start": "2026-12-15T10:00:01Z", "chains": ["DIRECT"], "rule": "Match", "rulePayload": ""},
  {"id": "c3", "metadata": {"network": "tcp", "type": "HTTP", "sourceIP": "127.0.0.1", "destinationIP": "198.51.100.9",
   "sourcePort": "50003", "destinationPort": "80", "host": "api.example.org"},
   "upload": 3, "download": 4, "start": "2026-12-15T10:00:02Z", "chains": ["US 03", "Auto", "Proxy"], "rule": "GeoIP", "rulePayload": "US"}
]}
JSON
knobs "{\"delays\":{\"*\":80,\"香港 01\":30,\"Japan 02\":42,\"US 03\":-1},\"connections\":\"$work/connections.json\"}"
got=$(invoke start_core '')
[[ "$got" == 200\ * ]] || fail "start_core: $got"
grep -q "^external-controller: 127.0.0.1:${controller##*:}$" "$dir/runtime.yaml" || fail "the core is not on our controller port"
secret=$(python3 -c 'import sys,re; print(re.search(r"^secret: *(\S*)", open(sys.argv[1]).read(), re.M).group(1).strip("\x27\""))' "$dir/runtime.yaml")
open_events

# Proxy groups, in GLOBAL's order; then a selection the core records.
got=$(invoke get_proxy_groups '')
check '
groups = {g["name"]: g for g in reply(sys.argv[1])}
assert set(groups) == {"GLOBAL", "Proxy", "Auto"}, list(groups)
proxy = groups["Proxy"]
assert list(proxy) == ["name", "type", "now", "all", "hidden", "icon"], proxy
assert proxy["type"] == "Selector" and proxy["all"] == ["Auto", "香港 01", "Japan 02", "US 03"], proxy
assert proxy["now"] == "Auto", proxy
assert groups["Auto"]["type"] == "URLTest", groups["Auto"]
' "$got" || fail "get_proxy_groups: $got"
got=$(invoke select_proxy '{"group":"Proxy","proxy":"香港 01"}')
[ "$got" = "200 null" ] || fail "select_proxy: $got"
check '
puts = [r for r in requests(sys.argv[1]) if r["method"] == "PUT" and r["path"] == "/proxies/Proxy"]
assert len(puts) == 1 and json.loads(puts[0]["body"]) == {"name": "香港 01"} and puts[0]["auth_ok"], puts
' "$state" || fail "the core did not see the selection"
got=$(invoke get_proxy_groups '')
check '
now = {g["name"]: g["now"] for g in reply(sys.argv[1])}
assert now["Proxy"] == "香港 01", now
' "$got" || fail "get_proxy_groups after the selection: $got"

# One delay test, a timed-out one, then all proxies with one event each. The
# delays are the knobs' figures; the time-out only bounds the program's wait
# for the core's answer, so it is generous.
[ "$(invoke test_delay '{"name":"Japan 02","timeout":30000}')" = '200 {"name":"Japan 02","delay":42}' ] \
  || fail "test_delay: $(invoke test_delay '{"name":"Japan 02","timeout":30000}')"
[ "$(invoke test_delay '{"name":"US 03","timeout":30000}')" = '200 {"name":"US 03","delay":-1}' ] \
  || fail "test_delay of a timed-out proxy"
proxies=$(invoke get_proxies '')
got=$(invoke test_all_delay '{"timeout":30000}')
check '
listed = reply(sys.argv[2])
groups = {"relay", "urltest", "selector", "fallback", "loadbalance"}
names = sorted(n for n, p in listed.items() if p["type"].lower() not in groups)
assert {"香港 01", "Japan 02", "US 03", "DIRECT", "REJECT"} <= set(names), names
r = reply(sys.argv[1])
assert sorted(x["name"] for x in r["results"]) == names, r
delays = {x["name"]: x["delay"] for x in r["results"]}
assert delays["香港 01"] == 30 and delays["Japan 02"] == 42 and delays["US 03"] == -1, delays
assert delays["REJECT"] == -1, delays
ordered = [x["delay"] for x in r["results"]]
assert ordered == sorted(ordered, key=lambda d: (d == -1, d)), ordered
assert r["successCount"] == sum(d > 0 for d in ordered) and r["failedCount"] == sum(d <= 0 for d in ordered), r
def seen():
    got = [d for n, d in events(sys.argv[3]) if n == "delay-result"]
    return got if len(got) >= len(names) else None
got = wait_for(seen, "one delay-result per proxy")
assert sorted(d["name"] for d in got) == names, got
assert all(d["delay"] == delays[d["name"]] for d in got), got
' "$got" "$proxies" "$root/events" || fail "test_all_delay: $got"

# The url-test group now follows the fastest tested member, with its last delay.
got=$(invoke get_fastest_node '')
[ "$got" = '200 {"name":"香港 01","delay":30,"group":"Auto"}' ] || fail "get_fastest_node: $got"

# Connection views over the scripted list, then closing one by an id with "/" and a blank.
got=$(invoke get_connections '')
check '
r = reply(sys.argv[1])
assert list(r) == ["connections", "uploadTotal", "downloadTotal", "memory", "count"], list(r)
assert r["count"] == 3 and [c["id"] for c in r["connections"]] == ["conn 1 a", "c2", "c3"], r
first = r["connections"][0]
assert first["host"] == "www.Example.org" and first["chains"] == ["Japan 02", "Proxy"], first
assert first["processPath"] == "/usr/bin/curl" and first["uploadSpeed"] == 0, first
third = r["connections"][2]
assert third["processPath"] is None and third["dnsMode"] == "", third
' "$got" || fail "get_connections: $got"
ids() { check 'print(" ".join(c["id"] for c in reply(sys.argv[1])))' "$1"; }
[ "$(ids "$(invoke get_connections_by_rule '{"rule":"example"}')")" = "conn 1 a" ] || fail "by rule (payload)"
[ "$(ids "$(invoke get_connections_by_rule '{"rule":"Geo"}')")" = "c3" ] || fail "by rule"
[ "$(ids "$(invoke get_connections_by_rule '{"rule":"geo"}')")" = "" ] || fail "by rule is case-sensitive"
[ "$(ids "$(invoke get_connections_by_host '{"host":"EXAMPLE.ORG"}')")" = "conn 1 a c3" ] || fail "by host"
[ "$(ids "$(invoke get_connections_by_host '{"host":""}')")" = "conn 1 a c2 c3" ] || fail "by host, empty"
[ "$(ids "$(invoke get_connections_by_proxy '{"proxy":"Proxy"}')")" = "conn 1 a c3" ] || fail "by proxy"
[ "$(ids "$(invoke get_connections_by_proxy '{"proxy":"Auto"}')")" = "c3" ] || fail "by proxy, middle of the chain"
got=$(invoke get_connection_stats '')
check '
r = reply(sys.argv[1])
assert list(r) == ["activeCount", "uploadTotal", "downloadTotal", "memory"] and r["activeCount"] == 3, r
assert r["uploadTotal"] > 0 and r["downloadTotal"] > 0, r
' "$got" || fail "get_connection_stats: $got"
got=$(invoke close_connection '{"id":"conn 1 a"}')
[ "$got" = "200 null" ] || fail "close_connection: $got"
check '
dels = [r for r in requests(sys.argv[1]) if r["method"] == "DELETE"]
assert len(dels) == 1 and dels[0]["target"] == "/connections/conn%201%20a" and dels[0]["path"] == "/connections/conn 1 a", dels
' "$state" || fail "the core did not see the close as one path segment"
[ "$(check 'print(" ".join(c["id"] for c in reply(sys.argv[1])["connections"]))' "$(invoke get_connections '')")" = "c2 c3" ] \
  || fail "the closed connection is still listed"

# Rules, then custom rules saved and reloaded into the core.
got=$(invoke get_rules '')
check '
rules = reply(sys.argv[1])
assert rules and all(list(r) == ["type", "payload", "proxy", "size"] for r in rules), rules
assert {"type": "DomainSuffix", "payload": "ads.example.com", "proxy": "REJECT", "size": -1} in rules, rules
assert rules[-1]["type"] == "Match", rules
' "$got" || fail "get_rules: $got"
reloads_before=$(check 'print(sum(r["method"] == "PUT" and r["path"] == "/configs" for r in requests(sys.argv[1])))' "$state")
got=$(invoke save_custom_rules '{"rules":{"prepend":["DOMAIN-SUFFIX,custom.example.com,DIRECT"],"append":["DOMAIN,late.example.com,REJECT"]}}')
[ "$got" = "200 null" ] || fail "save_custom_rules: $got"
check '
state, runtime, before = sys.argv[1], sys.argv[2], int(sys.argv[3])
puts = [r for r in requests(state) if r["method"] == "PUT" and r["path"] == "/configs"]
assert len(puts) == before + 1, puts
put = puts[-1]
assert put["query"].get("force") == "true" and json.loads(put["body"])["path"] == runtime, put
text = open(runtime, encoding="utf-8").read()
assert "DOMAIN-SUFFIX,custom.example.com,DIRECT" in text and "DOMAIN,late.example.com,REJECT" in text, text
' "$state" "$dir/runtime.yaml" "$reloads_before" || fail "the custom rules did not reach the core"
got=$(invoke get_rules '')
check '
rules = reply(sys.argv[1])
assert rules[0] == {"type": "DomainSuffix", "payload": "custom.example.com", "proxy": "DIRECT", "size": -1}, rules
assert {"type": "Domain", "payload": "late.example.com", "proxy": "REJECT", "size": -1} in rules, rules
' "$got" || fail "get_rules after the reload: $got"

# Proxy mode: sent as given, read back from the core.
got=$(invoke set_proxy_mode '{"mode":"global"}')
[ "$got" = "200 null" ] || fail "set_proxy_mode: $got"
check '
patches = [r for r in requests(sys.argv[1]) if r["method"] == "PATCH" and r["path"] == "/configs"]
assert patches and json.loads(patches[-1]["body"]) == {"mode": "global"}, patches
' "$state" || fail "the core did not see the mode"
[ "$(invoke get_proxy_mode '')" = '200 "global"' ] || fail "get_proxy_mode: $(invoke get_proxy_mode '')"
got=$(invoke set_proxy_mode '{"mode":" rule"}')
[ "$got" = '400 "Invalid proxy mode:  rule"' ] || fail "set_proxy_mode with a blank: $got"

# --- the status emitter sees the core killed and restarts it ---
old=$(core_pids)
[ "$(wc -w <<< "$old")" -eq 1 ] || fail "expected one core, got [$old]"
body=$(python3 -c 'import json,sys; print(json.dumps({"intervalMs": 100, "apiBaseUrl": sys.argv[1], "apiSecret": sys.argv[2]}))' "$controller" "$secret")
[ "$(invoke configure_status_events "$body")" = "200 null" ] || fail "configure_status_events"
[ "$(invoke start_status_events '')" = "200 null" ] || fail "start_status_events"
[ "$(invoke get_status_events_status '')" = "200 true" ] || fail "the status emitter is not running"
kill -KILL "$old"
check '
def status(running):
    return [d for n, d in events(sys.argv[1]) if n == "core-status-change" and d["coreRunning"] is running]
down = wait_for(lambda: status(False), "a stopped core-status-change")[0]
assert list(down) == ["coreRunning", "connected", "currentNode", "latency", "mode", "timestamp"], down
assert down["connected"] is False and down["mode"] == "rule", down
up = wait_for(lambda: [d for d in status(True) if d["timestamp"] >= down["timestamp"]], "a running core-status-change")[0]
assert up["connected"] is True, up
' "$root/events" || fail "the crash and the restart were not announced: $(grep -a core-status -A1 "$root/events")"
new=$(core_pids)
[ -n "$new" ] && [ "$new" != "$old" ] || fail "no new core after the restart: [$new]"
[ "$(invoke get_connection_status '')" = "200 true" ] || fail "not connected after the restart"
# Past the restart limit: the two restarts below and the automatic one make
# three, so the next crash is announced and the core stays down. The emitter
# is paused meanwhile so that it cannot take a restart for a crash.
invoke stop_status_events '' > /dev/null
for _ in 1 2; do
  got=$(invoke restart_core '')
  [[ "$got" == 200\ * ]] || fail "restart_core: $got"
done
[ "$(invoke start_status_events '')" = "200 null" ] || fail "start_status_events again"
old=$(core_pids)
[ "$(wc -w <<< "$old")" -eq 1 ] || fail "expected one core after the restarts, got [$old]"
kill -KILL "$old"
check '
events_file, logs, key = sys.argv[1:4]
def status():
    return [d["coreRunning"] for n, d in events(events_file) if n == "core-status-change"]
wait_for(lambda: status().count(False) >= 2, "a second stopped core-status-change")
wait_for(lambda: any(m.startswith("[StatusEmitter] Core auto-restart failed: ") for m in log_messages(logs, key)),
         "the refused restart in the log")
assert status()[-1] is False, status()
' "$root/events" "$dir/logs" "$key" || fail "a crash past the restart limit: $(grep -a core-status -A1 "$root/events")"
[ -z "$(core_pids)" ] || fail "a core was started past the restart limit"
invoke stop_status_events '' > /dev/null

# --- a core slow to come up: the readiness wait on its schedule ---
start slow sub.yaml STANDIN_CORE_START_DELAY_MS=2500
program_pid=${pids[-1]}
got=$(invoke start_core '')
[[ "$got" == 200\ * ]] || fail "start_core with a core that comes up after 2.5 s: $got"
check '
import datetime
records = log_records(sys.argv[1], sys.argv[2])
def at(r):
    return datetime.datetime.fromisoformat(r["timestamp"].replace("Z", "+00:00")).timestamp()
attempts = [r for r in records if r["fields"]["message"].startswith("Health check attempt ")]
messages = [r["fields"]["message"] for r in attempts]
assert 1 <= len(attempts) <= 12, messages
pauses = ["100ms", "200ms", "400ms", "800ms", "1.60s", "2.00s"]
for i, m in enumerate(messages):
    assert m.startswith(f"Health check attempt {i + 1} failed: "), m
    assert m.endswith(", retrying in " + pauses[min(i, len(pauses) - 1)]), m
# Each attempt follows the pause its predecessor named, the first ones too.
gaps = [at(b) - at(a) for a, b in zip(attempts, attempts[1:])]
assert len(gaps) >= 3, messages
for gap, pause in zip(gaps, [0.1, 0.2, 0.4]):
    assert gap >= pause - 0.005, gaps
assert any(r["fields"]["message"].startswith("Mihomo core ready after ") for r in records)
' "$dir/logs" "$key" || fail "the readiness wait: $(check 'print("\n".join(m for m in log_messages(sys.argv[1], sys.argv[2]) if "attempt" in m))' "$dir/logs" "$key")"

# --- any interval: 0 is taken and the loop runs at its floor ---
open_events
[ "$(invoke configure_traffic_events '{"intervalMs":0}')" = "200 null" ] || fail "configure_traffic_events with intervalMs 0"
[ "$(invoke start_traffic_events '')" = "200 null" ] || fail "start_traffic_events"
check '
import os, time
pid, events_file = int(sys.argv[1]), sys.argv[2]
def cpu():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
def updates():
    return sum(1 for n, _ in events(events_file) if n == "traffic-update")
wait_for(lambda: updates() >= 1, "a traffic-update")
cpu0, wall0, seen0 = cpu(), time.monotonic(), updates()
time.sleep(3)
cpu1, wall1, seen1 = cpu(), time.monotonic(), updates()
share = (cpu1 - cpu0) / (wall1 - wall0)
assert share < 0.25, f"{share:.2f} of a core"
assert seen1 - seen0 <= (wall1 - wall0) / 0.1 + 2, seen1 - seen0
' "$program_pid" "$root/events" || fail "intervalMs 0 made a busy loop"
invoke stop_traffic_events '' > /dev/null
invoke stop_core '' > /dev/null
echo "live commands over the bridge: all checks passed"
