#!/usr/bin/env bash
# Builds the program and starts it without a window, with the loopback bridge
# on 127.0.0.1 (PORT, default: a free port). It prints
#   bridge http://127.0.0.1:<port> <token>
# and serves until interrupted. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release
cmake --build --preset release --target Trovadex
exec ./build/release/src/Trovadex --headless --bridge "127.0.0.1:${PORT:-0}" "$@"
