#!/usr/bin/env bash
# Builds the program and starts its desktop window. Without a display it runs
# under a virtual X server (xvfb-run), and without a session bus under
# dbus-run-session. Extra arguments go to the program (for example a
# pexoraapp:// link). HEADLESS=1 starts it without a window instead, with the
# loopback bridge on 127.0.0.1 (PORT, default: a free port); it then prints
#   bridge http://127.0.0.1:<port> <token>
# and serves until interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release
cmake --build --preset release --target Trovadex Trovadex-service trovadex-sc
program=./build/release/src/Trovadex
if [ "${HEADLESS:-0}" = 1 ]; then
  exec "$program" --headless --bridge "127.0.0.1:${PORT:-0}" "$@"
fi
launch=("$program" "$@")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session > /dev/null; then
  launch=(dbus-run-session -- "${launch[@]}")
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  launch=(xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "${launch[@]}")
fi
exec "${launch[@]}"
