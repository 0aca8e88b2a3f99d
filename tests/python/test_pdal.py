"""The augmented-Lagrangian method (method 1) through JAX.

The kappa-relaxed second solution of a cold solve is checked against its own
conditions, its limit as kappa shrinks, and its derivative in q; nominal
solutions are checked with the other methods' in test_solve.py.
"""

from __future__ import annotations

import functools
import itertools

import cordavex
import jax
import numpy as np
import pytest
from kkt import assert_kkt, relaxed_derivative, relaxed_report
from problems import Problem, make_problem, with_box

TOL = 1e-7  # KKT tolerance in the caller's units, for eps_abs = 1e-9
EPS_ABS = 1e-9
# The relaxation stops once its residuals, in the caller's units, are below
# min(eps_abs, 1e-6).
RELAX_TOL = min(EPS_ABS, 1e-6)
# Allowance for recomputing those residuals from the record in NumPy: the
# terms are O(10), so rounding contributes ~1e-13.
ROUNDING = 1e-11
# The nominal record reports as violation the solver's slack
# max(G x - h + mu_in (z - rho), 0), which lies between max(0, G x - h) minus
# the inequality residual and max(0, G x - h) itself (z <= rho): it matches
# the recomputed violation to eps_abs, not to rounding.
REPORT_TOL = EPS_ABS
BOX = 10.0  # half-width of the box that bounds the LPs' feasible sets


@functools.cache
def solver(warm: bool = False, **options):
    """cordavex.solve (or solve_warm) with method 1, under jax.jit."""
    fn = cordavex.solve_warm if warm else cordavex.solve
    return jax.jit(functools.partial(fn, method=1, eps_abs=EPS_ABS, **options))


def case(seed, n, m, p, kind, hard=0.0, box=None, ruiz=1):
    """A table row; ``box`` is the weight of bound rows |x| <= BOX, if any."""
    name = f"{kind}-n{n}-m{m}-p{p}-hard{hard}-seed{seed}"
    name += "" if box is None else f"-box{box}"
    name += "" if ruiz else "-noruiz"
    return pytest.param((seed, n, m, p, kind, hard, box, ruiz), id=name)


def build(params) -> tuple[Problem, dict]:
    seed, n, m, p, kind, hard, box, ruiz = params
    problem = make_problem(seed, n, m, p, kind, hard=hard)
    if box is not None:
        problem = with_box(problem, BOX, rho=box)
    return problem, {"ruiz": ruiz}


NOMINAL = [
    case(40, 5, 1, 8, "feasible"),
    case(41, 20, 5, 40, "feasible", hard=0.5),
    case(42, 60, 15, 120, "feasible", hard=0.3),
    case(43, 40, 0, 80, "feasible", hard=1.0),
    case(44, 30, 7, 60, "random", hard=0.5),
    case(45, 10, 2, 12, "elastic"),
    case(46, 40, 10, 80, "elastic", hard=0.3),
    case(47, 60, 15, 120, "elastic", hard=0.5),
    case(48, 12, 3, 20, "lp", box=np.inf),
    case(49, 30, 5, 50, "lp", hard=0.5, box=np.inf),
    case(50, 20, 5, 0, "feasible"),
    case(51, 60, 20, 0, "random"),
    case(52, 10, 0, 0, "feasible"),
    case(53, 25, 5, 40, "elastic", hard=0.3, ruiz=0),
]

# Problems with finite weights only: the relaxation smooths every row.
RELAXED = [
    case(60, 20, 5, 40, "feasible"),
    case(61, 40, 10, 80, "elastic"),
    case(62, 30, 0, 60, "elastic"),
    case(63, 60, 15, 120, "random"),
    case(64, 12, 3, 20, "lp", box=10.0),
    case(65, 25, 5, 40, "elastic", ruiz=0),
]
KAPPAS = [1e-2, 1e-4]


@pytest.mark.parametrize(
    "params", [c for c in NOMINAL if np.isinf(build(c.values[0])[0].rho).any()]
)
def test_hard_rows_solve_and_the_relaxation_still_answers(params):
    # A hard row enters the elastic objective and the gap with rho = inf
    # and violation 0; the nominal solve must treat that term as 0.
    problem, options = build(params)
    result = solver(target_kappa=1e-3, **options)(*problem.data)
    assert bool(result.solution.solved)
    assert_kkt(problem, result.solution, TOL, report_tol=REPORT_TOL)
    # Hard rows are not smoothed, so the relaxed record promises nothing
    # beyond being complete.
    assert result.relaxed.solved.dtype == bool and result.relaxed.solved.shape == ()
    assert result.relaxed.x.shape == result.solution.x.shape


