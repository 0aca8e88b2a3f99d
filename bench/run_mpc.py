"""Re-solves along an MPC trajectory: time per step cold and warm-started.

    python3 bench/run_mpc.py [--horizons 5 15 30 60] [--steps 50]
        [--methods das pdal ipm] [--rounds 3]

The problems are those of examples/mpc.py (imported, not copied): a point
mass in the plane, 4 states and 2 inputs, horizon N, so n = 6N variables,
4N equality rows (the dynamics), 2N soft speed rows and 2N bounded inputs.
Along a trajectory only b changes, through the measured state. For each
horizon and method, a closed loop of --steps steps from the example's start
runs as one jax.lax.scan under jax.jit, in each mode of MODES:

- cold: every step solved from scratch;
- warm: every step started from the previous step's QPSolution (init=);
  step 0 has no predecessor and is solved cold before the scan, as the
  example does, and is timed with the rest;
- prepared+warm: as warm, with the problem prepared once (prepare_qp) at
  the start of the run, which is timed with it, and every step solved from
  the prepared data (solve_prepared_qp with the new b).

Each scan is compiled first (jit(...).lower(...).compile()) and run once
untimed, which gives its statuses, iterations and applied inputs; then the
modes are timed in turn, once per round, and a mode's time is the median over
--rounds rounds of the whole scan. "ms/step" is that time over the steps, a
ratio against cold the median of the ratios of each round. "iters/step" is
the mean over every step of the solutions' iterations (step 0 included in
every mode), "unsolved" the steps whose status is not SOLVED in each mode,
and "max du" the largest difference between a mode's applied inputs and
the cold run's: the modes follow the same closed loop only while their
solutions agree.
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import time

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
import build_info  # noqa: E402
import cordavex  # noqa: E402
import mpc  # noqa: E402

METHODS = ("das", "pdal", "ipm")


def _solve(state, horizon: int, method: str, init=None):
    return cordavex.solve_qp(**mpc.problem(state, horizon), method=method, init=init)


def _apply(state, solution):
    """The state that follows when the first input of the plan is applied."""
    u = solution.x[: mpc.NU]
    return jnp.asarray(mpc.F) @ state + jnp.asarray(mpc.H) @ u, u


def cold_loop(horizon: int, method: str, steps: int):
    """A closed loop in which every step is solved from scratch."""

    def run(x0):
        def step(state, _):
            solution = _solve(state, horizon, method)
            following, u = _apply(state, solution)
            return following, (u, solution.status, solution.iterations)

        return jax.lax.scan(step, x0, None, length=steps)[1]

    return run


def _warm_scan(x0, first, solve, steps: int):
    """The closed loop from step 0's solution ``first``: every later step
    solved by ``solve(state, previous solution)``."""
    x1, u0 = _apply(x0, first)

    def step(carry, _):
        state, previous = carry
        solution = solve(state, previous)
        following, u = _apply(state, solution)
        return (following, solution), (u, solution.status, solution.iterations)

    _, rest = jax.lax.scan(step, (x1, first), None, length=steps - 1)
    head = (u0[None], first.status[None], first.iterations[None])
    return tuple(jnp.concatenate([a, b]) for a, b in zip(head, rest))


def warm_loop(horizon: int, method: str, steps: int):
    """A closed loop in which every step starts from the previous solution;
    the first step is solved cold before the scan."""

    def run(x0):
        def solve(state, previous):
            return _solve(state, horizon, method, init=previous)

        return _warm_scan(x0, _solve(x0, horizon, method), solve, steps)

    return run


def prepared_loop(horizon: int, method: str, steps: int):
    """A closed loop that prepares the problem once, inside the timed run,
    solves step 0 cold and every later step from the previous solution, all
    with the prepared data; only b changes."""

    def run(x0):
        prepared = cordavex.prepare_qp(**mpc.problem(x0, horizon), method=method)

        def solve(state, previous):
            b = mpc.problem(state, horizon)["b"]
            return cordavex.solve_prepared_qp(prepared, b=b, init=previous)

        return _warm_scan(x0, cordavex.solve_prepared_qp(prepared), solve, steps)

    return run


# The modes, each a function (horizon, method, steps) -> run(x0) returning the
# per-step (applied input, status, iterations). The first is the reference of
# the ratios and input differences.
MODES = {
    "cold": cold_loop,
    "warm": warm_loop,
    "prepared+warm": prepared_loop,
}


def compiled(mode: str, horizon: int, method: str, steps: int, x0):
    return jax.jit(MODES[mode](horizon, method, steps)).lower(x0).compile()


def measure(horizon: int, method: str, steps: int, rounds: int) -> dict:
    """Per mode: the results of the untimed run and the time of each round."""
    x0 = jnp.asarray(mpc.X0)
    calls, results = {}, {}
    for mode in MODES:
        call = compiled(mode, horizon, method, steps, x0)
        calls[mode] = call
        inputs, status, iterations = (np.asarray(a) for a in jax.block_until_ready(call(x0)))
        results[mode] = dict(inputs=inputs, status=status, iterations=iterations, times=[])
    for _ in range(rounds):
        for mode, call in calls.items():
            start = time.perf_counter()
            jax.block_until_ready(call(x0))
            results[mode]["times"].append(time.perf_counter() - start)
    return results


def row(horizon: int, method: str, steps: int, results: dict) -> list:
    reference = next(iter(MODES))
    base = results[reference]
    n = mpc.problem(mpc.X0, horizon)["q"].shape[0]
    cells = [str(horizon), str(n), method]
    for r in results.values():
        cells.append(f"{1e3 * statistics.median(r['times']) / steps:.3f}")
    for mode, r in results.items():
        if mode != reference:
            ratios = [t / c for t, c in zip(r["times"], base["times"])]
            cells.append(f"{statistics.median(ratios):.2f}")
    for r in results.values():
        cells.append(f"{r['iterations'].mean():.2f}")
    cells.append("/".join(str(int(np.sum(r["status"] != cordavex.Status.SOLVED)))
                          for r in results.values()))
    for mode, r in results.items():
        if mode != reference:
            cells.append(f"{np.abs(r['inputs'] - base['inputs']).max():.1e}")
    return cells


def header() -> list:
    reference = next(iter(MODES))
    others = [m for m in MODES if m != reference]
    return (
        ["N", "n", "method"]
        + [f"{m} ms/step" for m in MODES]
        + [f"{m}/{reference}" for m in others]
        + [f"{m} iters/step" for m in MODES]
        + ["unsolved " + "/".join(MODES)]
        + [f"max du {m}" for m in others]
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--horizons", type=int, nargs="+", default=[5, 15, 30, 60])
    parser.add_argument("--steps", type=int, default=50)
    parser.add_argument("--methods", nargs="+", default=list(METHODS), choices=METHODS)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.steps < 2:
        parser.error("--steps must be at least 2 (a warm run solves step 0 cold)")
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    print(f"instruction set: {build_info.instruction_set(build_info.package_library())}")
    print(f"closed loop of examples/mpc.py: {args.steps} steps per scan, "
          f"median of {args.rounds} round{'s' if args.rounds > 1 else ''}")
    names = header()
    print("| " + " | ".join(names) + " |")
    print("|---|---:|---|" + "---:|" * (len(names) - 3))
    for horizon in args.horizons:
        for method in args.methods:
            results = measure(horizon, method, args.steps, args.rounds)
            print("| " + " | ".join(row(horizon, method, args.steps, results)) + " |", flush=True)


if __name__ == "__main__":
    main()
