#!/usr/bin/env bash
# Account, session and shop commands end to end through the bridge, against
# the stand-in panel chosen by discovery (site configuration in stand-in
# object storage naming the panel as the only domain).
#   account_bridge_test.sh TROVADEX STANDIN_PANEL STANDIN_STORAGE PX_SEAL STANDIN_CORE
set -euo pipefail
program=${1:?usage: account_bridge_test.sh TROVADEX STANDIN_PANEL STANDIN_STORAGE PX_SEAL STANDIN_CORE}
panel=${2:?}
storage=${3:?}
seal=${4:?}
core=${5:?}
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=lib.sh
source "$here/lib.sh"
check() {  # PYTHON-CODE ARGS...: fails the test when the code raises
  local code=$1; shift
  python3 -c "$code" "$@"
}

# --- the stand-in panel and the object storage that names it ---
mkdir -p "$work/panel"
"$panel" --state-dir "$work/panel" --subscription "$here/../px-config/fixtures/sub.yaml" \
  --account user@panel.test:secret-pass > "$work/panel.out" 2>&1 &
pids+=($!)
panel_url=$(wait_line "$work/panel.out" | awk '{print $2}')
knobs() { printf '%s' "$1" > "$work/panel/knobs.tmp" && mv "$work/panel/knobs.tmp" "$work/panel/knobs.json"; }
requests_to() { grep -c "\"path\":\"/api/v1$1\"" "$work/panel/requests.jsonl" || true; }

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

# --- the program, with a log key of our own so that its log can be read ---
root=$work/app
mkdir -p "$root"
log_key=$(python3 -c 'print("3c" * 32)')
# The user refresh runs every half second here, so that a few passes can be
# watched.
printf '{"site_document_key":"%s","oss_link_list":"%s","extra_ca_file":"%s","doh_resolvers":[],"udp_resolvers":[],"log_scramble_key":"%s","user_refresh_period_ms":500}' \
  "$key" "$links" "$ca/ca.pem" "$log_key" > "$root/operator.json"
log_messages() {  # the messages of the program's log records so far, one a line
  python3 "$here/program_log.py" "$root/config/com.core.Trovadex/logs" "$log_key"
}
env -u TROVADEX_LOG -u LANG HOME="$root" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
  XDG_DATA_HOME="$root/data" TROVADEX_LOG=debug \
  "$program" --headless --bridge 127.0.0.1:0 --operator-config "$root/operator.json" \
  > "$root/stdout" 2> "$root/stderr" &
pids+=($!)
read -r _ url token < <(wait_line "$root/stdout")
invoke() {
  curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "${2:-}" "$url/invoke/$1"
  printf ' %s' "$(cat "$work/body")"
}
ok() {  # COMMAND ARGS -> the reply body of a 200, else the test fails
  local got
  got=$(invoke "$1" "${2:-}")
  [[ "$got" == 200\ * ]] || fail "$1: $got"
  printf '%s' "${got#200 }"
}
curl -sN -H "Authorization: Bearer $token" "$url/events" > "$root/events" &
pids+=($!)
eventually grep -q 'stream open' "$root/events" || fail "the event stream did not open"
events_named() { grep -c "$1" "$root/events" || true; }

# Before discovery a panel command stops at the call context, before any
# request.
got=$(invoke login '{"email":"user@panel.test","password":"secret-pass"}')
check 'import json,sys; s,_,b=sys.argv[1].partition(" "); assert s=="400", s
r=json.loads(json.loads(b)); assert r["code"]=="E3003" and "E_API_NOT_INIT" in r["message"], r' "$got" \
  || fail "login before discovery: $got"
[ ! -s "$work/panel/requests.jsonl" ] || fail "a request before discovery"
[ "$(ok has_credentials)" = "false" ] || fail "credentials before sign-in"
[ "$(ok get_current_api_url)" = "null" ] || fail "an API before discovery"

ok init_oss_config > /dev/null
[ "$(ok get_current_api_url)" = "\"$panel_url\"" ] || fail "get_current_api_url: $(ok get_current_api_url)"

# --- a refused sign-in says why; sign-in writes the state file ---
got=$(invoke login '{"email":"user@panel.test","password":"wrong"}')
check 'import json,sys; s,_,b=sys.argv[1].partition(" "); r=json.loads(json.loads(b)); assert s=="400" and r["message"]=="运行时错误: 邮箱或密码错误", r' "$got" \
  || fail "a refused sign-in: $got"
user=$(ok login '{"email":"user@panel.test","password":"secret-pass"}')
check 'import json,sys; u=json.loads(sys.argv[1]); assert u["email"]=="user@panel.test" and u["subscribe_url"], u' "$user" \
  || fail "login: $user"
