"""Which method wins on which problems: the table behind method="auto".

    python3 bench/run_methods.py [--sizes 10 30 100 300] [--repeats 5]

Solves problem families of several sizes with every method through
``jax.jit(cordavex.solve_qp)`` and prints, per family and size, each method's
median time per solve, iterations, and whether it met the tolerance (status
SOLVED and the library's primal residual, dual residual and gap at most
1e-6; the solves ask for eps_abs = 1e-9). Families, each from a seed:

- convex: strictly convex, m = n/4 equality rows, p = 2n hard rows;
- box: strictly convex with bounds -1 <= x <= 1 only, a third of them
  binding;
- lp: a linear program (Q = 0) over a bounded polytope (p = 2n hard rows
  and bounds);
- elastic: strictly convex, p = 2n rows of weight 1, a quarter of them
  violated at the solution;
- relaxed: the convex family with target_kappa = 1e-3 (pdal and ipm only).
"""

from __future__ import annotations

import argparse
import statistics
import time

import jax
import numpy as np

jax.config.update("jax_enable_x64", True)

import build_info  # noqa: E402
import cordavex  # noqa: E402

METHODS = ("das", "pdal", "ipm")
PASS = 1e-6


def _convex(n: int, rng) -> dict:
    M = rng.standard_normal((n, n))
    Q = M @ M.T / n + 0.1 * np.eye(n)
    m, p = n // 4, 2 * n
    A = rng.standard_normal((m, n))
    G = rng.standard_normal((p, n))
    x0 = rng.uniform(-0.5, 0.5, n)
    return dict(Q=Q, q=rng.standard_normal(n), A=A, b=A @ x0, G=G, h=G @ x0 + rng.uniform(0, 1, p))


def _box(n: int, rng) -> dict:
    M = rng.standard_normal((n, n))
    return dict(Q=M @ M.T / n + 0.1 * np.eye(n), q=2.0 * rng.standard_normal(n), lb=-1.0, ub=1.0)


def _lp(n: int, rng) -> dict:
    p = 2 * n
    G = rng.standard_normal((p, n))
    return dict(Q=np.zeros((n, n)), q=rng.standard_normal(n), G=G, h=rng.uniform(0.5, 1.5, p),
                lb=-10.0, ub=10.0)


def _elastic(n: int, rng) -> dict:
    problem = _convex(n, rng)
    problem.pop("A"), problem.pop("b")
    h = problem["h"].copy()
    h[: n // 2] -= 3.0  # out of reach at a price of 1
    return dict(problem, h=h, rho=1.0)


FAMILIES = {
    "convex": (_convex, {}),
    "box": (_box, {}),
    "lp": (_lp, {}),
    "elastic": (_elastic, {}),
    "relaxed": (_convex, {"target_kappa": 1e-3}),
}


def _time(problem: dict, method: str, options: dict, repeats: int):
    arrays = {k: v for k, v in problem.items() if k != "rho" or not np.isscalar(v)}
    statics = {k: v for k, v in problem.items() if k not in arrays}
    solve = jax.jit(
        lambda a: cordavex.solve_qp(**a, **statics, method=method, eps_abs=1e-9, max_iter=20000,
                                    **options)
    )
    result = jax.block_until_ready(solve(arrays))
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        jax.block_until_ready(solve(arrays))
        times.append(time.perf_counter() - start)
    passed = (
        int(result.status) == cordavex.Status.SOLVED
        and max(float(result.primal_residual), float(result.dual_residual), float(result.gap))
        <= PASS
    )
    return statistics.median(times), int(result.iterations), passed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 30, 100, 300])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--families", nargs="+", default=list(FAMILIES), choices=FAMILIES)
    args = parser.parse_args()
    print(f"instruction set: {build_info.instruction_set(build_info.package_library())}")
    print("| family | n | " + " | ".join(f"{m} ms (iters)" for m in METHODS) + " | fastest passing |")
    print("|---|---:|" + "---:|" * len(METHODS) + "---|")
    for family in args.families:
        build, options = FAMILIES[family]
        for n in args.sizes:
            problem = build(n, np.random.default_rng(n))
            cells, best = [], None
            for method in METHODS:
                if options.get("target_kappa", 0.0) > 0.0 and method == "das":
                    cells.append("-")
                    continue
                seconds, iterations, passed = _time(problem, method, options, args.repeats)
                mark = "" if passed else " failed"
                cells.append(f"{seconds * 1e3:.3g} ({iterations}){mark}")
                if passed and (best is None or seconds < best[1]):
                    best = (method, seconds)
            print(f"| {family} | {n} | " + " | ".join(cells) + f" | {best[0] if best else '-'} |")


if __name__ == "__main__":
    main()
