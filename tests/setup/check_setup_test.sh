#!/usr/bin/env bash
# The set-up check passes on this build, and names the package when one that
# the build needs is left out of the list: here libasio-dev, whose asio.hpp
# the gateway stand-in includes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: check_setup_test.sh BUILD_DIR}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

python3 "$root/scripts/check_setup.py" check "$build" > "$out" 2>&1 || {
  cat "$out"
  echo "FAIL: the check refuses the full list" >&2
  exit 1
}
if PX_SETUP_WITHOUT=libasio-dev python3 "$root/scripts/check_setup.py" check "$build" > "$out" 2>&1; then
  echo "FAIL: the check passed without libasio-dev" >&2
  exit 1
fi
cat "$out"
grep -q '/usr/include/asio.hpp (the build in .*) comes from libasio-dev, which scripts/packages.sh does not install' "$out" \
  || { echo "FAIL: the report does not name libasio-dev for asio.hpp" >&2; exit 1; }
echo "check_setup_test: passed"
