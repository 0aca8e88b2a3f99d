#!/usr/bin/env bash
# Installs everything cordavex needs on a fresh Debian machine with Python 3:
# the Debian packages of the build, a virtual environment .venv inside the
# project with the pip packages (the system Python is left alone, so a Debian
# whose Python refuses pip installs is no obstacle), and the package cordavex
# built from this tree (which builds libcordavex_jax_ffi). Each step is skipped
# when what it would install is there already.
#
# CORDAVEX_VENV=<directory> puts the virtual environment elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${CORDAVEX_VENV:-$PWD/.venv}"
py="$venv/bin/python"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for pkg in g++ libeigen3-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v make >/dev/null 2>&1 || missing+=(make)
# The test command's builds run under Ninja, which compiles the tests while
# the library's last files are still compiling.
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
# Debian's python3 creates virtual environments only with python3-venv.
if [ ! -x "$py" ] && ! python3 -c "import ensurepip, venv" >/dev/null 2>&1; then
  missing+=(python3-venv)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Also repairs an environment left without pip by a failed earlier attempt.
if ! "$py" -m pip --version >/dev/null 2>&1; then
  echo "creating the virtual environment $venv"
  python3 -m venv "$venv"
fi

# jax.ffi (the FFI API the package calls and the header location the build
# asks for) first appears in jax 0.5.0. matplotlib draws the examples' and the
# benchmarks' PNGs. pytest-xdist runs the Python tests on every core.
requirements=("jax>=0.5.0" "jaxlib>=0.5.0" numpy scipy matplotlib pytest pytest-xdist
  "scikit-build-core>=0.8")
if "$py" - "${requirements[@]}" >/dev/null 2>&1 <<'EOF'; then
import sys
from importlib.metadata import version
from packaging.requirements import Requirement

for line in sys.argv[1:]:
    requirement = Requirement(line)
    if not requirement.specifier.contains(version(requirement.name), prereleases=True):
        sys.exit(1)
import jax, jaxlib, matplotlib, numpy, pytest, scikit_build_core, scipy, xdist
EOF
  echo "pip packages present in $venv"
else
  echo "installing pip packages into $venv"
  "$py" -m pip install -q --disable-pip-version-check "${requirements[@]}"
fi

# The package is rebuilt whenever anything it is built from changed, committed
# or not: the stamp holds a hash of the contents of those files and of the
# version of the jaxlib whose headers it compiles against.
inputs_hash() {
  {
    find src python CMakeLists.txt pyproject.toml -type f \
      ! -path '*/__pycache__/*' ! -name '*.pyc' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
    "$py" -c "import jaxlib; print('jaxlib', jaxlib.__version__)"
  } | sha256sum | cut -d' ' -f1
}
package_installed() {
  "$py" - <<'EOF' >/dev/null 2>&1
import importlib.util, pathlib, sys

module = importlib.util.find_spec("cordavex")
sys.exit(0 if module and module.origin and
         any(pathlib.Path(module.origin).parent.glob("libcordavex_jax_ffi*")) else 1)
EOF
}
stamp="$venv/.cordavex-inputs-sha256"
hash="$(inputs_hash)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] && package_installed; then
  echo "cordavex up to date in $venv"
else
  echo "building and installing cordavex into $venv (a few minutes the first time)"
  # The build reads the XLA FFI headers from the jax installed above. Its
  # progress shows a line per compiled file; the whole output goes to a log,
  # whose end is shown if the build fails.
  log="$venv/cordavex-build.log"
  set +e
  "$py" -m pip install -v --disable-pip-version-check --no-build-isolation . 2>&1 | tee "$log" |
    { sed -E -n -u 's#^ *(\[ *[0-9]+(%|/[0-9]+)\]) Building CXX object .*/src/(.*)\.o$#  \1 src/\3#p' || true; }
  status="${PIPESTATUS[0]}"
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    echo "building cordavex failed; the whole output is in $log" >&2
    exit "$status"
  fi
  echo "$hash" >"$stamp"
fi