state_file=$( (grep -rl "QAPP" "$root/config" "$root/data" 2>/dev/null || true) | head -1)
[ -n "$state_file" ] || fail "no state file after sign-in"
! grep -q "standin-auth-1" "$state_file" || fail "the auth data is stored in the clear"
[ "$(ok has_credentials)" = "true" ] || fail "has_credentials after sign-in"
[ "$(ok check_session)" = "true" ] || fail "check_session after sign-in"
login_line=$(grep '"path":"/api/v1/passport/auth/login"' "$work/panel/requests.jsonl" | tail -1)
check 'import json,sys; r=json.loads(sys.argv[1]); assert list(json.loads(r["body"]))==["email","password"], r
assert "Authorization" not in r["headers"] and r["headers"]["Accept-Language"]=="zh-CN,zh;q=0.9", r' "$login_line" \
  || fail "the sign-in request: $login_line"

# --- the user, from the panel once and then from the cache ---
before=$(requests_to /user/info)
info=$(ok get_user_info)
info2=$(ok get_user_info)
[ "$info" = "$info2" ] || fail "the cached user differs"
[ "$(requests_to /user/info)" -eq $((before + 1)) ] || fail "the second get_user_info went to the panel"
check 'import json,sys; u=json.loads(sys.argv[1]); assert len(u)==14, list(u)' "$info" || fail "user record: $info"

# --- the preload fills the five shop keys; the reads then stay local ---
[ "$(ok preload_user_data)" = "null" ] || fail "preload_user_data"
asked() { [ "$(requests_to "$1")" -ge 1 ]; }
for route in /user/plan/fetch /user/invite/fetch /user/stat/getTrafficLog /user/order/getPaymentMethod /user/order/fetch; do
  eventually asked "$route" || fail "the preload did not load $route"
done
# Each load logs its line once its records are in the cache.
preloaded() { [ "$(log_messages | grep -c '^\[Preload\] .* loaded')" -ge 5 ]; }
eventually preloaded || fail "the preload did not store its records: $(log_messages | grep Preload)"
before=$(wc -l < "$work/panel/requests.jsonl")
ok get_payment_methods > /dev/null
ok get_invite_info > /dev/null
ok get_traffic_log > /dev/null
[ "$(wc -l < "$work/panel/requests.jsonl")" -eq "$before" ] || fail "the preloaded reads went to the panel"

# --- the subscription and the runtime configuration ---
ok fetch_and_save_subscription > /dev/null
sub_path=$(ok get_subscription_path | python3 -c 'import json,sys; print(json.load(sys.stdin))')
cmp -s "$sub_path" "$here/../px-config/fixtures/sub.yaml" || fail "the subscription file differs from the download"
[ "$(stat -c %a "$sub_path")" = "600" ] || fail "the subscription file is not private"
# The panel picks the core's format by the download's User-Agent.
download_line=$(grep '"path":"/api/v1/client/subscribe"' "$work/panel/requests.jsonl" | tail -1)
check 'import json,sys; r=json.loads(sys.argv[1]); assert "meta" in r["headers"]["User-Agent"].lower(), r' "$download_line" \
  || fail "the download does not ask for the core's format: $download_line"
[ "$(ok check_subscription_exists)" = "true" ] || fail "check_subscription_exists"
data_dir=$(dirname "$sub_path")
[ -f "$data_dir/runtime.yaml" ] || fail "no runtime.yaml after the download"
# The program here ships no geodata; what is checked is the file itself.
STANDIN_CORE_NO_GEODATA_CHECK=1 "$core" -t -d "$data_dir" -f "$data_dir/runtime.yaml" > "$work/core-t.out" 2>&1 \
  || fail "the stand-in core refused the runtime configuration: $(cat "$work/core-t.out")"
# A failed download keeps the previous file.
knobs '{"routes":{"GET /client/subscribe":{"status":404,"body":"gone"}}}'
got=$(invoke fetch_and_save_subscription '')
check 'import json,sys; s,_,b=sys.argv[1].partition(" "); r=json.loads(json.loads(b)); assert s=="400" and "下载订阅失败: HTTP 404" in r["message"], r' "$got" \
  || fail "download 404: $got"
cmp -s "$sub_path" "$here/../px-config/fixtures/sub.yaml" || fail "a failed download changed the file"
# An expired account gets an empty body, and a User-Agent the panel does not
# know gets its Base64 list of links: neither replaces the subscription.
knobs '{}'
cp "$data_dir/runtime.yaml" "$work/runtime.before"
base64_form=$(curl -s -A curl/8 "$panel_url/api/v1/client/subscribe?token=subtoken1")
python3 -c 'import base64,sys; assert base64.b64decode(sys.argv[1]).startswith(b"ss://"), sys.argv[1]' "$base64_form" \
  || fail "the stand-in did not answer its Base64 form: $base64_form"
