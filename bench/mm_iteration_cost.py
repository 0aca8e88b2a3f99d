"""Cost of one ipm iteration on the Maros-Meszaros problems, against its floor.

    python3 bench/mm_iteration_cost.py DATA_DIR [--build build/dev]
        [--min-n 200] [--problems NAME ...]

Reads each ``NAME.mat`` in DATA_DIR as bench/maros_meszaros.py does, writes it
in the library's own form (the rows of G as solve_qp builds them from
h_lower <= G x <= h, lb <= x <= ub: one row per finite side, every row hard)
to a problem file, and runs ``bench_solvers iteration`` on it: the median time
of a cold ipm solve (a solver set up once, called directly) over its
iterations, next to the median time of forming the same reduced matrix with
the library's kernels and factoring it, measured in turn in the same process.
Prints one line per problem, n ascending, and the largest ratio.
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import maros_meszaros  # noqa: E402
import problems  # noqa: E402


def library_form(problem: maros_meszaros.Problem) -> dict:
    """Q, q, A, b, G, h, rho of the problem as solve_qp hands it to the
    library: upper sides as they are, lower sides negated, bounds as rows of
    the identity."""
    converted = maros_meszaros.convert(problem)
    arguments = converted.arguments
    n = problem.n
    rows, sides = [], []
    if "G" in arguments:
        G, h, h_lower = arguments["G"], arguments["h"], arguments["h_lower"]
        upper, lower = np.isfinite(h), np.isfinite(h_lower)
        rows += [G[upper], -G[lower]]
        sides += [h[upper], -h_lower[lower]]
    eye = np.eye(n)
    for key, sign in (("ub", 1.0), ("lb", -1.0)):
        if key in arguments:
            finite = np.isfinite(arguments[key])
            rows.append(sign * eye[finite])
            sides.append(sign * arguments[key][finite])
    G = np.vstack(rows) if rows else np.zeros((0, n))
    h = np.concatenate(sides) if sides else np.zeros(0)
    A = arguments.get("A", np.zeros((0, n)))
    b = arguments.get("b", np.zeros(0))
    return dict(Q=arguments["Q"], q=arguments["q"], A=A, b=b, G=G, h=h, rho=np.full(len(h), np.inf))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data", type=pathlib.Path)
    parser.add_argument("--build", type=pathlib.Path, default=pathlib.Path("build/dev"))
    parser.add_argument("--min-n", type=int, default=200)
    parser.add_argument("--problems", nargs="*")
    args = parser.parse_args()

    paths = sorted(args.data.glob("*.mat"))
    if args.problems:
        paths = [p for p in paths if p.stem in set(args.problems)]
    loaded = [maros_meszaros.load(p) for p in paths]
    loaded = sorted((p for p in loaded if p is not None and p.n >= args.min_n), key=lambda p: p.n)
    binary = args.build / "bench" / "bench_solvers"
    if not binary.exists():
        binary = args.build / "bench_solvers"
    print(
        f"{'problem':<10} {'n':>5} {'m':>5} {'p':>5} {'dense':>5} {'iters':>6} {'solved':>6}"
        f" {'solve ms':>9} {'iter us':>9} {'floor us':>9} {'ratio':>6}"
    )
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for problem in loaded:
            path = pathlib.Path(tmp) / f"{problem.name}.bin"
            problems.write(path, library_form(problem))
            out = subprocess.run(
                [str(binary), "iteration", str(path)], capture_output=True, text=True, check=True
            ).stdout.split()
            n, m, p, dense, iters, solved = (int(v) for v in out[2:8])
            solve_us, iteration_us, floor_us, ratio = (float(v) for v in out[8:12])
            worst = max(worst, ratio)
            print(
                f"{problem.name:<10} {n:>5} {m:>5} {p:>5} {dense:>5} {iters:>6} {solved:>6}"
                f" {solve_us / 1e3:>9.2f} {iteration_us:>9.1f} {floor_us:>9.1f} {ratio:>6.2f}",
                flush=True,
            )
    print(f"largest ratio {worst:.2f}")


if __name__ == "__main__":
    main()
