"""What only the augmented-Lagrangian method (method 1) does: relax with hard rows.

pdal is the one method that both takes hard rows (rho = inf) and relaxes;
its solutions and relaxation are otherwise checked in test_solve.py and
test_relaxation.py.
"""

from __future__ import annotations

import numpy as np
import pytest
from kkt import assert_kkt
from methods import CASES, PDAL, REPORT_TOL, TOL, solver

HARD = [case for case in CASES[PDAL] if np.isinf(case.build().rho).any()]


@pytest.mark.parametrize("case", HARD, ids=[case.name for case in HARD])
def test_hard_rows_solve_and_the_relaxation_still_answers(case):
    # A hard row enters the elastic objective and the gap with rho = inf
    # and violation 0; the nominal solve must treat that term as 0.
    problem = case.build()
    result = solver(PDAL, target_kappa=1e-3, ruiz=case.ruiz)(*problem.data)
    assert bool(result.solution.solved)
    assert_kkt(problem, result.solution, TOL, report_tol=REPORT_TOL[PDAL])
    # Hard rows are not smoothed, so the relaxed record promises nothing
    # beyond being complete.
    assert result.relaxed.solved.dtype == bool and result.relaxed.solved.shape == ()
    assert result.relaxed.x.shape == result.solution.x.shape
