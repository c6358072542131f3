#!/usr/bin/env bash
# TV pairing end to end with two program instances on one machine, run in a
# network namespace of its own (in_empty_netns.sh) whose loopback also
# carries 10.77.0.1/32: the TV side's pairing server reports that address,
# and the signed-in side's scan walks 10.77.0.1-254 and finds it there (the
# other hosts have no route at all); nothing leaves the namespace's
# loopback device. The signed-in instance
# signs in against the stand-in panel found by discovery, authorises the TV
# with its token and e-mail as its pairing dialog does, and the TV's poll
# then returns them. Also the VPN plugin and the mobile answers through the
# bridge, and get_config_content from the downloaded subscription.
#   pairing_bridge_test.sh TROVADEX STANDIN_PANEL STANDIN_STORAGE PX_SEAL
set -euo pipefail
program=${1:?usage: pairing_bridge_test.sh TROVADEX STANDIN_PANEL STANDIN_STORAGE PX_SEAL}
panel=${2:?}
storage=${3:?}
seal=${4:?}
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=lib.sh
source "$here/lib.sh"
check() {  # PYTHON-CODE ARGS...: fails the test when the code raises
  local code=$1; shift
  python3 -c "$code" "$@"
}

# --- the namespace's one "network": an address of its own on loopback, as a
# /32, since a wider prefix on loopback makes every address in it local ---
[ -n "${PX_IN_EMPTY_NETNS:-}" ] || fail "run this through in_empty_netns.sh"
python3 - <<'PY'
import fcntl, socket, struct
SIOCSIFADDR, SIOCSIFNETMASK = 0x8916, 0x891C
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
def set_address(request, address):
    sockaddr = struct.pack("HH4s8x", socket.AF_INET, 0, socket.inet_aton(address))
    fcntl.ioctl(s, request, struct.pack("16s", b"lo:1") + sockaddr)
set_address(SIOCSIFADDR, "10.77.0.1")
set_address(SIOCSIFNETMASK, "255.255.255.255")
PY

# --- the stand-in panel and the object storage that names it ---
mkdir -p "$work/panel"
"$panel" --state-dir "$work/panel" --subscription "$here/../px-config/fixtures/sub.yaml" \
  --account phone@panel.test:secret-pass > "$work/panel.out" 2>&1 &
pids+=($!)
panel_url=$(wait_line "$work/panel.out" | awk '{print $2}')
ca=$work/ca
bash "$here/../standins/tls/make_test_ca.sh" "$ca" >/dev/null
key=$(python3 -c 'print("5a" * 32)')
mkdir -p "$work/storage"
"$storage" --root "$work/storage" --tls "$ca/server.pem" "$ca/server.key" \
  --log "$work/storage.log" > "$work/storage.out" 2>&1 &
pids+=($!)
storage_port=$(wait_line "$work/storage.out" | awk '{print $2}')
printf '{"domain":["%s"]}' "$panel_url" | "$seal" seal --key "$key" > "$work/storage/site.txt"
links=$(printf '["https://127.0.0.1:%s/site.txt"]' "$storage_port" | "$seal" seal --key "$key")

# --- two program instances, each with its own home ---
start_instance() {  # NAME -> "URL TOKEN" of its bridge
  local root=$work/$1
  mkdir -p "$root"
  printf '{"site_document_key":"%s","oss_link_list":"%s","extra_ca_file":"%s","doh_resolvers":[],"udp_resolvers":[]}' \
    "$key" "$links" "$ca/ca.pem" > "$root/operator.json"
  env -u TROVADEX_LOG -u LANG HOME="$root" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    XDG_DATA_HOME="$root/data" \
    "$program" --headless --bridge 127.0.0.1:0 --operator-config "$root/operator.json" \
    > "$root/stdout" 2> "$root/stderr" &
  pids+=($!)
  wait_line "$root/stdout" | awk '{print $2, $3}'
}
# Run in this shell, not a process substitution, so each pid reaches the
# clean-up's list.
start_instance tv > "$work/tv.bridge"
read -r tv_url tv_token < "$work/tv.bridge"
start_instance phone > "$work/phone.bridge"
read -r phone_url phone_token < "$work/phone.bridge"
invoke() {  # URL TOKEN COMMAND [ARGS] -> "STATUS BODY"
  curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $2" \
    -H 'Content-Type: application/json' --data "${4:-}" "$1/invoke/$3"
  printf ' %s' "$(cat "$work/body")"
}
ok() {  # URL TOKEN COMMAND [ARGS] -> the reply body of a 200, else the test fails
  local got
  got=$(invoke "$@")
  [[ "$got" == 200\ * ]] || fail "$3: $got"
  printf '%s' "${got#200 }"
}
tv() { ok "$tv_url" "$tv_token" "$@"; }
phone() { ok "$phone_url" "$phone_token" "$@"; }

# The plugin at start: its three lines, and the start flow's first call.
grep -qx '\[vpn-plugin\] init() called' "$work/tv/stderr" || fail "no init line: $(cat "$work/tv/stderr")"
grep -qx '\[vpn-plugin\] Desktop target, using stub implementation' "$work/tv/stderr" \
  || fail "no setup lines: $(cat "$work/tv/stderr")"
