#!/usr/bin/env bash
# Start-up discovery end to end on loopback, through the bridge: object
# storage and panels as HTTPS file servers under a test CA, and the gateway
# road with its TXT records served by unbound over UDP and DNS-over-HTTPS.
#   discovery_bridge_test.sh TROVADEX STANDIN_STORAGE PX_SEAL STANDIN_GATEWAY
set -euo pipefail
program=${1:?usage: discovery_bridge_test.sh TROVADEX STANDIN_STORAGE PX_SEAL STANDIN_GATEWAY}
storage=${2:?}
seal=${3:?}
gateway=${4:?}
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=lib.sh
source "$here/lib.sh"

ca=$work/ca
bash "$here/../standins/tls/make_test_ca.sh" "$ca" doh.test gw.mask.test >/dev/null
key=$(python3 -c 'print("5a" * 32)')

# serve NAME [ARGS...]: an HTTPS file server over $work/NAME; sets port.
serve() {
  local name=$1; shift
  mkdir -p "$work/$name"
  "$storage" --root "$work/$name" --tls "$ca/server.pem" "$ca/server.key" \
    --log "$work/$name.log" "$@" > "$work/$name.out" 2>&1 &
  pids+=($!)
  port=$(wait_line "$work/$name.out" | awk '{print $2}')
}
guest='{"data":{"is_email_verify":0,"is_invite_force":2,"email_whitelist_suffix":["example.com"],"app_description":"Loopback panel","app_url":"https://panel.test"}}'
panel() {  # NAME [ARGS...]: a panel answering the guest configuration
  mkdir -p "$work/$1/api/v1/guest/comm"
  printf '%s' "$guest" > "$work/$1/api/v1/guest/comm/config"
  serve "$@"
}
requests() { [ -f "$work/$1.log" ] && wc -l < "$work/$1.log" || echo 0; }

# The peers decide the race, not the machine's speed: the fast panel answers
# once the other two have been asked, and the slow one keeps silent until the
# test lets it answer.
printf 600000 > "$work/slow.delay"
panel slow --delay-file "$work/slow.delay"; slow=https://127.0.0.1:$port
panel broken --status 503; broken=https://127.0.0.1:$port
panel fast --after "$work/slow.log" --after "$work/broken.log"; fast=https://127.0.0.1:$port
fast_pid=${pids[-1]}
serve storage; storage_url=https://127.0.0.1:$port
printf '{"domain":["%s","%s","%s"],"crisp_id":"chat-1","version":{"windows":"2.0.0"},"ui_control":{"show_gift_card":false},"invite_code":"INV"}' \
  "$slow" "$fast/" "$broken" | "$seal" seal --key "$key" > "$work/storage/site.txt"
links=$(printf '["%s/site.txt"]' "$storage_url" | "$seal" seal --key "$key")
dead_links=$(printf '["https://127.0.0.1:%s/site.txt"]' "$(free_port)" | "$seal" seal --key "$key")

