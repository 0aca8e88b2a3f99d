"""What only the augmented-Lagrangian method (method 1) does: relax with hard rows.

pdal is the one method that both takes hard rows (rho = inf) and relaxes;
its solutions and relaxation are otherwise checked in test_solve.py and
test_relaxation.py.
"""

from __future__ import annotations

import numpy as np
import pytest
from kkt import assert_kkt, kkt_report, relaxed_pairs
from methods import CASES, EPS_ABS, PDAL, REPORT_TOL, TOL, solver

HARD = [case for case in CASES[PDAL] if np.isinf(case.build().rho).any()]
KAPPA = 1e-3


@pytest.mark.parametrize("case", HARD, ids=[case.name for case in HARD])
def test_hard_rows_solve_and_the_relaxation_still_answers(case):
    # A hard row enters the elastic objective and the gap with rho = inf
    # and violation 0; the nominal solve must treat that term as 0.
    problem = case.build()
    result = solver(PDAL, target_kappa=KAPPA, ruiz=case.ruiz)(*problem.data)
    assert bool(result.solution.solved)
    assert_kkt(problem, result.solution, TOL, report_tol=REPORT_TOL[PDAL])

    # The relaxation smooths a hard row as a plain inequality: no violation,
    # violation_dual inf (as in the nominal record), and z s = kappa with
    # s = h - G x > 0. A finite row keeps both pairs, w t = kappa and
    # z s = kappa with w + z = rho. The products are off by at most their
    # multiplier times the relaxation's residual (eps_abs here).
    relaxed = result.relaxed
    assert bool(relaxed.solved)
    report = kkt_report(problem, relaxed)
    assert report.stationarity < TOL and report.equality < TOL
    t, s, w, z = relaxed_pairs(problem, relaxed)
    rho = np.asarray(problem.rho)
    hard, soft = np.isinf(rho), ~np.isinf(rho)
    assert np.all(t[hard] == 0.0) and np.all(w[hard] == np.inf)
    assert s.min() > 0.0 and z.min() > 0.0
    allowance = 1e-6 * KAPPA + 2 * EPS_ABS * np.maximum(z, np.where(soft, w, 0.0))
    assert np.all(np.abs(z * s - KAPPA) <= allowance)
    assert np.all(t[soft] > 0.0) and np.all(w[soft] > 0.0)
    assert np.all(np.abs(w[soft] * t[soft] - KAPPA) <= allowance[soft])
    assert np.all(np.abs(w[soft] + z[soft] - rho[soft]) <= 2 * EPS_ABS)
