"""What float32 arrays cost next to float64 ones: the same batched solves.

    python3 bench/run_float32.py [--methods das ipm] [--sizes 8 32 100]
        [--repeats 15]

A float32 call widens its arrays to float64 in the library, solves exactly
the float64 problem of the same numbers and rounds the results; the
difference between the two timings is that conversion. Problems: random_qp
of bench/problems.py (m = n/4 equality rows, p = 2n rows of weight 1e4), a
batch of B problems sharing Q, A, G and rho with a q each, B smaller as n
grows. Each repeat times the float64 call and the
float32 call one after the other; times are medians per problem, the ratio
the median of the repeats' ratios. Both calls run with 64-bit types on (the
float32 call is the same with them off).
"""

from __future__ import annotations

import argparse
import time

import jax
import numpy as np

jax.config.update("jax_enable_x64", True)

import cordavex  # noqa: E402
from problems import random_qp  # noqa: E402

BATCH = {8: 1024, 16: 512, 32: 256, 64: 64, 100: 32, 200: 8}


def _batch(n: int, count: int):
    problem = random_qp(n, n // 4, 2 * n, seed=0, weight=1e4)
    rng = np.random.default_rng(1)
    qs = problem["q"] + 0.1 * rng.standard_normal((count, n))
    return problem, qs


def _timed(fn, *args) -> float:
    start = time.perf_counter()
    jax.block_until_ready(fn(*args))
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--methods", nargs="+", default=["das", "ipm"])
    parser.add_argument("--sizes", nargs="+", type=int, default=[8, 32, 100])
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    print(f"{'method':>6} {'n':>4} {'batch':>6} {'float64 us':>11} {'float32 us':>11} {'ratio':>6}")
    for method in args.methods:
        for n in args.sizes:
            count = BATCH.get(n, 16)
            problem, qs = _batch(n, count)

            def solve(q, Q, A, b, G, h, rho):
                return cordavex.solve(Q, q, A, b, G, h, rho, method=method).solution.x

            batched = jax.jit(jax.vmap(solve, in_axes=(0,) + (None,) * 6))
            data = [problem[k] for k in ("Q", "A", "b", "G", "h", "rho")]
            as64 = [qs.astype(np.float64)] + [np.asarray(v, np.float64) for v in data]
            as32 = [qs.astype(np.float32)] + [np.asarray(v, np.float32) for v in data]
            for warm in (as64, as32):
                _timed(batched, *warm)
            t64, t32 = [], []
            for _ in range(args.repeats):
                t64.append(_timed(batched, *as64))
                t32.append(_timed(batched, *as32))
            ratio = float(np.median(np.array(t32) / np.array(t64)))
            print(
                f"{method:>6} {n:>4} {count:>6} {1e6 * np.median(t64) / count:>11.2f} "
                f"{1e6 * np.median(t32) / count:>11.2f} {ratio:>6.3f}"
            )


if __name__ == "__main__":
    main()
