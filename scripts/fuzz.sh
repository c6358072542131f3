#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each from its seed
# corpus. Time: FUZZ_SECONDS per target, else FUZZ_BUDGET seconds shared
# evenly by the targets of the run (at least 2 s each; 60 s in all by default).
#   ./scripts/fuzz.sh --list                          # the targets, one a line
#   ./scripts/fuzz.sh                                 # every target
#   FUZZ_BUDGET=600 ./scripts/fuzz.sh
#   FUZZ_SECONDS=600 ./scripts/fuzz.sh settings_yaml_fuzz
# A target that finds a crash, leak or undefined behaviour fails the run; what
# it found is kept in build/fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

# tests/fuzz/CMakeLists.txt is the one list of targets.
mapfile -t known < <(sed -n 's/^px_fuzz(\([A-Za-z0-9_]*\).*/\1/p' tests/fuzz/CMakeLists.txt)
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${known[@]}"
  exit 0
fi
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${known[@]}")
for t in "${targets[@]}"; do
  if ! printf '%s\n' "${known[@]}" | grep -qx -- "$t"; then
    echo "fuzz: unknown target $t (known: ${known[*]})" >&2
    exit 2
  fi
done
if [ -n "${FUZZ_SECONDS:-}" ]; then
  seconds=$FUZZ_SECONDS
else
  budget=${FUZZ_BUDGET:-60}
  seconds=$((budget / ${#targets[@]}))
  [ "$seconds" -ge 2 ] || seconds=2
fi
echo "fuzz: ${#targets[@]} target(s), ${seconds}s each:"
printf '  %s\n' "${targets[@]}"

./scripts/setup.sh
mkdir -p build
# -O1: libFuzzer finds as much as at -O2, and the tree builds much faster.
# The archiver of the listed LLVM 16, named rather than searched for.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_AR=/usr/bin/llvm-ar-16 -DCMAKE_RANLIB=/usr/bin/llvm-ranlib-16 \
  -DPX_FUZZ=ON -DPX_BUILD_TESTS=OFF -DPX_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" > build/fuzz.configure.log
cmake --build build/fuzz --target "${targets[@]}"

# Without a symbolizer, reports show addresses instead of functions and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-16 || true)
  export ASAN_SYMBOLIZER_PATH
fi
failed=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  corpus=build/fuzz/corpus/$name
  artifacts=build/fuzz/artifacts/$t
  log=build/fuzz/logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp -n tests/fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $t for ${seconds}s"
  status=0
  ./build/fuzz/tests/fuzz/"$t" -max_total_time="$seconds" -max_len=65536 -timeout=25 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" > "$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    tail -n 12 "$log"
  else
    # From the sanitizer's or libFuzzer's report on, which names the input kept.
    start=$(grep -n -m1 -E '^==[0-9]+==|runtime error:|^ALARM:' "$log" |
      cut -d: -f1 || true)
    sed -n "${start:-1},\$p" "$log" | tail -n 200
    echo "fuzz: $t FAILED (exit $status); full log: $log" >&2
    failed+=("$t")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} target(s) ran clean"
