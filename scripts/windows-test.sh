#!/usr/bin/env bash
# Cross-builds the Windows platform layer, the helper service and their test
# programs with mingw-w64 (build/mingw, or the folder given), then runs the program under
# wine in a prefix of its own inside that folder, with a display from an Xvfb
# of its own. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/mingw}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DPX_WINDOWS_CROSS=ON -DPX_WERROR=ON -DCMAKE_BUILD_TYPE=Release > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
# The build runs beside the other tests of a full run: niced, so that its
# compilers never starve the tests that wait on their peers.
nice -n 10 cmake --build "$build"

export WINEPREFIX=$build/wineprefix WINEDLLOVERRIDES=mscoree,mshtml= WINEDEBUG=-all
# Wine reads a proxy from these when the registry names none.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY

xvfb_pid=""
cleanup() {
  "$wineserver" -k > /dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2> /dev/null || true; wait "$xvfb_pid" 2> /dev/null || true; fi
  rm -f "$build/xvfb.display"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number once it listens.
rm -f "$build/xvfb.display"
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3> "$build/xvfb.display" > /dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 300); do
  [ -s "$build/xvfb.display" ] && break
  kill -0 "$xvfb_pid" 2> /dev/null || { echo "windows-test: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$build/xvfb.display" ] || { echo "windows-test: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=:$(tr -d '\n' < "$build/xvfb.display")

# Nothing of an earlier run that was killed stays in the prefix; the first
# start builds the prefix.
"$wineserver" -k > /dev/null 2>&1 || true
"$wine" wineboot --init > "$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log"; exit 1; }
# In a prefix that exists, wine 8's --init leaves a second service manager
# running beside the first, each with its own idea of the services; a plain
# boot of a new session has one.
"$wineserver" -k > /dev/null 2>&1 || true
"$wine" wineboot > "$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log"; exit 1; }
status=0
"$wine" "$build/tests/platform/windows/platform_windows_tests.exe" || status=$?
# The helper under wine's service control manager: installed, driven over
# its pipe, removed.
"$wine" "$build/helper-service/helper_windows_tests.exe" || status=$?
exit "$status"