for probe in '{"expired_users":["user@panel.test"]}|订阅内容为空' \
             "$(python3 -c 'import json,sys; print(json.dumps({"routes":{"GET /client/subscribe":{"status":200,"body":sys.argv[1]}}}))' "$base64_form")|订阅格式无效"; do
  knobs "${probe%|*}"
  got=$(invoke fetch_and_save_subscription '')
  check 'import json,sys; s,_,b=sys.argv[1].partition(" "); r=json.loads(json.loads(b)); assert s=="400" and r["code"]=="E3003" and sys.argv[2] in r["message"], r' "$got" "${probe##*|}" \
    || fail "a download that is no subscription: $got"
  cmp -s "$sub_path" "$here/../px-config/fixtures/sub.yaml" || fail "a body that is no subscription replaced the file"
  cmp -s "$data_dir/runtime.yaml" "$work/runtime.before" || fail "a body that is no subscription replaced runtime.yaml"
done
knobs '{}'
# Neither the subscription token nor the auth data reach the log.
! grep -rq "subtoken1\|standin-auth-1" "$root/stderr" "$root/stdout" "$data_dir/logs" 2>/dev/null \
  || fail "a secret reached the log"

# --- the shop: plans, an order, checkout, detail, cancel ---
plans=$(ok fetch_plans)
plan_id=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])[0]["id"])' "$plans")
got=$(invoke save_order "{\"planId\":$plan_id,\"period\":\"Month_Price\"}")
[[ "$got" == 400\ *无效的付款周期* ]] || fail "save_order with a bad period: $got"
trade=$(ok save_order "{\"planId\":$plan_id,\"period\":\"month_price\",\"couponCode\":null}" | python3 -c 'import json,sys; print(json.load(sys.stdin))')
[ -n "$trade" ] || fail "no trade number"
checkout=$(ok checkout_order "{\"tradeNo\":\"$trade\",\"method\":1}")
check 'import json,sys; r=json.loads(sys.argv[1]); assert list(r)==["payment_type","data"] and r["payment_type"]=="redirect" and r["data"].endswith(sys.argv[2]), r' \
  "$checkout" "$trade" || fail "checkout_order: $checkout"
detail=$(ok get_order_detail "{\"tradeNo\":\"$trade\"}")
check 'import json,sys; r=json.loads(sys.argv[1]); assert r["trade_no"]==sys.argv[2], r' "$detail" "$trade" \
  || fail "get_order_detail: $detail"
