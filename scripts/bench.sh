#!/usr/bin/env bash
# Builds the release benchmarks and runs them; figures go to docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release
cmake --build --preset release --target px_bench
./build/release/bench/px_bench "$@"
