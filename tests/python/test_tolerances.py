"""The tolerance rule: eps_abs + eps_rel * size, in any units, and the
ALMOST_SOLVED status at the rounding floor of the data."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

import cordavex
from cordavex import Status
from problems import make_problem

# The scale sweep's change of units and its recomputation of the rule's
# figures, which these tests hold the library to.
sys.path.insert(0, str(pathlib.Path(__file__).parents[2] / "bench"))
from scale_sweep import rescaled, rule_figures  # noqa: E402


SCALES = {
    "objective 1e-6": {"objective": 1e-6},
    "objective 1e7": {"objective": 1e7},
    "objective 1e12": {"objective": 1e12},
    "rows 1e-4": {"rows": 1e-4},
    "rows 1e4": {"rows": 1e4},
    "variables 1e-4": {"variables": 1e-4},
    "variables 1e4": {"variables": 1e4},
    "price 1e6": {"price": 1e6},
    "price 1e10": {"price": 1e10},
}


# Where a method is known to need more than the default iterations, its
# status must still be honest: SOLVED with the rule holding, or
# MAX_ITERATIONS. pdal's multiplier of a violated row rises by at most its
# violation over the penalty floor per outer iteration, so a price 1e10 times
# the cost's scale takes thousands of them (it is SOLVED with max_iter=8000).
# The equilibration never scales a small cost up (a near-linear problem's tiny
# or slightly indefinite Q is not inflated), and ipm's regularisations then
# weigh as much as Q: at objective terms of 1e-6 it converges in 15
# iterations or stalls near 3e-8 relative, depending on the rounding of the
# build.
SLOW = {("price 1e10", "pdal"), ("objective 1e-6", "ipm")}


@pytest.mark.parametrize("method", ["das", "pdal", "ipm", "auto"])
@pytest.mark.parametrize("scale", SCALES, ids=SCALES.keys())
def test_defaults_solve_in_any_units_to_the_stated_rule(scale, method):
    slow = (scale, method) in SLOW
    scale = SCALES[scale]
    problem = rescaled(make_problem(3, 20, 3, 24, "elastic", hard=0.5), **scale)
    r = cordavex.solve_qp(problem.Q, problem.q, A=problem.A, b=problem.b, G=problem.G,
                          h=problem.h, rho=problem.rho, method=method)
    if slow and int(r.status) == Status.MAX_ITERATIONS:
        return
    assert int(r.status) == Status.SOLVED
    for value, size in rule_figures(problem, r):
        # The rule at the defaults, with room for this recomputation's own
        # order of summation.
        assert value <= cordavex.DEFAULT_EPS_ABS + 1.01e-9 * size, (value, size)


@pytest.mark.parametrize("method", ["das", "pdal", "ipm"])
def test_an_absolute_tolerance_below_the_floor_is_almost_solved_promptly(method):
    # Objective terms of 1e8: one rounding unit of the gap's terms is above
    # eps_abs = 1e-9, so no point can be SOLVED under the absolute rule.
    base = make_problem(4, 20, 3, 24, "feasible", hard=1.0)
    plain = cordavex.solve_qp(base.Q, base.q, A=base.A, b=base.b, G=base.G, h=base.h,
                              method=method, eps_abs=1e-9, eps_rel=0.0)
    problem = rescaled(base, objective=1e8)
    r = cordavex.solve_qp(problem.Q, problem.q, A=problem.A, b=problem.b, G=problem.G,
                          h=problem.h, method=method, eps_abs=1e-9, eps_rel=0.0)
    assert int(plain.status) == Status.SOLVED
    assert int(r.status) == Status.ALMOST_SOLVED
    pairs = rule_figures(problem, r)
    assert all(v <= 1e-9 + 2.3e-13 * s for v, s in pairs), pairs
    # The figures show why it is not SOLVED.
    assert max(float(r.primal_residual), float(r.dual_residual), float(r.gap)) > 1e-9
    assert int(r.iterations) <= 2 * int(plain.iterations) + 10


_FEASIBLE = make_problem(5, 6, 1, 8, "feasible", hard=1.0)
# A feasible problem, the rows x >= 1 at x = 0 (a negative allowance once let
# every point pass), an inconsistent pair of equality rows and a pair of
# hard rows no point meets: no claim, of a solution or of infeasibility, is
# checked true at a negative tolerance.
NEGATIVE_CASES = {
    "feasible": dict(Q=_FEASIBLE.Q, q=_FEASIBLE.q, A=_FEASIBLE.A, b=_FEASIBLE.b, G=_FEASIBLE.G,
                     h=_FEASIBLE.h),
    "rows x >= 1": dict(Q=np.eye(2), q=np.zeros(2), G=-np.eye(2), h=-np.ones(2)),
    "inconsistent equality rows": dict(Q=np.eye(2), q=np.zeros(2),
                                       A=np.array([[1.0, 0.0], [1.0, 0.0]]), b=np.array([0.0, 1.0])),
    "infeasible rows": dict(Q=np.eye(1), q=np.zeros(1), G=np.array([[1.0], [-1.0]]),
                            h=np.array([-1.0, -1.0])),
}


@pytest.mark.parametrize("case", NEGATIVE_CASES, ids=NEGATIVE_CASES.keys())
@pytest.mark.parametrize("eps", [(-1e-9, 0.0), (1e-9, -1e-9), (-np.inf, 1e-9), (-1.0, 0.0)])
def test_a_negative_tolerance_is_never_met(eps, case):
    for method in ("das", "pdal", "ipm", "auto"):
        r = cordavex.solve_qp(**NEGATIVE_CASES[case], method=method, eps_abs=eps[0], eps_rel=eps[1])
        assert int(r.status) in (Status.NUMERICAL_ERROR, Status.MAX_ITERATIONS), method


@pytest.mark.parametrize("method", ["das", "pdal", "ipm"])
@pytest.mark.parametrize("price", [1e6, 1e8])
def test_a_high_price_costs_no_spin(method, price):
    # Rows at a high price cancel in G'z: the rounding of their terms, not of
    # |G'z|, bounds the residuals. A method that judged its steps by |G'z|
    # alone ran its inner loop to its limit at every outer iteration (pdal took
    # 3019 Newton steps at 1e6 and ran out of iterations at 1e8).
    base = make_problem(3, 20, 3, 24, "elastic", hard=0.5)
    problem = rescaled(base, price=price)
    plain, priced = (
        cordavex.solve_qp(p.Q, p.q, A=p.A, b=p.b, G=p.G, h=p.h, rho=p.rho, method=method)
        for p in (base, problem)
    )
    assert int(plain.status) == int(priced.status) == Status.SOLVED
    assert int(priced.iterations) <= 4 * int(plain.iterations) + 10
    assert all(v <= cordavex.DEFAULT_EPS_ABS + 1.01e-9 * s for v, s in rule_figures(problem, priced))


# Infeasible problems with one-sided hard rows, so that the certificate is
# (y, z) itself: a row and its opposite (x <= 0 and x >= 1), an equality row
# that the rows' box excludes, and random rows against their negatives.
_G = np.random.default_rng(0).standard_normal((6, 4))
INFEASIBLE = {
    "x <= 0 and x >= 1": dict(Q=np.eye(1), q=np.zeros(1), G=np.array([[1.0], [-1.0]]),
                              h=np.array([0.0, -1.0])),
    "equality row outside the box": dict(Q=np.eye(2), q=np.zeros(2), A=np.ones((1, 2)),
                                         b=np.array([3.0]), G=np.eye(2), h=np.ones(2)),
    "random rows and their negatives": dict(Q=np.eye(4), q=np.zeros(4), G=np.vstack([_G, -_G]),
                                            h=-np.ones(12)),
}


@pytest.mark.parametrize("method", ["das", "pdal", "ipm"])
@pytest.mark.parametrize("case", INFEASIBLE, ids=INFEASIBLE.keys())
def test_an_infeasible_problem_is_certified_at_the_defaults(case, method):
    # The methods' own test of a certificate holds it to the relative rule as
    # the check does; held to the absolute part alone (1e-13 at solve_qp's
    # eps_abs), pdal and ipm ran out of iterations on the first two.
    data = INFEASIBLE[case]
    r = cordavex.solve_qp(**data, method=method)
    assert int(r.status) == Status.PRIMAL_INFEASIBLE
    A = data.get("A", np.zeros((0, data["q"].shape[0])))
    b = data.get("b", np.zeros(0))
    y, z = np.asarray(r.y), np.asarray(r.z)
    gain = -(b @ y + data["h"] @ z)
    assert z.min() >= 0.0 and gain > 0.0
    assert np.abs(A.T @ y + data["G"].T @ z).max() <= 1e-8 * gain
