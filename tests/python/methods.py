"""The three methods as the solver tests call them, and the problems they solve.

``solver`` is cordavex.solve (or solve_warm) under jax.jit, one function per
method and option set, so that a problem shape is compiled once however many
tests solve it. ``solve_case`` and ``warm_case`` keep the result of each row
of ``CASES``, so the shared tests (test_solve.py) and a method's own tests
(test_das.py) look at one solve instead of repeating it.
"""

from __future__ import annotations

import functools

import cordavex
import jax
import numpy as np
from problems import Case

DAS, PDAL, IPM = 0, 1, 2
NAMES = {DAS: "das", PDAL: "pdal", IPM: "ipm"}

EPS_ABS = 1e-9
TOL = 1e-7  # KKT tolerance in the caller's units, for eps_abs = 1e-9

# How far a nominal record's ``violation`` may lie from max(0, G x - h)
# recomputed from its x (see kkt.assert_kkt's report_tol).
REPORT_TOL = {
    # das reports max(0, G x - h) itself.
    DAS: 1e-10,
    # pdal reports its slack max(G x - h + mu_in (z - rho), 0), which lies
    # between max(0, G x - h) minus the inequality residual and max(0, G x - h)
    # itself (z <= rho): it matches the recomputed violation to eps_abs, not
    # to rounding.
    PDAL: EPS_ABS,
    # ipm reports its variable v, tied to max(0, G x - h) only through its
    # residuals and its complementarity: it lies at most eps_abs below, and at
    # most min(t, s) + eps_abs above, where the gap (< eps_abs) bounds
    # t w + s z and w + z = rho >= 1 here. A few eps_abs.
    IPM: 10 * EPS_ABS,
}

# A weight no multiplier of these problems reaches: no such row is violated
# at the solution, as if it were hard.
LARGE = 1e4

# The problems each method solves in the shared tests, with hard rows
# (hard = fraction of rows with rho = inf) and with LARGE finite weights that
# act like them. The LPs of pdal and ipm carry a
# box of bound rows, which bounds their feasible sets. Planted kinds other
# than "degenerate" have a unique x; "degenerate" has a semidefinite Q,
# repeated rows and a violated row of weight 0, whose violation the solution
# leaves free.
CASES = {
    DAS: [
        Case(10, 5, 1, 8, "feasible"),
        Case(11, 20, 5, 40, "feasible", hard=0.5),
        Case(12, 60, 15, 120, "feasible", hard=1.0),
        Case(13, 40, 0, 80, "feasible", hard=0.3),
        Case(14, 25, 5, 40, "feasible", hard=0.3, asymmetric=True),
        Case(15, 30, 7, 60, "random", hard=0.5),
        Case(16, 60, 0, 30, "random", hard=1.0),
        Case(17, 10, 2, 12, "elastic"),
        Case(18, 40, 10, 80, "elastic", hard=0.3),
        Case(19, 60, 15, 120, "elastic", hard=1.0),
        Case(20, 12, 3, 20, "lp"),
        Case(21, 30, 5, 50, "lp", hard=0.5),
        Case(22, 20, 4, 30, "degenerate"),
        Case(23, 50, 10, 60, "degenerate", hard=0.5),
        Case(10, 5, 1, 8, "feasible", ruiz=0),
        Case(12, 60, 15, 120, "feasible", hard=1.0, ruiz=0),
        Case(14, 25, 5, 40, "feasible", hard=0.3, asymmetric=True, ruiz=0),
        Case(18, 40, 10, 80, "elastic", hard=0.3, ruiz=0),
        Case(20, 12, 3, 20, "lp", ruiz=0),
    ],
    PDAL: [
        Case(40, 5, 1, 8, "feasible"),
        Case(41, 20, 5, 40, "feasible", hard=0.5),
        Case(42, 60, 15, 120, "feasible", hard=0.3),
        Case(43, 40, 0, 80, "feasible", hard=1.0),
        Case(44, 30, 7, 60, "random", hard=0.5),
        Case(45, 10, 2, 12, "elastic"),
        Case(46, 40, 10, 80, "elastic", hard=0.3),
        Case(47, 60, 15, 120, "elastic", hard=0.5),
        Case(48, 12, 3, 20, "lp", box=np.inf),
        Case(49, 30, 5, 50, "lp", hard=0.5, box=np.inf),
        Case(50, 20, 5, 0, "feasible"),
        Case(51, 60, 20, 0, "random"),
        Case(52, 10, 0, 0, "feasible"),
        Case(53, 25, 5, 40, "elastic", hard=0.3, ruiz=0),
    ],
    IPM: [
        Case(80, 5, 1, 8, "feasible"),
        Case(81, 20, 5, 40, "feasible"),
        Case(82, 60, 15, 120, "feasible"),
        Case(83, 40, 0, 80, "feasible"),
        Case(84, 30, 7, 60, "random"),
        Case(85, 60, 15, 120, "random", weight=LARGE),
        Case(86, 30, 0, 60, "random", weight=LARGE),
        Case(87, 10, 2, 12, "elastic"),
        Case(88, 40, 10, 80, "elastic"),
        Case(89, 60, 15, 120, "elastic"),
        Case(90, 12, 3, 20, "lp", box=10.0),
        Case(91, 30, 5, 50, "lp", box=10.0),
        Case(92, 30, 5, 50, "lp", weight=LARGE, box=LARGE),
        Case(93, 20, 5, 0, "feasible"),
        Case(94, 60, 15, 0, "random"),
        Case(95, 10, 0, 0, "feasible"),
        Case(96, 20, 4, 30, "degenerate"),
        Case(97, 25, 5, 40, "elastic", ruiz=0),
        Case(98, 20, 5, 40, "feasible", hard=0.5),
        Case(99, 40, 0, 80, "feasible", hard=1.0),
        Case(100, 30, 7, 60, "random", hard=0.5),
        Case(101, 30, 5, 50, "lp", hard=0.5, box=np.inf),
    ],
}


@functools.cache
def solver(method: int, warm: bool = False, **options):
    """cordavex.solve (or solve_warm) with ``method`` and eps_abs = EPS_ABS."""
    fn = cordavex.solve_warm if warm else cordavex.solve
    return jax.jit(functools.partial(fn, method=method, eps_abs=EPS_ABS, **options))


@functools.cache
def solve_case(method: int, case: Case) -> cordavex.SolveResult:
    """The cold solve of ``case`` by ``method`` (target_kappa = 0)."""
    return solver(method, ruiz=case.ruiz)(*case.build().data)


@functools.cache
def warm_case(method: int, case: Case) -> cordavex.Solution:
    """The solve of ``case`` warm-started from its cold solution."""
    cold = solve_case(method, case).solution
    warm = solver(method, warm=True, ruiz=case.ruiz)
    return warm(*case.build().data, cold.x, cold.y, cold.z)