# start NAME OPERATOR-JSON: a program instance with its own directories, and
# a log key of ours so that a failed check can show the instance's log.
log_key=$(python3 -c 'print("3c" * 32)')
current=""
start() {
  local name=$1 root=$work/$1
  mkdir -p "$root"
  python3 -c 'import json, sys; c = json.loads(sys.argv[1]); c["log_scramble_key"] = sys.argv[2]; print(json.dumps(c))' \
    "$2" "$log_key" > "$root/operator.json"
  env -u LANG HOME="$root" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" TROVADEX_LOG=debug \
    "$program" --headless --bridge 127.0.0.1:0 --operator-config "$root/operator.json" \
    > "$root/stdout" 2> "$root/stderr" &
  pids+=($!)
  current=$root
  read -r _ url token < <(wait_line "$root/stdout")
}
fail() {
  echo "FAIL: $*" >&2
  if [ -n "$current" ]; then
    echo "--- the log of $(basename "$current") ---" >&2
    python3 "$here/program_log.py" "$current/config/com.core.Trovadex/logs" "$log_key" >&2 || true
  fi
  for peer in "$work"/*.out; do
    echo "--- $(basename "$peer" .out): its requests and its output ---" >&2
    cat "${peer%.out}.log" "$peer" >&2 2>/dev/null || true
  done
  exit 1
}
invoke() {
  curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "${2:-}" "$url/invoke/$1"
  printf ' %s' "$(cat "$work/body")"
}
# expect_stage REPLY DETAIL: a failure whose AppError text names the stage.
expect_stage() {
  python3 - "$1" "$2" <<'PY' || fail "expected the failure $2, got: $1"
import json, sys
status, _, body = sys.argv[1].partition(" ")
assert status == "400", status
record = json.loads(json.loads(body))
assert record["code"] == "E3003" and record["message"] == "运行时错误: " + sys.argv[2], record
PY
}
# The slow panel fails its first probe by the probe limit; the limits of the
# probes, of their connections and of the site document's fetch are raised so
# that the fast peers still answer within them on a loaded machine, where the
# first seconds of a full test run have stalled every probe for half a minute.
oss_operator() {  # LINKS
  printf '{"site_document_key":"%s","oss_link_list":"%s","extra_ca_file":"%s","doh_resolvers":[],"udp_resolvers":[],"probe_timeout_ms":90000,"site_fetch_timeout_ms":90000,"connect_timeout_ms":90000}' \
    "$key" "$1" "$ca/ca.pem"
}

# --- object storage: the merged reply and the fastest healthy domain ---
start oss "$(oss_operator "$links")"
got=$(invoke init_oss_config '')
python3 - "$got" "$fast" <<'PY' || fail "init_oss_config: $got"
import json, sys
status, _, body = sys.argv[1].partition(" ")
assert status == "200", status
reply = json.loads(body)
assert list(reply) == ["bestApi", "apiPath", "crispId", "inviteCode", "isEmailVerify", "isInviteForce",
                       "emailWhitelistSuffix", "appDescription", "appUrl", "version", "download",
                       "notes", "uiControl"], list(reply)
assert reply["bestApi"] == sys.argv[2], reply["bestApi"]
assert reply["apiPath"] == "api/v1" and reply["crispId"] == "chat-1" and reply["inviteCode"] == "INV"
assert reply["isEmailVerify"] is False and reply["isInviteForce"] is True
assert reply["emailWhitelistSuffix"] == ["example.com"] and reply["appUrl"] == "https://panel.test"
assert reply["version"] == {"windows": "2.0.0", "macos": None, "android": None, "ios": None}
assert reply["download"] is None and reply["notes"] is None
assert reply["uiControl"] == {"showSupport": True, "showGiftCard": False}
PY
[ "$(requests storage)" -eq 1 ] || fail "the site configuration was fetched $(requests storage) times"
for p in slow fast broken; do [ "$(requests $p)" -eq 1 ] || fail "$p was probed $(requests $p) times"; done
grep -q '"user_agent":"Pexora/1.0"' "$work/fast.log" || fail "the probe did not carry the user agent"

# Within 300 s the second call is served from the metadata store: no site
# fetch and no probes, one guest-configuration request to the chosen domain.
got=$(invoke init_oss_config '')
[[ "$got" == 200\ * ]] || fail "second init_oss_config: $got"
[ "$(requests storage)" -eq 1 ] || fail "the second call fetched the site configuration again"
[ "$(requests slow)" -eq 1 ] && [ "$(requests broken)" -eq 1 ] || fail "the second call probed again"
[ "$(requests fast)" -eq 2 ] || fail "the second call did not read the guest configuration once"
got=$(invoke get_oss_config '')
python3 - "$got" "$slow" <<'PY' || fail "get_oss_config: $got"
import json, sys
status, _, body = sys.argv[1].partition(" ")
assert status == "200", status
config = json.loads(body)
assert config["domain"][0] == sys.argv[2] and config["ui_control"]["showGiftCard"] is False, config
PY
[ "$(requests storage)" -eq 1 ] || fail "get_oss_config did not use the cache"

# The chosen domain gone: the cached choice stands and the guest configuration fails.
kill "$fast_pid"
wait "$fast_pid" 2>/dev/null || true
expect_stage "$(invoke init_oss_config '')" E_V2B_CONFIG
[ "$(invoke clear_oss_cache '')" = "200 null" ] || fail "clear_oss_cache"
printf 0 > "$work/slow.delay"
got=$(invoke init_oss_config '')
[[ "$got" == 200\ * ]] || fail "after clearing the cache: $got"
[ "$(requests storage)" -eq 2 ] || fail "clearing the cache did not make the site configuration be fetched"
python3 -c 'import json,sys; r=json.loads(sys.argv[1].split(" ",1)[1]); assert r["bestApi"]==sys.argv[2], r' \
  "$got" "$slow" || fail "without the fast domain the slow one should win: $got"

# No object storage: the selection fails.
start nostorage "$(oss_operator "$dead_links")"
expect_stage "$(invoke init_oss_config '')" E_OSS_INIT
got=$(invoke get_oss_config '')
python3 -c 'import json,sys; r=sys.argv[1].split(" ",1); assert r[0]=="400" and json.loads(json.loads(r[1]))["message"]=="运行时错误: E_OSS_FETCH", r' \
  "$got" || fail "get_oss_config without storage: $got"

# --- the gateway road: TXT over UDP and DNS-over-HTTPS ---
gateway_key=$(python3 -c 'import base64; print(base64.b64encode(bytes(range(16))).decode())')
gateway_id=3f1b6a52-8c1e-4d6e-9a57-0c2f4e1b9d30
mkdir -p "$work/gw"
printf '{"api_path":"/api/v1/","crisp_id":"gw-chat","invite_code":"GW","version":{"windows":"3.0.0"},"ui_control":{"showSupport":false}}' > "$work/gw/site.json"
"$gateway" --cert "$ca/server.pem" --key "$ca/server.key" --gateway-id "$gateway_id" \
  --crypto-key "$gateway_key" --state-dir "$work/gw" --site-config "$work/gw/site.json" \
  > "$work/gw.out" 2>&1 &
pids+=($!)
gateway_url=$(wait_line "$work/gw.out" | awk '{print $2}')
dead_gateway=https://127.0.0.1:$(free_port)

txt() { printf '%s' "$1" | base64 -w0; }
dns_port=$(free_port); doh_port=$(free_port)
mkdir -p "$work/unbound"
cp "$ca/server.pem" "$ca/server.key" "$work/unbound/"
gw1_doc=$(txt "{\"platform_gateway_url\":[\"$dead_gateway\",\"$gateway_url/\"],\"cust_domain\":[]}")
gw2_doc=$(txt "{\"platform_gateway_url\":[\"$dead_gateway\"],\"cust_domain\":[{\"status\":true,\"ip_domain\":\"localhost\",\"domain\":\"${gateway_url/127.0.0.1/gw.mask.test}\"}]}")
# strings DOC: the document as TXT character-strings of at most 200 bytes.
strings() { printf '%s' "$1" | fold -w 200 | sed 's/.*/"&"/' | paste -sd ' '; }
entry() { printf '{"status":true,"ip_domain":"%s","domain":"%s"}' "$1" "$2"; }
# Three custom domains for the speed test: one refuses, one answers with a
# page that is no JSON, one with the guest configuration.
panel quick; quick=https://127.0.0.1:$port
mkdir -p "$work/page/api/v1/guest/comm"
printf '<html><body>maintenance</body></html>' > "$work/page/api/v1/guest/comm/config"
serve page; page=https://127.0.0.1:$port
refused=https://127.0.0.1:$(free_port)
gw3_doc=$(txt "{\"platform_gateway_url\":[\"$gateway_url\"],\"cust_domain\":[$(entry localhost "$refused"),$(entry localhost "$page"),$(entry localhost "$quick")]}")
# A custom domain whose ip domain has no address, before a plain gateway.
gw4_doc=$(txt "{\"platform_gateway_url\":[\"$gateway_url\"],\"cust_domain\":[$(entry nothing.test https://panel.masked.test)]}")
gw5_doc=$(txt "{\"platform_gateway_url\":[\"$gateway_url\"],\"cust_domain\":[]}")
bash "$here/../standins/dns/start_unbound.sh" "$work/unbound" "$dns_port" "$doh_port" \
  "gw1.test. TXT \"$gw1_doc\"" "gw2.test. TXT \"$gw2_doc\"" "gw3.test. TXT $(strings "$gw3_doc")" \
  "gw4.test. TXT $(strings "$gw4_doc")" "gw5.test. TXT $(strings "$gw5_doc")" \
  > "$work/unbound.out" 2>&1 &
pids+=($!)
unbound_answers() { dig +short +time=1 +tries=1 -p "$dns_port" @127.0.0.1 gw1.test TXT 2>/dev/null | grep -q .; }
eventually unbound_answers || fail "unbound did not come up: $(cat "$work/unbound.out")"

gateway_operator() {  # RESOLVERS-JSON TXT-HOSTS-JSON KEY
  printf '{"gateway_enabled":true,"gateway_id":"%s","gateway_key":"%s","txt_hosts":%s,%s,"extra_ca_file":"%s"}' \
    "$gateway_id" "$3" "$2" "$1" "$ca/ca.pem"
}
doh_only='"doh_resolvers":[{"label":"DoH-Loopback","server_name":"doh.test","address":"127.0.0.1","port":'$doh_port'}],"udp_resolvers":[]'
udp_only='"doh_resolvers":[],"udp_resolvers":[{"label":"UDP-Loopback","address":"127.0.0.1","port":'$dns_port'}]'
for resolvers in "$doh_only" "$udp_only"; do
  start "gw-$RANDOM" "$(gateway_operator "$resolvers" '["  ","gw1.test"]' "$gateway_key")"
  got=$(invoke init_oss_config '')
  python3 - "$got" "$gateway_url/" <<'PY' || fail "gateway init_oss_config ($resolvers): $got"
import json, sys
status, _, body = sys.argv[1].partition(" ")
assert status == "200", (status, body)
reply = json.loads(body)
assert reply["bestApi"] == sys.argv[2], reply["bestApi"]
assert reply["apiPath"] == "/api/v1/" and reply["crispId"] == "gw-chat" and reply["inviteCode"] == "GW"
assert reply["appDescription"] == "Stand-in panel" and reply["emailWhitelistSuffix"] == ["example.com"]
assert reply["uiControl"] == {"showSupport": False, "showGiftCard": True}
PY
done
grep -q '"path":"api/v1/guest/comm/config"' "$work/gw/requests.jsonl" \
  || fail "the guest configuration did not travel through the gateway"

# A custom domain from TXT is tried first, dialled at its ip domain's
# addresses under its own name.
start gw-mask "$(gateway_operator "$udp_only" '["gw2.test"]' "$gateway_key")"
got=$(invoke init_oss_config '')
python3 -c 'import json,sys; r=json.loads(sys.argv[1].split(" ",1)[1]); assert r["bestApi"]==sys.argv[2], r' \
  "$got" "${gateway_url/127.0.0.1/gw.mask.test}" || fail "the masked gateway was not chosen: $got"

# logged TEXT: a message of the current instance's log holds TEXT.
logged() {
  python3 "$here/program_log.py" "$current/config/com.core.Trovadex/logs" "$log_key" | grep -qF -- "$1"
}
expect_logged() { eventually logged "$1" || fail "not logged: $1"; }
# knobs JSON: the stand-in gateway's knobs, replaced in one step.
knobs() { printf '%s' "$1" > "$work/gw/knobs.tmp" && mv "$work/gw/knobs.tmp" "$work/gw/knobs.json"; }
best_api_is() {  # REPLY URL
  python3 -c 'import json,sys; s,_,b=sys.argv[1].partition(" "); assert s=="200", sys.argv[1]; assert json.loads(b)["bestApi"]==sys.argv[2], b' "$1" "$2"
}

# Several custom domains: every one is tried as a gateway first and fails;
# the plain gateway is accepted, and the speed test picks the one domain
# whose test address answers JSON, not the first.
start gw-speed "$(gateway_operator "$udp_only" '["gw3.test"]' "$gateway_key")"
got=$(invoke init_oss_config '')
best_api_is "$got" "$gateway_url" || fail "speed test road: $got"
for c in "$refused" "$page" "$quick"; do
  expect_logged "[Gateway] getSiteConfig failed for $c: "
done
expect_logged "[Gateway TXT] Using domain mask from TXT records"
expect_logged "[Gateway] Selected domain mask: domain=$quick, ip_domain=localhost, not_safe=false"
grep -q '/api/v1/guest/comm/config' "$work/quick.log" || fail "the speed test did not ask the quick domain"

# A custom domain that cannot be dialled is passed over as a gateway, yet
# still becomes the domain mask.
start gw-unmasked "$(gateway_operator "$udp_only" '["gw4.test"]' "$gateway_key")"
got=$(invoke init_oss_config '')
best_api_is "$got" "$gateway_url" || fail "masked candidate passed over: $got"
expect_logged "[Gateway] Masked init failed for https://panel.masked.test: "
expect_logged "[Gateway] Selected domain mask: domain=https://panel.masked.test, ip_domain=nothing.test, not_safe=false"
expect_logged "[DomainMask] Enabling domain masking: target_domain=https://panel.masked.test, ip_domain=nothing.test"

# No custom domain in TXT: the site configuration's block gives the mask,
# with its own not-safe flag, and only while its status is on.
site_mask='{"api_path":"/api/v1/","cust_domain":{"status":%s,"open_not_safe":true,"domains":[{"ip_domain":"localhost","domain":"https://site.mask.test"}]}}'
knobs "{\"site_config\":{\"document\":$(printf "$site_mask" true)}}"
start gw-site-mask "$(gateway_operator "$udp_only" '["gw5.test"]' "$gateway_key")"
got=$(invoke init_oss_config '')
best_api_is "$got" "$gateway_url" || fail "mask from the site configuration: $got"
expect_logged "[Gateway] Selected domain mask: domain=https://site.mask.test, ip_domain=localhost, not_safe=true"
knobs "{\"site_config\":{\"document\":$(printf "$site_mask" false)}}"
start gw-site-off "$(gateway_operator "$udp_only" '["gw5.test"]' "$gateway_key")"
got=$(invoke init_oss_config '')
best_api_is "$got" "$gateway_url" || fail "site configuration's block switched off: $got"
expect_logged "[Gateway] No domain mask selected"
logged "Selected domain mask" && fail "a mask was chosen from a block whose status is off"

# The panel refuses the guest configuration: the start fails at that stage,
# with the active API already set.
knobs '{"routes":{"api/v1/guest/comm/config":{"status":403,"body":{"message":"未登录或登陆已过期"}}}}'
start gw-refused "$(gateway_operator "$udp_only" '["gw5.test"]' "$gateway_key")"
expect_stage "$(invoke init_oss_config '')" E_V2B_CONFIG
expect_logged "[Gateway] Active gateway set: best_api=$gateway_url, api_path=/api/v1/"
expect_logged "Gateway V2B config failed: "
expect_logged "403 Forbidden"
rm -f "$work/gw/knobs.json"

start gw-empty "$(gateway_operator "$udp_only" '["none.test"]' "$gateway_key")"
expect_stage "$(invoke init_oss_config '')" E_GATEWAY_SITE
start gw-nokey "$(gateway_operator "$udp_only" '["gw1.test"]' " ")"
expect_stage "$(invoke init_oss_config '')" E_GATEWAY_CONFIG
echo "discovery over the bridge: all checks passed"
