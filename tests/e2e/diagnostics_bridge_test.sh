#!/usr/bin/env bash
# The diagnostics over the bridge, with the stand-in core beside the program
# and the echo services and the connectivity check on loopback (the operator
# configuration points the program at them): the real address, the exit
# address through the core's mixed port, the readiness probe, the archive
# with and without a password and its restore, recent logs and the update
# check. The country comes from the GeoLite2 database the program ships.
set -euo pipefail
program=$(realpath "${1:?usage: diagnostics_bridge_test.sh PATH-TO-Trovadex PATH-TO-standin_core PATH-TO-country-db}")
standin=$(realpath "${2:?}")
country_db=$(realpath "${3:?}")
fixtures=$(cd "$(dirname "$0")/../px-config/fixtures" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

mkdir -p "$work/app/resources" "$work/tmp"
cp "$program" "$work/app/Trovadex"
ln -s "$standin" "$work/app/mihomo"
cp "$country_db" "$work/app/resources/geoip.metadb"
echo "stand-in geosite.dat" > "$work/app/resources/geosite.dat"

# The outside services: each path answers as its kind of provider does and
# every request is recorded.
python3 - "$work/peer.port" "$work/peer.log" <<'PY' &
import http.server, sys
answers = {
    "/real": (200, b'{"query":"8.8.8.8","country":"Nowhere","countryCode":"XX","city":"Mountain View","isp":"Google"}'),
    "/exit": (200, b'{"origin":"81.2.69.142"}'),
    "/generate_204": (204, b""),
}
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        status, body = answers.get(self.path, (404, b"no"))
        with open(sys.argv[2], "a") as log:
            log.write(self.path + "\n")
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
open(sys.argv[1] + ".tmp", "w").write(str(server.server_address[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
pids+=($!)
peer="http://127.0.0.1:$(wait_line "$work/peer.port")"
cat > "$work/operator.json" <<JSON
{"real_ip_providers": ["$peer/real"], "proxy_ip_providers": ["$peer/exit"],
 "connectivity_probe_url": "$peer/generate_204"}
JSON

root=$work/main
config=$root/config
dir=$config/com.core.Trovadex
state=$root/standin
mkdir -p "$dir" "$state"
subscription_on_ports "$fixtures/sub.yaml" "$dir/sub.yaml" "$(free_port)" "$(free_port)"
env -u LANG -u TROVADEX_LOG -u COMPUTERNAME HOME="$root" XDG_CONFIG_HOME="$config" XDG_CACHE_HOME="$root/cache" \
  XDG_DATA_HOME="$root/data" TMPDIR="$work/tmp" STANDIN_CORE_STATE_DIR="$state" \
  TROVADEX_OPERATOR_CONFIG="$work/operator.json" \
  "$work/app/Trovadex" --headless --bridge 127.0.0.1:0 > "$root/stdout" 2> "$root/stderr" &
pids+=($!)
read -r _ url token <<< "$(wait_line "$root/stdout")" || fail "no bridge line"

invoke() {
  curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "${2:-}" "$url/invoke/$1"
  printf ' %s' "$(cat "$work/body")"
}
check() {  # check REPLY PYTHON-EXPRESSION-ON-r: the reply is 200 and the expression holds
  python3 -c 'import json,sys; s,_,b=sys.argv[1].partition(" "); assert s=="200", s; r=json.loads(b); assert eval(sys.argv[2]), r' "$1" "$2"
}
invoke patch_settings "{\"patch\":{\"proxy\":{\"mixed_port\":$(free_port),\"controller_port\":$(free_port)}}}" > /dev/null

# --- the real address, directly, with the country from the shipped database ---
got=$(invoke get_real_ip '')
[ "$got" = '200 {"ip":"8.8.8.8","country":"美国","countryCode":"US","city":"Mountain View","isp":"Google"}' ] \
  || fail "get_real_ip: $got $(tail -5 "$root/stderr")"
got=$(invoke get_real_ip '')
[ "$(grep -c '^/real$' "$work/peer.log")" = 1 ] || fail "the second get_real_ip was not served from the cache"
[ "$(invoke clear_ip_cache '')" = "200 null" ] || fail "clear_ip_cache"

# --- the core running: the exit address and the probe through its mixed port ---
got=$(invoke start_core '')
[[ "$got" == 200\ * ]] || fail "start_core: $got $(tail -5 "$root/stderr")"
got=$(invoke verify_proxy_ready '{"timeoutMs":15000}')
[ "$got" = "200 true" ] || fail "verify_proxy_ready: $got"
grep -q '^/generate_204$' "$work/peer.log" || fail "the probe never reached the connectivity check"
got=$(invoke get_proxy_ip '')
[ "$got" = '200 {"ip":"81.2.69.142","country":"英国","countryCode":"GB","city":null,"isp":null}' ] \
  || fail "get_proxy_ip: $got"
# The exit lookup went through the core: its mixed port relayed it.
grep -q '^/exit$' "$work/peer.log" || fail "the exit lookup never reached its provider"

# --- the archive, plain and obfuscated, and the restore ---
got=$(invoke export_diagnostic_archive '{"options":{}}')
check "$got" 'list(r)==["filePath","fileSize","encrypted","fileCount","timestamp"] and r["encrypted"] is False and r["filePath"].endswith(".zip") and r["fileCount"]>=4' \
  || fail "export_diagnostic_archive: $got"
zip=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1][4:])["filePath"])' "$got")
unzip -tq "$zip" > /dev/null || fail "unzip -t refuses $zip"
unzip -l "$zip" > "$work/listing"
grep -q ' connections.txt$' "$work/listing" || fail "no connections.txt in $zip: $(cat "$work/listing")"
unzip -p "$zip" connections.txt > "$work/connections.txt"
grep -q '^=== Mihomo Connections Snapshot ===$' "$work/connections.txt" || fail "connections.txt: $(cat "$work/connections.txt")"
# Archives are named by the second they are made in, so the protected export
# may share the plain one's name: the plain one goes first, so that what
# stands beside the protected file below can only be its own plain form.
rm -f "$zip"
got=$(invoke export_diagnostic_archive '{"options":{"password":"s3cret-pass","includeLogs":false}}')
check "$got" 'r["encrypted"] is True and r["filePath"].endswith(".zip.enc")' || fail "export with a password: $got"
enc=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1][4:])["filePath"])' "$got")
[ "$(head -c 16 "$enc")" = "PEXORANE-OBF-V1" ] || fail "the obfuscated file has no magic line"
[ ! -e "${enc%.enc}" ] || fail "a plain archive stayed beside the obfuscated one"
got=$(invoke decrypt_diagnostic_file "{\"filePath\":\"$enc\",\"password\":\"s3cret-pass\"}")
[ "$got" = "200 \"${enc%.enc}\"" ] || fail "decrypt_diagnostic_file: $got"
unzip -tq "${enc%.enc}" > /dev/null || fail "unzip -t refuses the restored archive"
unzip -p "${enc%.enc}" metadata.json > "$work/metadata.json"
grep -q '"encrypted":true' "$work/metadata.json" || fail "metadata.json of the restored archive: $(cat "$work/metadata.json")"
got=$(invoke export_diagnostic_archive '{"options":{"password":""}}')
[[ "$got" == 400\ * && "$got" == *"Password must not be empty"* ]] || fail "an empty password: $got"
got=$(invoke export_diagnostic_logs '')
check "$got" 'isinstance(r, str) and r.endswith(".zip")' || fail "export_diagnostic_logs: $got"

