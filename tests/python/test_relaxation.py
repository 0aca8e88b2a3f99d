"""The kappa-relaxed second record of a cold solve, for pdal and ipm.

Both methods solve the same smoothed conditions (kkt.py); the relaxed record
is checked against those conditions, its limit as kappa shrinks, its
derivative in q, and the other method's relaxed record.
"""

from __future__ import annotations

import itertools

import numpy as np
import pytest
from kkt import relaxed_derivative, relaxed_pairs, relaxed_report
from methods import EPS_ABS, IPM, NAMES, PDAL, solver
from problems import Case, make_problem, with_inconsistent_equalities

# The relaxation stops once its residuals, in the caller's units, are below
# min(eps_abs, 1e-6).
RELAX_TOL = min(EPS_ABS, 1e-6)
# Allowance for recomputing those residuals from the record in NumPy: the
# terms are O(10), so rounding contributes ~1e-13.
ROUNDING = 1e-11

METHODS = pytest.mark.parametrize("method", [PDAL, IPM], ids=[NAMES[PDAL], NAMES[IPM]])

# Weights in [1, 5] (10 for the box rows): the relaxation smooths every row.
RELAXED = [
    Case(60, 20, 5, 40, "feasible"),
    Case(61, 40, 10, 80, "elastic"),
    Case(62, 30, 0, 60, "elastic"),
    Case(63, 60, 15, 120, "random"),
    Case(64, 12, 3, 20, "lp", box=10.0),
    Case(65, 25, 5, 40, "elastic", ruiz=0),
]
CASES = pytest.mark.parametrize("case", RELAXED, ids=[c.name for c in RELAXED])
KAPPAS = pytest.mark.parametrize("kappa", [1e-2, 1e-4])


@KAPPAS
@CASES
@METHODS
def test_relaxed_solution_meets_the_relaxed_conditions(method, case, kappa):
    problem = case.build()
    relaxed = solver(method, target_kappa=kappa, ruiz=case.ruiz)(*problem.data).relaxed
    assert bool(relaxed.solved)
    report = relaxed_report(problem, relaxed, kappa)
    bounded = ["stationarity", "equality", "multiplier_sum"]
    if method == PDAL:
        # pdal's residuals also bound |t - kappa/w| and |s - kappa/z| by
        # RELAX_TOL, so |w t - kappa| <= w RELAX_TOL: with w, z <= rho <= 10
        # here and kappa >= 1e-4, the products equal kappa to a relative 1e-4
        # or better.
        bounded += ["bound_product", "row_product"]
    failed = {
        name: getattr(report, name)
        for name in bounded
        if not getattr(report, name) <= RELAX_TOL + ROUNDING
    }
    assert not failed, f"relaxed conditions fail: {failed}"
    assert report.smallest > 0.0
    if method == IPM:
        # ipm measures the products w t and z s of its own t and s; the
        # record's violation v (taken for t) and the s recomputed from it
        # differ from those by the row residuals (< RELAX_TOL), which
        # w, z <= rho <= 10 multiply. With kappa >= 1e-4 that is a relative
        # 1e-4 or better.
        t, s, w, z = relaxed_pairs(problem, relaxed)
        bound = RELAX_TOL * (1.0 + problem.rho.max()) + ROUNDING
        np.testing.assert_allclose(w * t, kappa, rtol=0, atol=bound)
        np.testing.assert_allclose(z * s, kappa, rtol=0, atol=bound)


@CASES
@METHODS
def test_relaxed_solution_tends_to_the_nominal(method, case):
    problem = case.build()
    nominal = solver(method, ruiz=case.ruiz)(*problem.data).solution
    distances = []
    for kappa in [1e-2, 1e-3, 1e-4, 1e-5]:
        solve = solver(method, target_kappa=kappa, ruiz=case.ruiz)
        relaxed = solve(*problem.data).relaxed
        assert bool(relaxed.solved)
        distances.append(np.abs(np.asarray(relaxed.x) - np.asarray(nominal.x)).max())
    assert all(a > b for a, b in itertools.pairwise(distances)), distances
    assert distances[-1] < 0.1 * distances[0], distances


@KAPPAS
@CASES
@METHODS
def test_relaxed_solution_is_smooth_in_q(method, case, kappa):
    problem = case.build()
    solve = solver(method, target_kappa=kappa, ruiz=case.ruiz)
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


@KAPPAS
@CASES
def test_pdal_and_ipm_relaxed_solutions_agree(case, kappa):
    # Both methods solve the same smoothed conditions, whose solution is
    # unique for positive kappa; each stops within 1e-9 of it.
    problem = case.build()
    ipm = solver(IPM, target_kappa=kappa, ruiz=case.ruiz)(*problem.data).relaxed
    pdal = solver(PDAL, target_kappa=kappa, ruiz=case.ruiz)(*problem.data).relaxed
    assert bool(ipm.solved) and bool(pdal.solved)
    for name in ("x", "y", "z"):
        np.testing.assert_allclose(
            getattr(ipm, name), getattr(pdal, name), rtol=0, atol=1e-6, err_msg=name
        )


@pytest.mark.parametrize("max_iter", [0, 3])
@METHODS
def test_relaxation_starts_from_an_unfinished_solve(method, max_iter):
    # An iteration limit leaves a usable point: the relaxation runs from it
    # and reaches the same relaxed solution as after a finished solve.
    problem = RELAXED[1].build()
    result = solver(method, max_iter=max_iter, target_kappa=1e-2)(*problem.data)
    assert not bool(result.solution.solved)
    if method == IPM:
        # pdal counts its inner Newton steps, which max_iter does not bound:
        # it limits the outer iterations.
        assert int(result.solution.iterations) == max_iter
    assert bool(result.relaxed.solved)
    finished = solver(method, target_kappa=1e-2)(*problem.data).relaxed
    np.testing.assert_allclose(result.relaxed.x, finished.x, rtol=0, atol=1e-8)


COPIES = {
    "kappa 0": (make_problem(71, 10, 2, 12, "elastic"), 0.0),
    "kappa -1": (make_problem(71, 10, 2, 12, "elastic"), -1.0),
    "kappa nan": (make_problem(71, 10, 2, 12, "elastic"), np.nan),
    "no inequality rows": (make_problem(72, 10, 2, 0, "feasible"), 1e-3),
    "infeasible equalities": (
        with_inconsistent_equalities(make_problem(70, 10, 3, 8, "feasible")),
        1e-3,
    ),
}


@pytest.mark.parametrize("problem, kappa", COPIES.values(), ids=COPIES.keys())
@METHODS
def test_relaxed_record_is_a_copy_when_nothing_is_relaxed(method, problem, kappa):
    result = solver(method, target_kappa=kappa)(*problem.data)
    for a, b in zip(result.solution, result.relaxed):
        np.testing.assert_array_equal(a, b, strict=True)
