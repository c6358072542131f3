#!/usr/bin/env bash
# The headless program runs without the GUI toolkit: neither its executable
# nor the running process holds a GTK, GDK, WebKit or libsoup library (or
# the desktop module). The window run finds the module beside the
# executable, binds it whole, and a missing or broken module ends it with a
# message instead of a crash.
set -euo pipefail
program=${1:?usage: headless_libraries_test.sh PATH-TO-Trovadex [CMAKE BUILD-DIR]}
cmake=${2:-}
build_dir=${3:-}
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

mkdir -p "$work/home" "$work/config" "$work/cache" "$work/data" "$work/run"
chmod 700 "$work/run"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run GSETTINGS_BACKEND=memory
unset TROVADEX_LOG LANG DISPLAY WAYLAND_DISPLAY TROVADEX_TEST_CONTROL
gui='lib(gtk-|gdk-3|gdk_x11|webkit|javascriptcore|soup)|trovadex-desktop'

ldd "$program" > "$work/ldd" || fail "ldd failed"
grep -q 'libc\.so' "$work/ldd" || fail "ldd listed no C library: $(cat "$work/ldd")"
if grep -E "$gui" "$work/ldd"; then fail "the executable needs GUI libraries"; fi

"$program" --headless --bridge 127.0.0.1:0 > "$work/stdout" 2> "$work/stderr" &
pid=$!
pids+=("$pid")
started() {
  kill -0 "$pid" 2>/dev/null || { cat "$work/stderr" >&2; fail "the program exited early"; }
  [ -s "$work/stdout" ]
}
eventually started || fail "no bridge line"
grep -q '^bridge http://127\.0\.0\.1:' "$work/stdout" || fail "unexpected line: $(cat "$work/stdout")"
cp "/proc/$pid/maps" "$work/maps"
# How it ends so soon after its start is the other headless tests' subject.
kill -TERM "$pid"
wait "$pid" || true
grep -q 'libc\.so' "$work/maps" || fail "the maps of $pid hold no C library"
grep -qF "$(readlink -f "$program")" "$work/maps" || fail "the maps of $pid are not the program's"
if grep -E "$gui" "$work/maps"; then fail "the headless program mapped GUI libraries"; fi

# The window run without a display: the module loads with every symbol
# bound (the executable exports what it needs) and only the display fails;
# the same for the installed layout.
reaches_display() {  # program
  local status=0
  "$1" > /dev/null 2> "$work/window.err" || status=$?
  [ "$status" -eq 1 ] || fail "$1 without a display ended with $status: $(cat "$work/window.err")"
  grep -q 'cannot open the display' "$work/window.err" \
    || fail "$1 did not get as far as the display: $(cat "$work/window.err")"
}
reaches_display "$program"
if [ -n "$cmake" ]; then
  "$cmake" --install "$build_dir" --prefix "$work/prefix" > "$work/install.log" \
    || fail "cmake --install failed: $(cat "$work/install.log")"
  [ -f "$work/prefix/bin/trovadex-desktop.so" ] || fail "the module was not installed beside the program"
  reaches_display "$work/prefix/bin/Trovadex"
fi

# A copy of the executable with no module, then a broken one, beside it.
mkdir "$work/bin"
ln "$program" "$work/bin/Trovadex" 2>/dev/null || cp "$program" "$work/bin/Trovadex"
module=$work/bin/trovadex-desktop.so
for broken in missing garbage; do
  case $broken in
    missing) rm -f "$module"; reason="the desktop module $module is missing" ;;
    garbage) printf 'not a library' > "$module"; reason="cannot load the desktop module $module" ;;
  esac
  status=0
  "$work/bin/Trovadex" > /dev/null 2> "$work/window.err" || status=$?
  [ "$status" -eq 1 ] || fail "$broken module: ended with $status: $(cat "$work/window.err")"
  grep -qF "Cannot start the window: $reason" "$work/window.err" \
    || fail "$broken module: no clear message: $(cat "$work/window.err")"
done
echo "headless libraries: ok"
