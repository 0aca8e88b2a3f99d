#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the C++ tests (ctest,
# with every new Eigen array filled with NaN), the C++ tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and the Python tests (pytest, through a real JAX process).
#
#   bash scripts/test.sh           everything
#   bash scripts/test.sh --quick   the C++ tests and pytest, no sanitizer builds
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${CORDAVEX_VENV:-$PWD/.venv}"
quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: bash scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

# Runs one stage of the command and prints its time when it ends.
started=$SECONDS
stage() {
  local name="$1" begin=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - begin)) s (total $((SECONDS - started)) s)"
}
# A build directory configured for another generator (by an earlier version
# of this script) is started afresh: CMake refuses to switch generators.
configure() {
  local dir="$1"
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" "${cmake_args[@]}" "$@" >/dev/null
}

stage "install" bash scripts/install.sh

# Every build reads the XLA FFI headers from the environment's jax, treats
# warnings as errors, and compiles the library a batch of files at a time.
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCORDAVEX_WERROR=ON -DCORDAVEX_UNITY_BUILD=ON
  "-DPython_EXECUTABLE=$venv/bin/python")
# The first build fills every new Eigen array with NaN, so that a read of
# memory never written shows in the results.
stage "configure build/dev" configure build/dev -DCORDAVEX_NAN_INIT=ON
stage "build build/dev" cmake --build build/dev -j 2
stage "C++ tests" ctest --test-dir build/dev --output-on-failure -j 2

# A build of the library and its tests with the given sanitizer flags and
# portability (ON or OFF); further arguments go to the build command. It
# optimises at -O1: the instrumented code compiles in half the time it takes
# at -O3 and its tests run as fast (they are a small part of the stage).
sanitized_build() {
  local dir="$1" flags="$2" portable="$3"
  shift 3
  configure "build/$dir" -DCORDAVEX_BUILD_BENCH=OFF \
    -DCORDAVEX_PORTABLE="$portable" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$flags"
  cmake --build "build/$dir" -j 2 "$@"
}
if [ "$quick" -eq 0 ]; then
  # The sanitizer build targets the baseline instruction set, the other
  # builds this machine's: both kinds of build are tested.
  stage "build build/asan" sanitized_build asan \
    "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" ON
  stage "C++ tests under ASan+UBSan" ctest --test-dir build/asan --output-on-failure -j 2
  stage "build build/tsan" sanitized_build tsan "-fsanitize=thread" OFF \
    --target concurrency_test --target fuzz_batch_replay
  stage "concurrency tests under TSan" ctest --test-dir build/tsan --output-on-failure \
    -R "Concurrency|ParallelFor|FuzzBatch"
fi

stage "Python tests" "$venv/bin/python" -m pytest tests/python -q -n auto
