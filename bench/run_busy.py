"""Two cores against one for a batched solve, on a quiet machine and beside busy neighbours.

    python3 bench/run_busy.py [--methods das pdal] [--sizes 8 32] [--batch 256]
        [--neighbours 2] [--seconds 4]

One jax.jit(jax.vmap(solve)) call on a batch of run_batch.py's family (one
Q, A, G and rho; each problem its own q, b and h), timed over --seconds of
repeated calls in a fresh process: one allowed every core, one bound to core
0 (XLA then sizes its pool to one thread, and the calling thread works
alone). Each pair is measured twice, on a quiet machine and while
--neighbours processes spin on the CPU (a neighbour that takes whatever the
scheduler gives it). The table gives the median and the 90th percentile of
a call in milliseconds, and the ratio of one core's median to two cores'.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

METHODS = {"das": 0, "pdal": 1, "ipm": 2}
HERE = pathlib.Path(__file__).resolve().parent


def worker(method: int, n: int, count: int, seconds: float) -> dict:
    """The figures of one process: median and 90th percentile of a call."""
    import jax

    jax.config.update("jax_enable_x64", True)
    import cordavex
    import problems

    batch = problems.random_qp_batch(n, n // 4, 2 * n, count, seed=n, weight=1e4)
    args = [jax.numpy.asarray(batch[k]) for k in problems.KEYS]
    solve = jax.jit(
        jax.vmap(
            lambda *data: cordavex.solve(*data, method=method).solution.x,
            in_axes=problems.batch_axes(batch),
        )
    )
    jax.block_until_ready(solve(*args))
    times, end = [], time.perf_counter() + seconds
    while time.perf_counter() < end or len(times) < 5:
        start = time.perf_counter()
        jax.block_until_ready(solve(*args))
        times.append(time.perf_counter() - start)
    return {"median": statistics.median(times), "p90": float(np.percentile(times, 90))}


def measure(method: int, n: int, count: int, seconds: float, one_core: bool) -> dict:
    request = json.dumps([method, n, count, seconds])
    run = subprocess.run(
        [sys.executable, __file__, "--worker", request],
        preexec_fn=(lambda: os.sched_setaffinity(0, {0})) if one_core else None,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(run.stdout.strip().splitlines()[-1])


def spin(seconds: float) -> None:
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--methods", nargs="+", default=["das", "pdal"], choices=METHODS)
    parser.add_argument("--sizes", type=int, nargs="+", default=[8, 32])
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--neighbours", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(*json.loads(args.worker))))
        return
    print("| method | n | machine | two cores, ms (p90) | one core, ms (p90) | one / two |")
    print("|---|---:|---|---:|---:|---:|")
    for name in args.methods:
        for n in args.sizes:
            for machine in ("quiet", f"{args.neighbours} spinning"):
                neighbours = []
                if machine != "quiet":
                    budget = 4 * args.seconds + 30
                    neighbours = [
                        subprocess.Popen([sys.executable, __file__, "--worker", "spin", str(budget)])
                        for _ in range(args.neighbours)
                    ]
                    time.sleep(1.0)
                two, one = (
                    measure(METHODS[name], n, args.batch, args.seconds, core)
                    for core in (False, True)
                )
                for neighbour in neighbours:
                    neighbour.kill()
                    neighbour.wait()
                print(
                    f"| {name} | {n} | {machine} | {1e3 * two['median']:.2f} ({1e3 * two['p90']:.2f})"
                    f" | {1e3 * one['median']:.2f} ({1e3 * one['p90']:.2f})"
                    f" | {one['median'] / two['median']:.2f} |",
                    flush=True,
                )


if __name__ == "__main__":
    if sys.argv[1:3] == ["--worker", "spin"]:
        spin(float(sys.argv[3]))
    else:
        sys.path.insert(0, str(HERE))
        main()
