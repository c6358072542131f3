#!/usr/bin/env bash
# The system proxy across runs of the program, headless with the stand-in core
# beside it and GNOME's proxy settings in a key file that outlives every run:
# a program killed while the proxy points at its core leaves the proxy behind,
# and the next start clears it before it serves anything; a proxy the user
# set, before or after such a kill, is left exactly as it is by a start and a
# clean exit.
set -euo pipefail
program=$(realpath "${1:?usage: proxy_after_crash_test.sh PATH-TO-Trovadex PATH-TO-standin_core}")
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

# One user's folders, used by every run as a user's next start uses them.
root=$work/home
config=$root/config
dir=$config/com.core.Trovadex
mkdir -p "$dir" "$root/standin"
subscription_on_ports "$fixtures/sub.yaml" "$dir/sub.yaml" "$(free_port)" "$(free_port)"
log_key=$(python3 -c 'print("5a" * 32)')
printf '{"log_scramble_key":"%s"}' "$log_key" > "$work/operator.json"

# run: starts the program; sets program_pid, url and token once its bridge
# serves (the start's clean-up of the proxy comes before that).
run() {
  : > "$root/stdout"
  env -u LANG -u TROVADEX_LOG HOME="$root" XDG_CONFIG_HOME="$config" XDG_CACHE_HOME="$root/cache" \
    XDG_DATA_HOME="$root/data" GSETTINGS_BACKEND=keyfile STANDIN_CORE_STATE_DIR="$root/standin" \
    TROVADEX_OPERATOR_CONFIG="$work/operator.json" \
    "$work/app/Trovadex" --headless --bridge 127.0.0.1:0 > "$root/stdout" 2> "$root/stderr" &
  program_pid=$!
  pids+=("$program_pid")
  read -r _ url token <<< "$(wait_line "$root/stdout")" || fail "no bridge line"
}
invoke() {
  curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "${2:-}" "$url/invoke/$1"
  printf ' %s' "$(cat "$work/body")"
}
# quit: the clean exit of SIGTERM (the tray's quit runs the same clean-up).
quit() {
  kill -TERM "$program_pid"
  local code=0
  wait "$program_pid" || code=$?
  [ "$code" -eq 0 ] || fail "exit status $code after SIGTERM: $(tail -5 "$root/stderr")"
}
# connect_and_kill: the connect road's end, then the program killed outright.
connect_and_kill() {
  run
  invoke patch_settings "{\"patch\":{\"proxy\":{\"mixed_port\":$(free_port),\"controller_port\":$(free_port)}}}" > /dev/null
  local got
  got=$(invoke start_core '')
  [[ "$got" == 200\ * ]] || fail "start_core: $got $(tail -5 "$root/stderr")"
  got=$(invoke enable_system_proxy '')
  [ "$got" = "200 null" ] || fail "enable_system_proxy: $got"
  points_at_loopback || fail "the proxy does not point at the core: $(proxy_settings)"
  kill -KILL "$program_pid"
  wait "$program_pid" 2>/dev/null || true
  eventually eval '[ -z "$(pgrep -f "^$work/app/mihomo -d" || true)" ]' || fail "the core outlived the killed program"
}
gnome() { env XDG_CONFIG_HOME="$config" GSETTINGS_BACKEND=keyfile gsettings "$@"; }
# Every key of the proxy settings and their sub-schemas, one a line.
proxy_settings() { gnome list-recursively org.gnome.system.proxy | sort; }
points_at_loopback() {
  [ "$(gnome get org.gnome.system.proxy mode)" = "'manual'" ] &&
    [ "$(gnome get org.gnome.system.proxy.http host)" = "'127.0.0.1'" ]
}
set_user_proxy() {  # HOST PORT
  gnome set org.gnome.system.proxy.http host "$1"
  gnome set org.gnome.system.proxy.http port "$2"
  gnome set org.gnome.system.proxy ignore-hosts "['intranet.example', '10.0.0.0/8']"
  gnome set org.gnome.system.proxy mode manual
}

# --- the user's own proxy and no record: a start and a clean exit keep it ---
set_user_proxy 10.0.0.5 3128
before=$(proxy_settings)
run
[ "$(proxy_settings)" = "$before" ] || fail "the start changed the user's proxy: $(proxy_settings)"
quit
[ "$(proxy_settings)" = "$before" ] || fail "the exit changed the user's proxy: $(proxy_settings)"

# --- killed while connected: the next start clears what it left ---
connect_and_kill
points_at_loopback || fail "the kill did not leave the proxy set; nothing to show"
run
! points_at_loopback || fail "the start left the proxy pointing at a dead core: $(proxy_settings)"
quit
! points_at_loopback || fail "the proxy points at 127.0.0.1 after a start and an exit: $(proxy_settings)"
PYTHONPATH=$here python3 - "$dir/logs" "$log_key" <<'PY' || fail "the start's clearing is not in the log"
import sys
from program_log import log_messages
messages = log_messages(sys.argv[1], sys.argv[2])
cleared = [m for m in messages if m.startswith("System proxy still points at 127.0.0.1:")
           and m.endswith(", set by an earlier run that did not clear it; clearing it")]
assert len(cleared) == 1, messages[:30]
at = messages.index(cleared[0])
assert "System proxy cleared" in messages[at:], messages[at:at + 5]
assert "Application exiting, cleaning up..." in messages[at:], messages[-10:]
PY

# --- killed while connected, then the user points the proxy elsewhere: the
# record no longer names the setting, which a start and an exit keep ---
connect_and_kill
set_user_proxy 10.0.0.6 8080
before=$(proxy_settings)
run
[ "$(proxy_settings)" = "$before" ] || fail "the start changed the user's later proxy: $(proxy_settings)"
quit
[ "$(proxy_settings)" = "$before" ] || fail "the exit changed the user's later proxy: $(proxy_settings)"
# The record went with the start: a later run has nothing to act on either.
run
quit
[ "$(proxy_settings)" = "$before" ] || fail "a later run changed the user's proxy: $(proxy_settings)"
echo "system proxy across runs: all checks passed"
