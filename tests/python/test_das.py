"""What only the dual active-set method (method 0) promises.

test_solve.py checks das's solutions of its table (methods.CASES) like every
other method's; here the same solves are held to das's own exactness: it
ends on a working set of rows held at their bounds, so it reports violations
and the multipliers of violated rows exactly, and a warm start from the
optimal working set has nothing left to change.
"""

from __future__ import annotations

import numpy as np
import pytest
from methods import CASES, DAS, solve_case, solver, warm_case
from problems import VIOLATED, make_problem

# Kinds with a positive definite Q: the factorisation needs no regularisation.
POSITIVE_DEFINITE = ("feasible", "elastic", "random")


def rows(kinds):
    return [pytest.param(c, id=c.name) for c in CASES[DAS] if c.kind in kinds]


@pytest.mark.parametrize(
    "case", rows(("feasible", "random", "elastic", "lp", "degenerate"))
)
def test_violation_is_the_residual(case):
    # das reports max(0, Gx - h) exactly, also on rows of weight 0, where the
    # KKT check accepts any larger violation.
    problem = case.build()
    for solution in (solve_case(DAS, case).solution, warm_case(DAS, case)):
        residual = np.maximum(0.0, problem.G @ np.asarray(solution.x) - problem.h)
        np.testing.assert_allclose(solution.violation, residual, rtol=0, atol=1e-10)


@pytest.mark.parametrize("case", rows(("elastic", "degenerate")))
def test_violated_rows_pay_their_weight(case):
    problem = case.build()
    solution = solve_case(DAS, case).solution
    violation = np.asarray(solution.violation)
    violated = violation > 1e-6
    assert np.all(violated[problem.roles == VIOLATED])
    # A row held at its bound reports its weight exactly, and nothing is left
    # for the multiplier of its violation.
    np.testing.assert_array_equal(
        np.asarray(solution.z)[violated], problem.rho[violated]
    )
    np.testing.assert_array_equal(np.asarray(solution.violation_dual)[violated], 0.0)


@pytest.mark.parametrize("case", rows(POSITIVE_DEFINITE))
def test_warm_start_from_the_solution_changes_nothing(case):
    # The working set is already the optimal one: nothing enters or leaves.
    assert int(warm_case(DAS, case).iterations) <= 2


def test_unconstrained_problem_takes_one_iteration():
    problem = make_problem(3, 6, 0, 0, "random")
    result = solver(DAS)(*problem.data)
    assert bool(result.solution.solved) and bool(result.relaxed.solved)
    assert int(result.solution.iterations) == 1
