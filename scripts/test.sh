#!/usr/bin/env bash
# Installs what is needed, builds, and runs the C++ tests (ctest) and the Python
# tests (pytest, through a real JAX process).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh

cmake -S . -B build/dev -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/dev -j 2
ctest --test-dir build/dev --output-on-failure -j 2
python3 -m pytest tests/python -q
