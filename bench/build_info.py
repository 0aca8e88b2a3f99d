"""Which build a benchmark measures: the instruction set a binary of the
library (the package's shared library, bench_solvers) was compiled for, read
from the tag the library keeps in its read-only data."""

from __future__ import annotations

import pathlib
import re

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
