#!/usr/bin/env bash
# Installs everything cordavex needs on a fresh Debian machine with Python 3,
# then builds and installs the Python package (which builds libcordavex_jax_ffi).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for pkg in g++ libeigen3-dev libgtest-dev libbenchmark-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check \
  "jax>=0.4.31" "jaxlib>=0.4.31" numpy scipy pytest "scikit-build-core>=0.8"
# The build reads the XLA FFI headers from the jaxlib installed above.
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
