"""Small problems: the C++ cost per problem of a batch, against a reference
build, and what one jitted call costs above the C++ solve.

    python3 bench/run_small.py --reference REF_BUILD [--build build/bench]
        [--sizes 8 16 32] [--count 4096] [--rounds 3] [--methods das pdal ipm]
        [--matrices shared "per problem"] [--cpu 0] [--no-call]

Problems: the family of run_batch.py (strictly convex, m = n/4 equality
rows, p = 2n inequality rows of weight 1e4, none violated), a batch of
--count problems with one Q, A, G and rho, each with its own q, b and h;
the batch passes the matrices once ("shared", as a vmap over q, b and h
does) or once per problem ("per problem", the same values repeated, as a
vmap over every argument does).

- Per problem: ``bench_solvers batch`` of each build on the whole batch (the
  batched handler's cold call, on one thread), one core (--cpu), the two
  builds back to back for each size, in an order that alternates by round,
  --rounds times, so that a change of the machine's load hits both; each
  figure is the median over the rounds of bench_solvers' own median, "ref /
  build" how many times faster the build is. Both builds must time the same
  call: build the reference with this tree's bench/bench_solvers.cc (a
  commit from before it timed a loop of solves instead).
- One call (unless --no-call; the installed package, in this process, bound
  to --cpu): the median time of one jitted call, the results waited for,
  over many calls: a jitted q + 1 (XLA's floor for a call), a jitted
  Cholesky of a 1 x 1 matrix (one of jaxlib's own FFI calls), and the
  handler CordavexSolveBatch called directly with only x used, at n = 1
  without rows and at each size (the batch's first problem), next to the
  build's C++ time of that problem (a batch of copies of it). "above C++" is the call less the q + 1 call and the C++ solve: what
  the custom call, the handler's decoding, checks and encoding cost.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import build_info
import problems

METHODS = {"das": 0, "pdal": 1, "ipm": 2}
WEIGHT = 1e4  # as in run_batch.py: no row violated


MATRICES = ("shared", "per problem")


def batch_file(
    directory: pathlib.Path, n: int, count: int, matrices: str = "shared", copies: bool = False
) -> str:
    """A batch file of ``count`` problems of size n; with ``copies`` every
    problem is the first one (each array once per problem)."""
    path = directory / f"n{n}_{matrices.replace(' ', '_')}{'_copies' if copies else ''}.bin"
    if n == 1:
        # One variable, no rows: the solve is next to nothing.
        batch = {
            "Q": np.eye(1),
            "q": np.ones((count, 1)),
            "A": np.zeros((0, 1)),
            "b": np.zeros((count, 0)),
            "G": np.zeros((0, 1)),
            "h": np.zeros((count, 0)),
            "rho": np.zeros(0),
        }
    else:
        batch = problems.random_qp_batch(n, n // 4, 2 * n, count, seed=n, weight=WEIGHT)
    if copies:
        first = {k: v[0] if k in ("q", "b", "h") else v for k, v in batch.items()}
        batch = {k: np.broadcast_to(v, (count, *v.shape)) for k, v in first.items()}
    elif matrices == "per problem":
        batch = {k: np.broadcast_to(v, (count, *v.shape)) if k in ("Q", "A", "G", "rho") else v
                 for k, v in batch.items()}
    problems.write_batch(path, batch, count)
    return str(path)


def cpp_batch(binary: pathlib.Path, method: int, files: list[str], cpu: int) -> dict:
    """{n: (us per problem, mean iterations, solved)} from one bench_solvers run."""
    out = subprocess.run(
        ["taskset", "-c", str(cpu), str(binary), "batch", str(method), *files],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    rows = {}
    for line in out.splitlines():
        f = line.split()
        if f and f[0] == "batch":
            rows[int(f[2])] = (float(f[6]), float(f[7]), int(f[8]))
    return rows


def per_problem_table(binaries: dict, files: dict, args) -> None:
    # Each size of each method is run by the two builds back to back, in an
    # order that alternates by round, so that a slow spell of the machine
    # (this is a virtual machine) hits both; the ratio is the median of the
    # rounds' ratios.
    runs = {(label, name, key): [] for label in binaries for name in args.methods for key in files}
    for k in range(args.rounds):
        for name in args.methods:
            for key, path in files.items():
                labels = list(binaries) if k % 2 == 0 else list(reversed(binaries))
                for label in labels:
                    runs[label, name, key].append(
                        cpp_batch(binaries[label], METHODS[name], [path], args.cpu)[key[0]]
                    )
    print(f"\nC++ per problem, batch of {args.count}, one core (us)\n")
    print("| method | n | matrices | reference | build | ref / build | iterations ref, build"
          " | solved |")
    print("|---|---:|---|---:|---:|---:|---:|---:|")
    for name in args.methods:
        for key in files:
            ref, new = runs["reference", name, key], runs["build", name, key]
            ratio = statistics.median(r[0] / b[0] for r, b in zip(ref, new))
            print(
                f"| {name} | {key[0]} | {key[1]} | {statistics.median(r[0] for r in ref):.2f}"
                f" | {statistics.median(b[0] for b in new):.2f} | {ratio:.2f}"
                f" | {ref[0][1]:.2f}, {new[0][1]:.2f} | {new[0][2]}/{args.count} |"
            )


def median_call_us(fn, args, calls: int = 2000, repeats: int = 7) -> float:
    import jax

    jax.block_until_ready(fn(*args))
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            out = fn(*args)
        jax.block_until_ready(out)
        times.append((time.perf_counter() - start) / calls)
    return 1e6 * statistics.median(times)


def call_table(binary: pathlib.Path, directory: pathlib.Path, args) -> None:
    os.sched_setaffinity(0, {args.cpu})
    import jax
    import jax.numpy as jnp

    jax.config.update("jax_enable_x64", True)
    import cordavex  # noqa: F401  (registers the handlers)

    print("\nOne jitted call, one core, das (us)\n")
    print("| n | q + 1 | 1 x 1 Cholesky | CordavexSolveBatch, x used | C++ solve | above C++ |")
    print("|---:|---:|---:|---:|---:|---:|")
    for n in (1, *args.sizes):
        # One call solves one problem: its C++ time is that of a batch of
        # copies of it that shares nothing.
        path = batch_file(directory, n, 64, "per problem", copies=True)
        cpp = cpp_batch(binary, 0, [path], args.cpu)[n][0]
        if n == 1:
            data = (np.eye(1), np.ones(1), np.zeros((0, 1)), np.zeros(0), np.zeros((0, 1)),
                    np.zeros(0), np.zeros(0))
        else:
            b = problems.random_qp_batch(n, n // 4, 2 * n, 1, seed=n, weight=WEIGHT)
            data = tuple(b[k][0] if b[k].ndim > (2 if k in "QAG" else 1) else b[k]
                         for k in problems.KEYS)
        data = tuple(jnp.asarray(v) for v in data)
        m, p = data[3].shape[0], data[5].shape[0]
        shapes = [(n,), (p,), (m,), (p,), (p,)] * 2 + [(2, 6)]
        call = jax.ffi.ffi_call(
            "CordavexSolveBatch", [jax.ShapeDtypeStruct(s, jnp.float64) for s in shapes]
        )
        attrs = dict(eps_abs=np.float64(1e-9), eps_rel=np.float64(0.0), max_iter=np.int64(1000),
                     ruiz=np.int64(1), target_kappa=np.float64(0.0), method=np.int64(0))
        floor = median_call_us(jax.jit(lambda *d: d[1] + 1.0), data)
        lapack = median_call_us(jax.jit(lambda *d: jnp.linalg.cholesky(d[0][:1, :1])), data)
        solve = median_call_us(jax.jit(lambda *d: call(*d, **attrs)[0]), data)
        print(f"| {n} | {floor:.1f} | {lapack:.1f} | {solve:.1f} | {cpp:.1f}"
              f" | {solve - floor - cpp:.1f} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference", required=True, help="build directory to compare with")
    parser.add_argument("--build", default="build/bench", help="build directory measured")
    parser.add_argument("--sizes", type=int, nargs="+", default=(8, 16, 32))
    parser.add_argument("--count", type=int, default=4096)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--methods", nargs="+", default=list(METHODS))
    parser.add_argument("--matrices", nargs="+", choices=MATRICES, default=list(MATRICES))
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--no-call", action="store_true")
    args = parser.parse_args()
    binaries = build_info.two_builds(args.reference, args.build)
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(tmp)
        files = {(n, matrices): batch_file(directory, n, args.count, matrices)
                 for n in args.sizes for matrices in args.matrices}
        per_problem_table(binaries, files, args)
        if not args.no_call:
            call_table(binaries["build"], directory, args)


if __name__ == "__main__":
    main()
