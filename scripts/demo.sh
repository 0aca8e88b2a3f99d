#!/usr/bin/env bash
# Installs what is needed and runs the demo: QPs solved through JAX.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
"${CORDAVEX_VENV:-$PWD/.venv}/bin/python" examples/demo.py
