#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for
# FUZZ_SECONDS (default 20) seconds from its seed corpus:
#   ./scripts/fuzz.sh                    # all targets
#   FUZZ_SECONDS=600 ./scripts/fuzz.sh settings_yaml_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
seconds=${FUZZ_SECONDS:-20}
mkdir -p build
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPX_FUZZ=ON -DPX_BUILD_TESTS=OFF -DPX_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -D__cpp_concepts=202002L -Wno-builtin-macro-redefined" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" > build/fuzz.configure.log
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(settings_yaml_fuzz app_data_fuzz)
cmake --build build/fuzz --target "${targets[@]}"
for t in "${targets[@]}"; do
  corpus=build/fuzz/corpus/${t%_fuzz}
  mkdir -p "$corpus"
  cp -n tests/fuzz/corpus/"${t%_fuzz}"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $t for ${seconds}s"
  ./build/fuzz/tests/fuzz/"$t" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
    "$corpus" 2>&1 | tail -n 12
done
