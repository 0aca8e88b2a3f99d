"""Two builds of bench_solvers side by side on the same random problems.

    python3 bench/compare_builds.py --reference OLD_BUILD [--build build/bench]
        [--sizes 200 1000] [--rounds 3] [--methods das pdal ipm]

Both directories are CMake builds of the project (any two commits whose
bench_solvers reads the problem files of bench/problems.py). The problems are
those of bench/run_bench.py: strictly convex, m = n/4 equality rows, p = 2n
inequality rows with weights large enough that none is violated. The two
binaries run in turn, --rounds times, so that a change of the machine's load
hits both; each figure is the median over the rounds of bench_solvers' own
median, and the last column is reference / build: how many times faster the
build is.
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import build_info
import problems
from run_bench import METHODS, WEIGHT, cpp_medians


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference", required=True, help="build directory to compare with")
    parser.add_argument("--build", default="build/bench", help="build directory measured")
    parser.add_argument("--sizes", type=int, nargs="+", default=(200, 1000))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--methods", nargs="+", default=list(METHODS.values()))
    args = parser.parse_args()
    binaries = build_info.two_builds(args.reference, args.build)

    header = (
        f"{'method':<7}{'n':>6}  {'reference':>12}  {'build':>12}  {'iters ref':>9}"
        f"  {'iters':>6}  {'solved':>6}  {'ref / build':>11}"
    )
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for n in args.sizes:
            path = pathlib.Path(tmp) / f"n{n}.bin"
            problems.write(path, problems.random_qp(n, n // 4, 2 * n, seed=n, weight=WEIGHT))
            files.append(str(path))
        for method, name in METHODS.items():
            if name not in args.methods:
                continue
            times = {label: {path: [] for path in files} for label in binaries}
            last = {}
            for _ in range(args.rounds):
                for label, binary in binaries.items():
                    rows = cpp_medians(binary, method, files)
                    for path in files:
                        times[label][path].append(rows[path][0])
                    last[label] = rows
            for n, path in zip(args.sizes, files):
                ref = statistics.median(times["reference"][path])
                new = statistics.median(times["build"][path])
                solved = last["reference"][path][3] and last["build"][path][3]
                print(
                    f"{name:<7}{n:>6}  {ref * 1e3:>9.2f} ms  {new * 1e3:>9.2f} ms"
                    f"  {last['reference'][path][1]:>9}  {last['build'][path][1]:>6}"
                    f"  {solved!s:>6}  {ref / new:>11.2f}"
                )


if __name__ == "__main__":
    main()
