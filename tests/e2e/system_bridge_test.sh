#!/usr/bin/env bash
# The program headless with the stand-in core beside it, driven over the
# bridge: the proxy status with the core running and stopped, the LAN switch
# (what reaches the core, what is stored), the GNOME forms of the bypass list,
# the local addresses and start with the session.
set -euo pipefail
program=$(realpath "${1:?usage: system_bridge_test.sh PATH-TO-Trovadex PATH-TO-standin_core}")
standin=$(realpath "${2:?}")
fixtures=$(cd "$(dirname "$0")/../px-config/fixtures" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

# The core is looked for beside the program, so both stand in one folder,
# with the geodata an installed program ships.
mkdir -p "$work/app/resources"
cp "$program" "$work/app/Trovadex"
ln -s "$standin" "$work/app/mihomo"
for f in geoip.metadb geosite.dat; do echo "stand-in $f" > "$work/app/resources/$f"; done

root=$work/main
config=$root/config
dir=$config/com.core.Trovadex
state=$root/standin
mkdir -p "$dir" "$state"
# Free ports of the subscription's own, so parallel tests never meet.
subscription_on_ports "$fixtures/sub.yaml" "$dir/sub.yaml" "$(free_port)" "$(free_port)"
# The GNOME settings live in the instance's own key file, never the machine's.
env -u LANG -u TROVADEX_LOG HOME="$root" XDG_CONFIG_HOME="$config" XDG_CACHE_HOME="$root/cache" \
  XDG_DATA_HOME="$root/data" GSETTINGS_BACKEND=keyfile STANDIN_CORE_STATE_DIR="$state" \
  "$work/app/Trovadex" --headless --bridge 127.0.0.1:0 > "$root/stdout" 2> "$root/stderr" &
pids+=($!)
read -r _ url token <<< "$(wait_line "$root/stdout")" || fail "no bridge line"

invoke() {
  curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "${2:-}" "$url/invoke/$1"
  printf ' %s' "$(cat "$work/body")"
}
gnome() { env XDG_CONFIG_HOME="$config" GSETTINGS_BACKEND=keyfile gsettings get org.gnome.system.proxy "$1"; }
invoke patch_settings "{\"patch\":{\"proxy\":{\"mixed_port\":$(free_port),\"controller_port\":$(free_port)}}}" > /dev/null

# --- the core running: its own ports and LAN access ---
got=$(invoke start_core '')
[[ "$got" == 200\ * ]] || fail "start_core: $got $(tail -5 "$root/stderr")"
got=$(invoke get_proxy_status '')
python3 - "$got" "$dir/runtime.yaml" <<'PY' || fail "get_proxy_status with the core running: $got"
import json, re, sys
status, _, body = sys.argv[1].partition(" ")
assert status == "200", status
reply = json.loads(body)
text = open(sys.argv[2], encoding="utf-8").read()
port = int(re.search(r"^mixed-port: *(\d+)", text, re.M).group(1))
lan = re.search(r"^allow-lan: *(\w+)", text, re.M).group(1) == "true"
assert list(reply) == ["systemProxyEnabled", "tunEnabled", "mixedPort", "httpPort", "socksPort",
                       "allowLan"], reply
assert reply["mixedPort"] == reply["httpPort"] == reply["socksPort"] == port, (reply, port)
assert reply["allowLan"] is lan and reply["systemProxyEnabled"] is False, reply
assert reply["tunEnabled"] is False, reply
PY

# --- toggle_allow_lan true: one member reaches the core, one setting changes ---
cp "$dir/settings.yaml" "$work/settings.before"
grep -q "allow_lan: false" "$work/settings.before" || fail "allow_lan is not false to begin with"
got=$(invoke toggle_allow_lan '{"enable":true}')
[ "$got" = "200 null" ] || fail "toggle_allow_lan true: $got"
python3 - "$state/requests.jsonl" <<'PY' || fail "the core did not get {\"allow-lan\": true}"
import json, sys
patches = [r for r in map(json.loads, open(sys.argv[1])) if r["method"] == "PATCH" and r["path"] == "/configs"]
assert patches, "no PATCH /configs"
assert json.loads(patches[-1]["body"]) == {"allow-lan": True}, patches[-1]["body"]
PY
python3 - "$work/settings.before" "$dir/settings.yaml" <<'PY' || fail "settings.yaml changed beyond proxy.allow_lan"
import sys
before = open(sys.argv[1], encoding="utf-8").read().splitlines()
after = open(sys.argv[2], encoding="utf-8").read().splitlines()
assert len(before) == len(after), (before, after)
changed = [(b, a) for b, a in zip(before, after) if b != a]
assert len(changed) == 1 and changed[0][0].strip() == "allow_lan: false" \
    and changed[0][1].strip() == "allow_lan: true", changed
PY
got=$(invoke get_proxy_status '')
python3 -c 'import json,sys; r=json.loads(sys.argv[1][4:]); assert r["allowLan"] is True, r' "$got" \
  || fail "the core's allow-lan is not on after the switch: $got"

# --- the system proxy in GNOME's forms, read back as on ---
[[ "$(invoke enable_system_proxy '')" == 200\ * ]] || fail "enable_system_proxy"
hosts=$(gnome ignore-hosts)
for form in "'localhost'" "'127.0.0.0/8'" "'192.168.0.0/16'" "'10.0.0.0/8'" "'172.16.0.0/16'" "'172.31.0.0/16'"; do
  [[ "$hosts" == *"$form"* ]] || fail "ignore-hosts lacks $form: $hosts"
done
[[ "$hosts" != *"*"* && "$hosts" != *"<local>"* ]] || fail "ignore-hosts holds Windows forms: $hosts"
got=$(invoke get_proxy_status '')
python3 -c 'import json,sys; r=json.loads(sys.argv[1][4:]); assert r["systemProxyEnabled"] is True, r' "$got" \
  || fail "the system proxy does not read as on: $got"
[[ "$(invoke disable_system_proxy '')" == 200\ * ]] || fail "disable_system_proxy"
[ "$(gnome mode)" = "'none'" ] || fail "the proxy was not cleared: $(gnome mode)"

# --- the core stopped: the fallbacks, and the switch fails storing nothing ---
[[ "$(invoke stop_core '')" == 200\ * ]] || fail "stop_core"
got=$(invoke get_proxy_status '')
[ "$got" = '200 {"systemProxyEnabled":false,"tunEnabled":false,"mixedPort":7890,"httpPort":7890,"socksPort":7890,"allowLan":false}' ] \
  || fail "get_proxy_status with the core stopped: $got"
cp "$dir/settings.yaml" "$work/settings.before"
got=$(invoke toggle_allow_lan '{"enable":false}')
python3 - "$got" <<'PY' || fail "toggle_allow_lan without a core: $got"
import json, sys
status, _, body = sys.argv[1].partition(" ")
assert status == "400", status
assert json.loads(json.loads(body))["code"] == "E3003", body
PY
cmp -s "$work/settings.before" "$dir/settings.yaml" || fail "a failed toggle_allow_lan changed settings.yaml"

# --- the local addresses ---
got=$(invoke get_local_ip '')
python3 - "$got" <<'PY' || fail "get_local_ip: $got"
import ipaddress, json, sys
status, _, body = sys.argv[1].partition(" ")
assert status == "200", status
reply = json.loads(body)
assert isinstance(reply, list), reply
for a in reply:
    address = ipaddress.IPv4Address(a)
    assert not address.is_loopback and not address.is_link_local, a
PY

# --- start with the session: the entry under the instance's own config home ---
entry=$config/autostart/Qelvolink.desktop
[ "$(invoke get_auto_launch '')" = "200 false" ] || fail "get_auto_launch before any entry"
[ "$(invoke set_auto_launch '{"enabled":true}')" = "200 null" ] || fail "set_auto_launch true"
[ -f "$entry" ] || fail "no autostart entry at $entry"
grep -qxF "Exec=\"$(realpath "$work/app/Trovadex")\" \"--minimized\"" "$entry" \
  || fail "the entry does not run the program with --minimized: $(cat "$entry")"
grep -qxF "X-GNOME-Autostart-enabled=true" "$entry" || fail "the entry is not enabled: $(cat "$entry")"
[ "$(invoke get_auto_launch '')" = "200 true" ] || fail "get_auto_launch after set_auto_launch true"
[ "$(invoke set_auto_launch '{"enabled":false}')" = "200 null" ] || fail "set_auto_launch false"
[ ! -e "$entry" ] || fail "set_auto_launch false left $entry"
[ "$(invoke get_auto_launch '')" = "200 false" ] || fail "get_auto_launch after set_auto_launch false"
echo "system commands over the bridge: all checks passed"
