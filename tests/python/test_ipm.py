"""The interior-point method (method 2) through JAX.

The kappa-relaxed second solution of a cold solve is checked against its own
conditions, its limit as kappa shrinks, its derivative in q, and the relaxed
solution of the augmented-Lagrangian method, which solves the same smoothed
conditions; nominal solutions are checked with the other methods' in
test_solve.py.
"""

from __future__ import annotations

import functools
import itertools

import cordavex
import jax
import numpy as np
import pytest
from kkt import relaxed_derivative, relaxed_pairs, relaxed_report
from problems import Problem, make_problem, with_box

EPS_ABS = 1e-9
# The relaxation stops once its products differ from kappa, and its residuals
# from zero, by less than min(eps_abs, 1e-6), all in the caller's units.
RELAX_TOL = min(EPS_ABS, 1e-6)
# Allowance for recomputing those quantities from the record in NumPy: the
# terms are O(10), so rounding contributes ~1e-13.
ROUNDING = 1e-11
BOX = 10.0  # half-width of the box that bounds the LPs' feasible sets


@functools.cache
def solver(method: int = 2, warm: bool = False, **options):
    """cordavex.solve (or solve_warm) with ``method``, under jax.jit."""
    fn = cordavex.solve_warm if warm else cordavex.solve
    return jax.jit(functools.partial(fn, method=method, eps_abs=EPS_ABS, **options))


def case(seed, n, m, p, kind, weight=None, box=None, ruiz=1):
    """A table row; ``weight`` replaces every row's weight, ``box`` is the
    weight of bound rows |x| <= BOX, if any."""
    name = f"{kind}-n{n}-m{m}-p{p}-seed{seed}"
    name += "" if weight is None else f"-weight{weight:g}"
    name += "" if box is None else f"-box{box:g}"
    name += "" if ruiz else "-noruiz"
    return pytest.param((seed, n, m, p, kind, weight, box, ruiz), id=name)


def build(params) -> tuple[Problem, dict]:
    seed, n, m, p, kind, weight, box, ruiz = params
    problem = make_problem(seed, n, m, p, kind)
    if weight is not None:
        problem = problem._replace(rho=np.full(p, float(weight)))
    if box is not None:
        problem = with_box(problem, BOX, rho=box)
    return problem, {"ruiz": ruiz}


# Weights in [1, 10]: the relaxation smooths every row.
RELAXED = [
    case(60, 20, 5, 40, "feasible"),
    case(61, 40, 10, 80, "elastic"),
    case(62, 30, 0, 60, "elastic"),
    case(63, 60, 15, 120, "random"),
    case(64, 12, 3, 20, "lp", box=10.0),
    case(65, 25, 5, 40, "elastic", ruiz=0),
]
KAPPAS = [1e-2, 1e-4]


@pytest.mark.parametrize("kappa", KAPPAS)
@pytest.mark.parametrize("params", RELAXED)
def test_relaxed_solution_meets_the_relaxed_conditions(params, kappa):
    problem, options = build(params)
    relaxed = solver(target_kappa=kappa, **options)(*problem.data).relaxed
    assert bool(relaxed.solved)
    report = relaxed_report(problem, relaxed, kappa)
    residuals = ("stationarity", "equality", "multiplier_sum")
    failed = {
        name: getattr(report, name)
        for name in residuals
        if not getattr(report, name) <= RELAX_TOL + ROUNDING
    }
    assert not failed, f"relaxed residuals fail: {failed}"
    assert report.smallest > 0.0
    # The solver measures the products w t and z s of its own t and s; the
    # record's violation v (taken for t) and the s recomputed from it differ
    # from those by the row residuals (< RELAX_TOL), which w, z <= rho <= 10
    # multiply. With kappa >= 1e-4 that is a relative 1e-4 or better.
    t, s, w, z = relaxed_pairs(problem, relaxed)
    bound = RELAX_TOL * (1.0 + problem.rho.max()) + ROUNDING
    np.testing.assert_allclose(w * t, kappa, rtol=0, atol=bound)
    np.testing.assert_allclose(z * s, kappa, rtol=0, atol=bound)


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
    # with each other).
    expected = relaxed_derivative(problem, solve(*problem.data).relaxed, direction)
    scale = np.abs(expected).max()
    assert scale > 0.0
    for step in [1e-3, 1e-4, 1e-5]:
        derivative = (relaxed_x(step) - relaxed_x(-step)) / (2.0 * step)
        np.testing.assert_allclose(
            derivative, expected, rtol=0, atol=1e-4 * scale, err_msg=f"step {step:g}"
        )


@pytest.mark.parametrize("kappa", KAPPAS)
@pytest.mark.parametrize("params", RELAXED)
def test_relaxed_solution_agrees_with_pdal(params, kappa):
    # Both methods solve the same smoothed conditions, whose solution is
    # unique for positive kappa; each stops within 1e-9 of it.
    problem, options = build(params)
    ipm = solver(target_kappa=kappa, **options)(*problem.data).relaxed
    pdal = solver(method=1, target_kappa=kappa, **options)(*problem.data).relaxed
    assert bool(ipm.solved) and bool(pdal.solved)
    for name in ("x", "y", "z"):
        np.testing.assert_allclose(
            getattr(ipm, name), getattr(pdal, name), rtol=0, atol=1e-6, err_msg=name
        )


@pytest.mark.parametrize("max_iter", [0, 3])
def test_relaxation_starts_from_an_unfinished_solve(max_iter):
    # An iteration limit leaves a usable point: the relaxation runs from it
    # and reaches the same relaxed solution as after a finished solve.
    problem, options = build(RELAXED[1].values[0])
    result = solver(max_iter=max_iter, target_kappa=1e-2, **options)(*problem.data)
    assert not bool(result.solution.solved)
    assert int(result.solution.iterations) == max_iter
    assert bool(result.relaxed.solved)
    finished = solver(target_kappa=1e-2, **options)(*problem.data).relaxed
    np.testing.assert_allclose(result.relaxed.x, finished.x, rtol=0, atol=1e-8)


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
