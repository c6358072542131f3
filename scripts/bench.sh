#!/usr/bin/env bash
# Builds the release benchmarks and runs them; figures go to docs/performance.md.
# Each benchmark runs in a process of its own, so a peak-memory figure is that
# benchmark's alone and no benchmark runs warm on another's caches and heap.
# Every figure that has a goal is printed with its reference ("ref_ms",
# "ref_us"), measured in the same process on the same input, their "ratio"
# and the "goal" the ratio is held to; "cold_ms" is a command's first call.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release
cmake --build --preset release --target px_bench Trovadex px_start_references standin_core \
  ${PX_BUILD_JOBS:+-j "$PX_BUILD_JOBS"}
bin=./build/release/bench/px_bench

filter=""
args=()
for arg in "$@"; do
  case "$arg" in
    --benchmark_filter=*) filter="${arg#--benchmark_filter=}" ;;
    *) args+=("$arg") ;;
  esac
done
# A filter that names only the scripts' figures below matches nothing here.
mapfile -t names < <("$bin" --benchmark_list_tests ${filter:+--benchmark_filter="$filter"} \
  2> >(grep -v '^Failed to match any benchmarks' >&2))
for name in "${names[@]}"; do
  "$bin" --benchmark_filter="^${name}\$" "${args[@]}"
done
# The desktop window's start, hidden memory and loading-view CPU, each beside
# the headless program's (its own processes, Xvfb and session bus).
if [[ -z "$filter" || "BM_Desktop" =~ $filter ]]; then
  python3 bench/desktop_window_bench.py ./build/release/src/Trovadex
fi
# The headless start, exec to the bridge line, beside an empty program with
# the same libraries.
if [[ -z "$filter" || "BM_HeadlessStart" =~ $filter ]]; then
  ./bench/headless_start.py ./build/release/src/Trovadex ./build/release/bench/px_empty_headless \
    ./build/release/bench/px_empty_gui
fi

# The headless program against the stand-in core: start_core to its status
# event and the memory left 60 s after the large calls.
live=(BM_StartCoreToStatusEvent BM_AnonMemoryAfterLargeCalls)
if [ -z "$filter" ] || printf '%s\n' "${live[@]}" | grep -Eq -- "$filter"; then
  live_args=()
  # The memory figure waits a minute: only when it is asked for.
  if [ -n "$filter" ] && ! grep -Eq -- "$filter" <<<BM_AnonMemoryAfterLargeCalls; then
    live_args+=(--skip-memory)
  fi
  python3 bench/live_program_bench.py ./build/release/src/Trovadex \
    ./build/release/tests/standins/standin_core "${live_args[@]}"
fi