[ "$(ok cancel_order "{\"tradeNo\":\"$trade\"}")" = "null" ] || fail "cancel_order"
got=$(invoke get_order_detail "{\"tradeNo\":\"$trade\"}")
check 'import json,sys; r=json.loads(sys.argv[1].partition(" ")[2]); assert r["status"]==2, r' "$got" \
  || fail "the cancelled order: $got"
# The panel refuses a coupon with 500 and its reason: an invalid coupon.
coupon=$(ok check_coupon "{\"planId\":$plan_id,\"code\":\"OLD5\"}")
check 'import json,sys; r=json.loads(sys.argv[1]); assert r=={"valid":False,"name":None,"type":None,"value":None,"error":"优惠券已过期"}, r' \
  "$coupon" || fail "check_coupon: $coupon"
# An order refused for an open one says why.
open_trade=$(ok save_order "{\"planId\":$plan_id,\"period\":\"month_price\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin))')
got=$(invoke save_order "{\"planId\":$plan_id,\"period\":\"month_price\"}")
check 'import json,sys; s,_,b=sys.argv[1].partition(" "); r=json.loads(json.loads(b)); assert s=="400" and r["code"]=="E4003" and "您有未付款或开通中的订单" in r["message"], r' "$got" \
  || fail "a second open order: $got"
[ "$(ok cancel_order "{\"tradeNo\":\"$open_trade\"}")" = "null" ] || fail "cancel_order of the open order"
got=$(invoke invalidate_cache '{"key":"custom"}')
[[ "$got" == 400\ *未知缓存键:\ custom* ]] || fail "invalidate_cache custom: $got"

# --- a lost session during a shop command (403 from a stock panel): one
# "session_expired" and an empty cache; the record stays E4004 ---
# The orders are read afresh: a stale entry would be refreshed in the
# background, and that request could meet the expired session too.
ok invalidate_cache '{"key":"orders"}' > /dev/null
ok fetch_orders > /dev/null         # the cache holds orders now
knobs '{"expired_auth":["Bearer standin-auth-1"]}'
got=$(invoke save_order "{\"planId\":$plan_id,\"period\":\"month_price\"}")
check 'import json,sys; s,_,b=sys.argv[1].partition(" "); r=json.loads(json.loads(b)); assert s=="400" and r["code"]=="E4004", r' "$got" \
  || fail "save_order with an expired session: $got"
expired_sent() { [ "$(events_named session_expired)" -ge "$1" ]; }
eventually expired_sent 1 || fail "no session_expired"
[ "$(events_named session_expired)" -eq 1 ] || fail "session_expired was sent $(events_named session_expired) times"
grep -q '"reason":"token_expired"' "$root/events" || fail "the session_expired payload: $(grep -A2 session_expired "$root/events")"
knobs '{}'
before=$(requests_to /user/order/fetch)
ok fetch_orders > /dev/null
[ "$(requests_to /user/order/fetch)" -eq $((before + 1)) ] || fail "the cache was not emptied by the expiry"

# --- the panel ends the session while the user refresh runs: one
# "session_expired", and the refresh asks no more ---
ok start_user_refresh > /dev/null
[ "$(ok get_user_refresh_status)" = "true" ] || fail "the refresh did not start"
ok start_user_refresh > /dev/null   # a second start is refused quietly
passes=$(requests_to /user/info)
refreshed() { [ "$(requests_to /user/info)" -ge $((passes + 2)) ]; }
eventually refreshed || fail "the refresh made no passes"
knobs '{"expired_auth":["Bearer standin-auth-1"]}'
eventually expired_sent 2 || fail "no session_expired from the refresh"
stopped() { [ "$(ok get_user_refresh_status)" = "false" ]; }
eventually stopped || fail "the refresh still runs after the expiry"
asked=$(wc -l < "$work/panel/requests.jsonl")
sleep 2  # four periods: a refresh that went on would ask again
[ "$(wc -l < "$work/panel/requests.jsonl")" -eq "$asked" ] || fail "the refresh asked the panel after the session ended"
[ "$(events_named session_expired)" -eq 2 ] || fail "session_expired was sent $(events_named session_expired) times"
knobs '{}'

# --- log-out removes the user's data and keeps the discovery metadata ---
[ -f "$data_dir/runtime.yaml" ] || fail "runtime.yaml missing before log-out"
printf '{"rules":[]}' > "$data_dir/custom_rules.json"
[ "$(ok logout)" = "null" ] || fail "logout"
[ ! -e "$sub_path" ] || fail "the subscription file survived log-out"
[ ! -e "$data_dir/runtime.yaml" ] || fail "runtime.yaml survived log-out"
[ ! -e "$data_dir/custom_rules.json" ] || fail "custom_rules.json survived log-out"
[ "$(ok has_credentials)" = "false" ] || fail "credentials after log-out"
[ "$(ok check_subscription_exists)" = "false" ] || fail "check_subscription_exists after log-out"
[ "$(ok load_subscription)" = "null" ] || fail "load_subscription after log-out"
[ "$(ok logout)" = "null" ] || fail "a second logout"
got=$(invoke fetch_orders '')
[[ "$got" == 400\ *未登录* ]] || fail "fetch_orders after log-out: $got"

# A new run reads the state file: no sign-in, and discovery's stored site
# configuration answers without a fetch from object storage.
kill "${pids[2]}" 2>/dev/null || true; wait "${pids[2]}" 2>/dev/null || true
fetches=$(wc -l < "$work/storage.log")
: > "$root/stdout"
mkdir -p "$work/no-schemas"
env -u TROVADEX_LOG -u LANG -u GSETTINGS_SCHEMA_DIR HOME="$root" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
  XDG_DATA_HOME="$root/data" XDG_DATA_DIRS="$work/no-schemas" \
  "$program" --headless --bridge 127.0.0.1:0 --operator-config "$root/operator.json" \
  > "$root/stdout" 2> "$root/stderr2" &
pids+=($!)
read -r _ url token < <(wait_line "$root/stdout")
[ "$(ok has_credentials)" = "false" ] || fail "credentials came back after a restart"
ok init_oss_config > /dev/null
[ "$(wc -l < "$work/storage.log")" -eq "$fetches" ] || fail "log-out lost the discovery metadata"
# This run finds no proxy settings schema: the store's reason reaches the
# record.
got=$(invoke enable_system_proxy '')
check 'import json,sys; s,_,b=sys.argv[1].partition(" "); r=json.loads(json.loads(b)); assert s=="400" and r["message"]=="运行时错误: Failed to set system proxy: the settings schema org.gnome.system.proxy is not installed", r' "$got" \
  || fail "enable_system_proxy with a failing store: $got"
echo "account bridge: ok"
