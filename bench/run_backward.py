"""Cost of the backward pass of an ipm solve, in C++ and through jax.grad.

    python3 bench/run_backward.py [--build build/bench] [--sizes 20 50 100 200 500]

Two Markdown tables. The first comes from ``bench_solvers backward`` (build
it first): for each n, a problem with m = n/4 equality rows and p = 2n
inequality rows of weight 1, built around a known solution at which a quarter
of the rows bind, a quarter are violated and half are slack. It is solved
cold by ipm with target_kappa = 1e-3, which returns the nominal and the
relaxed record; the backward pass of each, with a random cotangent on all
five vectors, is timed next to

- the forward solve (ipm iterations + Newton steps of the relaxation),
- one ipm iteration: the forward time over those Newton steps, set-up
  included,
- one Newton step's linear algebra alone: forming the reduced matrix over all
  p rows, factoring it and solving with it twice,
- one n x n Cholesky factorisation,

all measured in the same run, one call after another in turn so that a
change of the shared machine's load does not move their ratios. The nominal
adjoint system holds only the binding rows (counted in the table); the
relaxed one holds every row. "solved, finite": both records were solved and
both backward passes gave finite gradients.

The second table times, through ``jax.jit``, the loss sum(c * relaxed.x)
for a fixed random c, its gradient with respect to all seven data arrays,
and the backward pass alone (the function ``jax.vjp`` returns), on a NumPy
instance of the same family: the difference between the gradient and the
loss is what a user pays for the derivative, and the backward pass alone
set against the C++ relaxed backward of the first table (an instance of the
same size) shows what the JAX side adds: the custom_vjp rule also calls the
nominal backward with its zero cotangent and sums the two sets of gradients.
The three calls are timed in turn as well.

The third table (``--jacobian-sizes``, n = 20, 100, 300 by default) times
``jax.jacrev`` of the relaxed x with respect to q, an n x n Jacobian, against
one backward call (the vjp of one row of it) on the same instance, in turn:
jacrev maps the backward pass over n cotangents of one record, which the
library serves with the adjoint system factored once per run of cotangents
(a few runs per core) instead of once per row.
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import subprocess
import sys
import time

import jax
import numpy as np

jax.config.update("jax_enable_x64", True)

import cordavex

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import problems

SIZES = (20, 50, 100, 200, 500)
IPM = 2
TARGET_KAPPA = 1e-3
DATA = ("Q", "q", "A", "b", "G", "h", "rho")


def cpp_rows(binary: pathlib.Path, sizes) -> list[dict]:
    """One dict of figures (seconds, counts) per line of ``bench_solvers backward``."""
    out = subprocess.run(
        [str(binary), "backward", *map(str, sizes)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    rows = []
    for line in out.splitlines():
        f = line.split()

        def us(k: int) -> float:
            return float(f[k]) * 1e-6

        rows.append(
            {
                "n": int(f[1]),
                "m": int(f[2]),
                "p": int(f[3]),
                "forward": us(4),
                "iterations": int(f[5]),
                "relax_steps": int(f[6]),
                "iteration": us(7),
                "newton": us(8),
                "cholesky": us(9),
                "nominal": us(10),
                "relaxed": us(11),
                "system_rows": int(f[12]),
                "violated_rows": int(f[13]),
                "solved": f[14] == "1",
                "finite": f[15] == "1",
            }
        )
    return rows


def interleaved_medians(calls: dict) -> dict:
    """Median seconds of each jitted call, the calls taking turns.

    Each call is made once to compile it, then all are made in turn, at least
    15 rounds and about a second in all: a change of the machine's load then
    falls on every call alike, and their differences stay meaningful.
    """
    for fn, args in calls.values():
        jax.block_until_ready(fn(*args))
    times = {name: [] for name in calls}
    start = time.perf_counter()
    rounds = 0
    while rounds < 15 or (time.perf_counter() - start < 1.0 and rounds < 2000):
        for name, (fn, args) in calls.items():
            t0 = time.perf_counter()
            jax.block_until_ready(fn(*args))
            times[name].append(time.perf_counter() - t0)
        rounds += 1
    return {name: statistics.median(t) for name, t in times.items()}


def jax_row(n: int) -> dict:
    problem = problems.backward_qp(n, seed=n)
    args = tuple(jax.numpy.asarray(problem[k]) for k in DATA)
    c = jax.numpy.asarray(np.random.default_rng(n + 1).standard_normal(n))

    def loss(*data):
        result = cordavex.solve(*data, method=IPM, target_kappa=TARGET_KAPPA)
        return jax.numpy.sum(c * result.relaxed.x)

    forward = jax.jit(loss)
    grad = jax.jit(jax.grad(loss, argnums=tuple(range(len(DATA)))))
    _, vjp = jax.vjp(loss, *args)
    # The function jax.vjp returns is a pytree: its residuals (the problem and
    # the forward's records) enter the jitted call as arguments.
    backward = jax.jit(lambda f, cotangent: f(cotangent))
    grads = grad(*args)
    row = interleaved_medians(
        {
            "forward": (forward, args),
            "grad": (grad, args),
            "backward": (backward, (vjp, 1.0)),
        }
    )
    row["finite"] = all(bool(np.isfinite(np.asarray(g)).all()) for g in grads)
    return row


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/dev", help="CMake build directory")
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--jacobian-sizes", type=int, nargs="+", default=[20, 100, 300])
    parser.add_argument("--jacobian-only", action="store_true", help="the third table alone")
    args = parser.parse_args()
    if args.jacobian_only:
        jacobian_table(args.jacobian_sizes)
        return
    binary = pathlib.Path(args.build) / "bench" / "bench_solvers"
    if not binary.exists():
        sys.exit(f"{binary} not found: configure and build the project first")

    rows = cpp_rows(binary, args.sizes)
    cpp_table(rows)
    print()
    jax_table(rows)
    print()
    jacobian_table(args.jacobian_sizes)


def cpp_table(rows: list[dict]) -> None:
    print(
        "| n | forward ipm (ms) | iterations (ipm + relax) | per iteration (ms)"
        " | Newton step (ms) | backward nominal (ms) | rows in nominal system"
        " | backward relaxed (ms) | Cholesky (ms) | relaxed backward in Choleskys"
        " | relaxed backward / iteration | relaxed backward / Newton step"
        " | relaxed backward / forward | nominal backward / iteration"
        " | solved, finite |"
    )
    print("|" + "---:|" * 15)
    for r in rows:
        ms = {k: r[k] * 1e3 for k in ("forward", "iteration", "newton", "nominal")}
        ms.update({k: r[k] * 1e3 for k in ("relaxed", "cholesky")})
        print(
            f"| {r['n']} | {ms['forward']:.3f}"
            f" | {r['iterations']} + {r['relax_steps']} | {ms['iteration']:.3f}"
            f" | {ms['newton']:.3f} | {ms['nominal']:.3f}"
            f" | {r['system_rows']} of {r['p']} | {ms['relaxed']:.3f}"
            f" | {ms['cholesky']:.3f} | {r['relaxed'] / r['cholesky']:.2f}"
            f" | {r['relaxed'] / r['iteration']:.2f}"
            f" | {r['relaxed'] / r['newton']:.2f}"
            f" | {r['relaxed'] / r['forward']:.3f}"
            f" | {r['nominal'] / r['iteration']:.2f}"
            f" | {r['solved'] and r['finite']} |"
        )


def jax_table(rows: list[dict]) -> None:
    print(
        "| n | jit loss (ms) | jit grad of loss (ms) | grad - loss (ms) | grad / loss"
        " | jit backward alone (ms) | C++ relaxed backward (ms)"
        " | JAX backward / C++ | finite |"
    )
    print("|" + "---:|" * 9)
    for r in rows:
        j = jax_row(r["n"])
        print(
            f"| {r['n']} | {j['forward'] * 1e3:.3f} | {j['grad'] * 1e3:.3f}"
            f" | {(j['grad'] - j['forward']) * 1e3:.3f}"
            f" | {j['grad'] / j['forward']:.2f}"
            f" | {j['backward'] * 1e3:.3f} | {r['relaxed'] * 1e3:.3f}"
            f" | {j['backward'] / r['relaxed']:.2f} | {j['finite']} |"
        )


def jacobian_row(n: int) -> dict:
    problem = problems.backward_qp(n, seed=n)
    data = [jax.numpy.asarray(problem[k]) for k in DATA]

    def relaxed_x(q):
        return cordavex.solve(
            data[0], q, *data[2:], method=IPM, target_kappa=TARGET_KAPPA
        ).relaxed.x

    q = data[1]
    jacobian = jax.jit(jax.jacrev(relaxed_x))
    _, vjp = jax.vjp(relaxed_x, q)
    backward = jax.jit(lambda f, cotangent: f(cotangent))
    row_cotangent = jax.numpy.zeros(n).at[0].set(1.0)
    J = np.asarray(jacobian(q))
    first_row = np.asarray(backward(vjp, row_cotangent)[0])
    times = interleaved_medians(
        {"jacrev": (jacobian, (q,)), "backward": (backward, (vjp, row_cotangent))}
    )
    # jacrev's row 0 is the vjp of the first unit cotangent, bit for bit.
    times["same"] = bool(np.array_equal(J[0], first_row))
    return times


def jacobian_table(sizes) -> None:
    print("| n | jit jacrev of relaxed x in q (ms) | one backward call (ms) | jacrev / backward"
          " | row 0 = its own vjp |")
    print("|" + "---:|" * 5)
    for n in sizes:
        r = jacobian_row(n)
        print(
            f"| {n} | {r['jacrev'] * 1e3:.3f} | {r['backward'] * 1e3:.3f}"
            f" | {r['jacrev'] / r['backward']:.1f} | {r['same']} |"
        )


if __name__ == "__main__":
    main()