[ "$(tv 'plugin:vpn|waitForNetworkPermission')" = '{"success":true}' ] || fail "waitForNetworkPermission"
got=$(invoke "$tv_url" "$tv_token" 'plugin:vpn|startVpn' '{"nodeName":"HK","configContent":"x"}')
[ "$got" = '400 "E2002: VPN service only available on Android"' ] || fail "startVpn: $got"
got=$(invoke "$tv_url" "$tv_token" 'plugin:vpn|start_vpn')
[ "$got" = '403 "Command plugin:vpn|start_vpn not allowed by ACL"' ] || fail "start_vpn: $got"
got=$(invoke "$tv_url" "$tv_token" 'plugin:vpn|testNodeDelay' '{"timeout":2.5,"name":"a"}')
[[ "$got" == 400\ \"invalid\ args\ \`timeout\`\ for\ command\ \`testNodeDelay\`* ]] || fail "testNodeDelay: $got"

# A mobile command's desktop answer, and its refusal as an error record.
[ "$(tv get_vpn_status)" = '{"status":"unsupported","currentNode":null,"uploadBytes":0,"downloadBytes":0,"connectedAt":null,"lastError":null}' ] \
  || fail "get_vpn_status: $(tv get_vpn_status)"
got=$(invoke "$tv_url" "$tv_token" set_allowed_apps '{"apps":["com.a"]}')
check 'import json,sys; s,_,b=sys.argv[1].partition(" "); r=json.loads(json.loads(b))
assert s=="400" and r["code"]=="E3003" and r["message"].endswith("Per-app proxy is only available on Android"), r' "$got" \
  || fail "set_allowed_apps: $got"

# --- the phone side signs in and downloads its subscription ---
phone init_oss_config > /dev/null
user=$(phone login '{"email":"phone@panel.test","password":"secret-pass"}')
phone fetch_and_save_subscription > /dev/null
config=$(phone get_config_content)
check 'import json,sys; t=json.loads(sys.argv[1]); assert "stack: gvisor" in t and "dns-hijack:" in t and "subscription-secret" not in t, t' "$config" \
  || fail "get_config_content: $config"

# --- the TV side waits with a code; the phone finds it ---
info=$(tv start_pairing_service)
check 'import json,sys; i=json.loads(sys.argv[1]); assert i["port"]==38888 and i["addresses"]==["10.77.0.1"] and i["validSeconds"]==300 and not i["paired"] and len(i["code"])==6, i' "$info" \
  || fail "start_pairing_service: $info"
code=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["code"])' "$info")
[ "$(tv poll_pairing_result | python3 -c 'import json,sys; print(json.load(sys.stdin)["paired"])')" = False ] \
  || fail "paired before the authorisation"

# Each step of a probe waits this long. The hosts other than the TV have no
# route and fail at once, so a long step costs nothing; the TV is another
# program on a machine that may be busy, and a short step could give up on it
# before its answer comes.
scan_step='{"timeoutMs":60000}'
found=$(phone scan_for_tv "$scan_step")
[ "$found" = '{"ip":"10.77.0.1","port":38888}' ] || fail "scan_for_tv: $found"

# The phone's pairing dialog posts the code with its token and e-mail.
token=$(python3 -c 'import json,sys; u=json.loads(sys.argv[1]); print(u.get("subscribe_token") or u["uuid"])' "$(phone get_user_info)")
email=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["email"])' "$user")
authorize() {  # CODE -> "STATUS BODY"
  curl -s --noproxy '*' -o "$work/auth" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data "$(python3 -c 'import json,sys; print(json.dumps({"code":sys.argv[1],"token":sys.argv[2],"email":sys.argv[3]}))' "$1" "$token" "$email")" \
    "http://10.77.0.1:38888/pairing/authorize"
  printf ' %s' "$(cat "$work/auth")"
}
[ "$(authorize 000000)" = '401 {"success":false,"message":"配对码错误"}' ] || fail "a wrong code: $(authorize 000000)"
[ "$(authorize "$code")" = '200 {"success":true,"message":"配对成功"}' ] || fail "authorize: $(authorize "$code")"

polled=$(tv poll_pairing_result)
check 'import json,sys; p=json.loads(sys.argv[1]); assert p["paired"] and p["token"]==sys.argv[2] and p["email"]==sys.argv[3] and p["code"]==sys.argv[4] and list(p)==["code","port","addresses","validSeconds","paired","token","email"], p' \
  "$polled" "$token" "$email" "$code" || fail "poll_pairing_result: $polled"
[ "$(tv get_pairing_status)" = "$polled" ] || fail "get_pairing_status: $(tv get_pairing_status)"

# --- stopping ends the session ---
[ "$(tv stop_pairing_service)" = null ] || fail "stop_pairing_service"
got=$(invoke "$tv_url" "$tv_token" poll_pairing_result)
[ "$got" = '400 "无活动的配对会话"' ] || fail "poll after stop: $got"
[ "$(tv get_pairing_status)" = null ] || fail "get_pairing_status after stop"
# The scan now finds nothing: null, not a failure.
no_tv() { [ "$(phone scan_for_tv "$scan_step")" = null ]; }
eventually no_tv || fail "a TV after the stop"
echo "pairing end to end: ok"
