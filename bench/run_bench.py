"""Median time of one solve, called directly in C++ and through jax.jit.

    python3 bench/run_bench.py [--build build/dev] [--plot times.png] [--sizes 10 50]

The C++ figures come from the ``bench_solvers`` program of the CMake build
(configure with the default options, then ``cmake --build build/dev``); the
JAX figures from the installed ``cordavex`` package. Both solve the same
problems: strictly convex, m = n/4 equality rows, p = 2n inequality rows whose
finite weights are large enough that none is violated. For ipm the table also
gives the time of one iteration divided by the time of one n x n Cholesky
factorisation measured in the same run. ``--plot`` also writes the headline
table as a PNG: median time against n, log-log, one colour per method.
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import jax
import numpy as np

jax.config.update("jax_enable_x64", True)

import cordavex

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import build_info
import problems
from median_plot import Median, plot_medians

SIZES = (10, 50, 100, 200)
METHODS = {0: "das", 1: "pdal", 2: "ipm"}
# Weights large enough that no row of these problems is violated: the elastic
# problem then has the solution of the hard one, and every method accepts it.
WEIGHT = 1e4


def jax_median(problem: dict, method: int) -> tuple[float, int, bool, float]:
    """Median seconds per jitted call, its iterations, solved flag and KKT residual."""
    args = [
        jax.numpy.asarray(problem[k]) for k in ("Q", "q", "A", "b", "G", "h", "rho")
    ]
    fn = jax.jit(lambda *a: cordavex.solve(*a, method=method, eps_abs=1e-9).solution)
    sol = jax.block_until_ready(fn(*args))
    times = []
    start = time.perf_counter()
    while len(times) < 15 or (time.perf_counter() - start < 0.5 and len(times) < 2000):
        t0 = time.perf_counter()
        jax.block_until_ready(fn(*args))
        times.append(time.perf_counter() - t0)
    x, y, z = (np.asarray(v) for v in (sol.x, sol.y, sol.z))
    grad = problem["Q"] @ x + problem["q"] + problem["A"].T @ y + problem["G"].T @ z
    kkt = max(
        np.abs(grad).max(),
        np.abs(problem["A"] @ x - problem["b"]).max(),
        max(0.0, (problem["G"] @ x - problem["h"]).max()),
    )
    return statistics.median(times), int(sol.iterations), bool(sol.solved), float(kkt)


def per_iteration(method: int, t_solve: float, iterations: int, t_chol: float) -> str:
    """One ipm iteration in units of one n x n Cholesky factorisation."""
    if method != 2 or iterations == 0:
        return "-"
    return f"{t_solve / iterations / t_chol:.2f}"


def cpp_medians(binary: pathlib.Path, method: int, files: list[str]) -> dict:
    out = subprocess.run(
        [str(binary), str(method), *files], check=True, capture_output=True, text=True
    ).stdout
    rows = {}
    for line in out.splitlines():
        path, _, median_us, iters, outer, solved, full, updates, chol_us = line.split()
        rows[path] = (
            float(median_us) * 1e-6,
            int(iters),
            int(outer),
            solved == "1",
            int(full),
            int(updates),
            float(chol_us) * 1e-6,
        )
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/dev", help="CMake build directory")
    parser.add_argument("--plot", type=pathlib.Path, help="PNG of the headline table")
    parser.add_argument(
        "--sizes", type=int, nargs="+", default=SIZES, help=f"values of n (default {SIZES})"
    )
    args = parser.parse_args()
    binary = pathlib.Path(args.build) / "bench" / "bench_solvers"
    if not binary.exists():
        sys.exit(f"{binary} not found: configure and build the project first")
    print(
        f"instruction set: bench_solvers {build_info.instruction_set(binary)},"
        f" the cordavex package {build_info.instruction_set(build_info.package_library())}"
    )

    header = (
        f"{'method':<7}{'n':>5}{'m':>5}{'p':>6}  {'C++ median':>11}  {'jax.jit median':>15}"
        f"  {'jit/C++':>8}{'iters':>7}{'outer':>7}  {'solved':>6}  {'KKT':>9}"
        f"  {'full LLT':>8}  {'rank-1':>6}  {'iter/chol':>9}"
    )
    print(header)
    print("-" * len(header))
    medians = []
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for n in args.sizes:
            path = pathlib.Path(tmp) / f"n{n}.bin"
            problems.write(
                path, problems.random_qp(n, n // 4, 2 * n, seed=n, weight=WEIGHT)
            )
            files.append(str(path))
        for method, name in METHODS.items():
            cpp = cpp_medians(binary, method, files)
            for n, path in zip(args.sizes, files):
                problem = problems.random_qp(n, n // 4, 2 * n, seed=n, weight=WEIGHT)
                t_cpp, iters, outer, solved, full, updates, t_chol = cpp[path]
                t_jax, jit_iters, jit_solved, kkt = jax_median(problem, method)
                assert jit_iters == iters, "the two paths solved different problems"
                print(
                    f"{name:<7}{n:>5}{n // 4:>5}{2 * n:>6}  {t_cpp * 1e3:>8.3f} ms"
                    f"  {t_jax * 1e3:>12.3f} ms  {t_jax / t_cpp:>8.2f}{iters:>7}{outer:>7}"
                    f"  {solved and jit_solved!s:>6}  {kkt:>9.1e}"
                    f"  {full if method == 1 else '-':>8}  {updates if method == 1 else '-':>6}"
                    f"  {per_iteration(method, t_cpp, iters, t_chol):>9}"
                )
                medians.append(Median(name, n, t_cpp, t_jax))
    if args.plot:
        plot_medians(medians, args.plot)
        print(f"plot: {args.plot}")
    equality_table(binary)
    memory_table(binary)


def equality_table(binary: pathlib.Path) -> None:
    out = subprocess.run(
        [str(binary), "equality", "50", "200", "500"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    print()
    header = (
        f"{'kernel':<16}{'n':>5}{'m':>5}  {'median':>11}  {'n x n Cholesky':>15}"
        f"  {'ratio':>6}"
    )
    print(header)
    print("-" * len(header))
    for line in out.splitlines():
        _, n, m, t_eq, t_chol = line.split()
        print(
            f"{'SolveEqualityQP':<16}{n:>5}{m:>5}  {float(t_eq) / 1e3:>8.3f} ms"
            f"  {float(t_chol) / 1e3:>12.3f} ms  {float(t_eq) / float(t_chol):>6.2f}"
        )


def memory_table(binary: pathlib.Path, n: int = 1000) -> None:
    """Peak resident memory of one solve per method, each in a fresh process."""
    print()
    header = (
        f"{'method':<7}{'n':>6}{'m':>6}{'p':>6}  {'input data':>11}  {'peak growth':>12}"
        f"  {'ratio':>6}  {'solved':>6}"
    )
    print(header)
    print("-" * len(header))
    for method, name in METHODS.items():
        out = subprocess.run(
            [str(binary), "memory", str(method), str(n)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        _, _, n_, m, p, input_bytes, growth, solved = out.split()
        print(
            f"{name:<7}{n_:>6}{m:>6}{p:>6}  {int(input_bytes) / 2**20:>8.1f} MiB"
            f"  {int(growth) / 2**20:>8.1f} MiB  {int(growth) / int(input_bytes):>6.2f}"
            f"  {solved == '1'!s:>6}"
        )


if __name__ == "__main__":
    main()
