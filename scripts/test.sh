#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test, after a short shared fuzzing run; then proves that setup
# installed everything the build and the tests used. Exits non-zero on any
# failure. The tests (the fuzzing run too) run in a network namespace that
# has loopback only, so none can reach beyond this machine; the set-up and
# the build, which need the package registries, run outside it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

# The build and the tests run the system's programs, from the packages setup
# installs. Programs of other packages still run, through logging stand-ins
# first on PATH, and the check at the end names their packages.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
check=$PWD/build/setup-check
mkdir -p "$check"
python3 scripts/check_setup.py shims "$check/shims"
export PATH=$check/shims:$PATH PX_TOOL_LOG=$check/tools.log
rm -f "$PX_TOOL_LOG"

# Loopback also carries an address of the machine's own, as a real one has:
# a TV's pairing server names it.
loopback_only=(tests/e2e/in_empty_netns.sh --or-fail --address 10.88.0.1)
FUZZ_BUDGET=${FUZZ_BUDGET:-60} "${loopback_only[@]}" ./scripts/fuzz.sh
cmake --preset asan
cmake --build --preset asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most tests wait on peers and processes rather than compute, so more run at
# once than there are cores.
jobs=$(($(nproc) * 4))
[ "$jobs" -le 16 ] || jobs=16
status=0
"${loopback_only[@]}" ctest --preset asan -j "$jobs" || status=$?
# The Windows cross build that windows.cross_build made, when it got so far.
cross=()
[ ! -f build/mingw/build.ninja ] || cross=(build/mingw)
python3 scripts/check_setup.py check --tool-log "$PX_TOOL_LOG" build/asan build/fuzz "${cross[@]}" || status=1
exit "$status"
