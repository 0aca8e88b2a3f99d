"""The tolerance rule: eps_abs + eps_rel * size, in any units, and the
ALMOST_SOLVED status at the rounding floor of the data."""

from __future__ import annotations

import numpy as np
import pytest

import cordavex
from cordavex import Status
from problems import make_problem


def rescaled(problem, *, objective=1.0, rows=1.0, variables=1.0):
    """The same problem with the objective times `objective`, every row times
    `rows` and the variables x = variables * x'; the prices follow the
    objective and the rows, so the solution maps across exactly."""
    c = variables
    return problem._replace(
        Q=problem.Q * objective * c * c,
        q=problem.q * objective * c,
        A=problem.A * rows * c,
        b=problem.b * rows,
        G=problem.G * rows * c,
        h=problem.h * rows,
        rho=problem.rho * objective / rows,
    )


def figures(problem, r):
    """Each figure of the rule recomputed here from x, y, z, with the size of
    its terms: the primal residual, stationarity, the multiplier bounds
    0 <= z <= rho (row by row, sized by max(|z_i|, rho_i)) and the gap."""
    x, y, z = (np.asarray(a) for a in (r.x, r.y, r.z))
    S = 0.5 * (problem.Q + problem.Q.T)
    Sx, Ax, Gx = S @ x, problem.A @ x, problem.G @ x
    finite = np.isfinite(problem.rho)
    v = np.where(finite, np.maximum(Gx - problem.h, 0.0), 0.0)
    primal = max(np.abs(Ax - problem.b).max(initial=0), np.maximum(Gx - problem.h - v, 0).max())
    stationarity = np.abs(Sx + problem.q + problem.A.T @ y + problem.G.T @ z).max()
    price = np.where(finite, problem.rho, 0.0)
    bounds = np.maximum(-z, np.where(finite, z - price, 0.0))
    bound_sizes = np.maximum(np.abs(z), price)
    terms = (x @ Sx, problem.q @ x, problem.b @ y, problem.h @ z, np.sum(price * v))
    return [
        (primal, max(np.abs(Ax).max(initial=0), np.abs(problem.b).max(initial=0),
                     np.abs(Gx).max(), np.abs(problem.h).max())),
        (stationarity, max(np.abs(Sx).max(), np.abs(problem.q).max(),
                           np.abs(problem.A.T @ y).max(), np.abs(problem.G.T @ z).max(),
                           (np.abs(z)[:, None] * np.abs(problem.G)).max())),
        *zip(bounds, bound_sizes),
        (abs(sum(terms)), max(abs(t) for t in terms)),
    ]


SCALES = {
    "objective 1e-6": {"objective": 1e-6},
    "objective 1e7": {"objective": 1e7},
    "objective 1e12": {"objective": 1e12},
    "rows 1e-4": {"rows": 1e-4},
    "rows 1e4": {"rows": 1e4},
    "variables 1e-4": {"variables": 1e-4},
    "variables 1e4": {"variables": 1e4},
}


@pytest.mark.parametrize("method", ["das", "pdal", "ipm", "auto"])
@pytest.mark.parametrize("scale", SCALES, ids=SCALES.keys())
def test_defaults_solve_in_any_units_to_the_stated_rule(scale, method):
    scale = SCALES[scale]
    problem = rescaled(make_problem(3, 20, 3, 24, "elastic", hard=0.5), **scale)
    r = cordavex.solve_qp(problem.Q, problem.q, A=problem.A, b=problem.b, G=problem.G,
                          h=problem.h, rho=problem.rho, method=method)
    assert int(r.status) == Status.SOLVED
    for value, size in figures(problem, r):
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
    pairs = figures(problem, r)
    assert all(v <= 1e-9 + 2.3e-13 * s for v, s in pairs), pairs
    # The figures show why it is not SOLVED.
    assert max(float(r.primal_residual), float(r.dual_residual), float(r.gap)) > 1e-9
    assert int(r.iterations) <= 2 * int(plain.iterations) + 10


@pytest.mark.parametrize("eps", [(-1e-9, 0.0), (1e-9, -1e-9), (-np.inf, 1e-9)])
def test_a_negative_tolerance_is_never_met(eps):
    problem = make_problem(5, 6, 1, 8, "feasible", hard=1.0)
    for method in ("das", "pdal", "ipm"):
        r = cordavex.solve_qp(problem.Q, problem.q, A=problem.A, b=problem.b, G=problem.G,
                              h=problem.h, method=method, eps_abs=eps[0], eps_rel=eps[1])
        assert int(r.status) not in (Status.SOLVED, Status.ALMOST_SOLVED), method