@pytest.mark.parametrize("kappa", KAPPAS)
@pytest.mark.parametrize("params", RELAXED)
def test_relaxed_solution_meets_the_relaxed_conditions(params, kappa):
    problem, options = build(params)
    relaxed = solver(target_kappa=kappa, **options)(*problem.data).relaxed
    assert bool(relaxed.solved)
    report = relaxed_report(problem, relaxed, kappa)
    # The relaxation's residuals bound |t - kappa/w| and |s - kappa/z| by
    # RELAX_TOL, so |w t - kappa| <= w RELAX_TOL: with w, z <= rho <= 10 here
    # and kappa >= 1e-4, the products equal kappa to a relative 1e-4 or better.
    bound = RELAX_TOL + ROUNDING
    failed = {
        name: value
        for name, value in report._asdict().items()
        if name != "smallest" and not value <= bound
    }
    assert not failed, f"relaxed conditions fail (bound {bound:g}): {failed}"
    assert report.smallest > 0.0


@pytest.mark.parametrize("params", RELAXED)
def test_relaxed_solution_tends_to_the_nominal(params):
    problem, options = build(params)
    nominal = solver(**options)(*problem.data).solution
    distances = []
    for kappa in [1e-2, 1e-3, 1e-4, 1e-5]:
        relaxed = solver(target_kappa=kappa, **options)(*problem.data).relaxed
        assert bool(relaxed.solved)
        distances.append(np.abs(np.asarray(relaxed.x) - np.asarray(nominal.x)).max())
    assert all(a > b for a, b in itertools.pairwise(distances)), distances
    assert distances[-1] < 0.1 * distances[0], distances


@pytest.mark.parametrize("kappa", KAPPAS)
@pytest.mark.parametrize("params", RELAXED)
def test_relaxed_solution_is_smooth_in_q(params, kappa):
    problem, options = build(params)
    solve = solver(target_kappa=kappa, **options)
    direction = np.zeros(problem.q.shape[0])
    direction[0] = 1.0

    def relaxed_x(step):
        return np.asarray(
            solve(*problem._replace(q=problem.q + step * direction).data).relaxed.x
        )

    # Central differences at three step sizes agree, to four digits, with the
    # implicit derivative of the relaxed conditions at the solution (and so
    # with each other). The nominal x is piecewise linear in q and fails this
    # by O(1) wherever a row changes state nearby.
    expected = relaxed_derivative(problem, solve(*problem.data).relaxed, direction)
    scale = np.abs(expected).max()
    assert scale > 0.0
    for step in [1e-3, 1e-4, 1e-5]:
        derivative = (relaxed_x(step) - relaxed_x(-step)) / (2.0 * step)
        np.testing.assert_allclose(
            derivative, expected, rtol=0, atol=1e-4 * scale, err_msg=f"step {step:g}"
        )


def inconsistent_equalities() -> Problem:
    """Two copies of one equality row with different right-hand sides."""
    problem = make_problem(70, 10, 3, 8, "feasible")
    A, b = problem.A.copy(), problem.b.copy()
    A[2], b[2] = A[0], b[0] + 1.0
    return problem._replace(A=A, b=b)


COPIES = {
    "kappa 0": (make_problem(71, 10, 2, 12, "elastic"), 0.0),
    "kappa -1": (make_problem(71, 10, 2, 12, "elastic"), -1.0),
    "kappa nan": (make_problem(71, 10, 2, 12, "elastic"), np.nan),
    "no inequality rows": (make_problem(72, 10, 2, 0, "feasible"), 1e-3),
    "infeasible equalities": (inconsistent_equalities(), 1e-3),
}


@pytest.mark.parametrize("case", COPIES.values(), ids=COPIES.keys())
def test_relaxed_record_is_a_copy_when_nothing_is_relaxed(case):
    problem, kappa = case
    result = solver(target_kappa=kappa)(*problem.data)
    for a, b in zip(result.solution, result.relaxed):
        np.testing.assert_array_equal(a, b, strict=True)
