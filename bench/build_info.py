"""Which build a benchmark measures: the instruction set a binary of the
library (the package's shared library, bench_solvers) was compiled for, read
from the tag the library keeps in its read-only data."""

from __future__ import annotations

import pathlib
import re
import sys

_TAG = re.compile(rb"cordavex instruction set: (\w+);")


def instruction_set(binary) -> str:
    """"native" (this machine's vector units), "portable" (the architecture's
    baseline), or "unknown" for a binary without the tag."""
    found = _TAG.search(pathlib.Path(binary).read_bytes())
    return found.group(1).decode() if found else "unknown"


def package_library() -> pathlib.Path:
    """The shared library the imported cordavex package loads."""
    import cordavex._ffi

    return pathlib.Path(cordavex._ffi.__file__).with_name(cordavex._ffi.LIBRARY_NAME)


def two_builds(reference, build) -> dict:
    """The bench_solvers of two build directories, {"reference": ...,
    "build": ...}, each printed with its instruction set; exits when one has
    none."""
    binaries = {
        label: pathlib.Path(directory) / "bench" / "bench_solvers"
        for label, directory in (("reference", reference), ("build", build))
    }
    for label, binary in binaries.items():
        if not binary.exists():
            sys.exit(f"{binary} not found: build bench_solvers there first")
        print(f"{label}: {binary} (instruction set: {instruction_set(binary)})")
    return binaries
