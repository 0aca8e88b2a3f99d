#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and fuzzes each target for the given number
# of seconds: one per method, starting from the corpus in fuzz/corpus, the
# batched calls ("batch"), starting from fuzz/corpus_batch, and prepared data
# handed back changed ("prepared"), starting from fuzz/corpus_prepared:
#
#   bash scripts/fuzz.sh 600            # ten minutes for each of das, pdal, ipm, batch, prepared
#   bash scripts/fuzz.sh 60 pdal        # one target
#
# New inputs go to build/fuzz/corpus-<target>; a failing input is written to
# build/fuzz/crash-*. Add it to the target's corpus once fixed, so the tests
# replay it.
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${CORDAVEX_VENV:-$PWD/.venv}"
seconds="${1:-600}"
shift || true
methods=("$@")
if [ "${#methods[@]}" -eq 0 ]; then methods=(das pdal ipm batch prepared); fi

missing=()
for pkg in clang libclang-rt-14-dev; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
bash scripts/install.sh

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORDAVEX_FUZZ=ON \
  -DCORDAVEX_WERROR=ON "-DPython_EXECUTABLE=$venv/bin/python" \
  -DCORDAVEX_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" >/dev/null
for method in "${methods[@]}"; do
  cmake --build build/fuzz -j 2 --target "fuzz_$method"
done
for method in "${methods[@]}"; do
  mkdir -p "build/fuzz/corpus-$method"
  seeds=fuzz/corpus
  if [ "$method" = batch ] || [ "$method" = prepared ]; then seeds="fuzz/corpus_$method"; fi
  build/fuzz/fuzz/fuzz_$method -max_total_time="$seconds" -max_len=512 -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build/fuzz/ \
    "build/fuzz/corpus-$method" "$seeds"
done