# --- recent logs, the facts and the update check ---
got=$(invoke copy_recent_logs '{"maxLines":3}')
check "$got" 'isinstance(r, str) and 1 <= len(r.split("\n")) <= 3' || fail "copy_recent_logs: $got"
got=$(invoke get_system_info '')
[ "$got" = '200 {"os":"windows","osVersion":"Windows","arch":"x86_64","hostname":"unknown"}' ] || fail "get_system_info: $got"
got=$(invoke get_diagnostic_info '')
check "$got" 'r["coreVersion"]=="v1.18.0-standin" and isinstance(r["uptime"], int)' || fail "get_diagnostic_info: $got"
got=$(invoke check_app_update '{"localVersion":"1.0.0","versions":{"windows":" 1.0.1 ","macos":"9"}}')
[ "$got" = '200 {"hasUpdate":true,"remoteVersion":"1.0.1"}' ] || fail "check_app_update: $got"
got=$(invoke get_platform_info '')
[ "$got" = '200 {"platform":"desktop","os":"windows","arch":"x86_64","version":"Windows","isMobile":false,"isTv":false,"isDesktop":true}' ] \
  || fail "get_platform_info: $got"
[[ "$(invoke stop_core '')" == 200\ * ]] || fail "stop_core"
echo "diagnostics over the bridge: all checks passed"
