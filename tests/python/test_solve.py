"""Nominal solves of every method through JAX, checked by an independent KKT test.

Each method solves its table of problems (methods.CASES) from a cold start
and again from its own solution; both points must satisfy the KKT
conditions, recomputed in NumPy from the caller's data.
"""

from __future__ import annotations

import numpy as np
import pytest
from kkt import assert_kkt
from methods import (
    CASES,
    DAS,
    IPM,
    LARGE,
    NAMES,
    PDAL,
    REPORT_TOL,
    TOL,
    solve_case,
    solver,
    warm_case,
)
import cordavex
from problems import Problem, make_problem, with_inconsistent_equalities

ROWS = [
    pytest.param(method, case, id=f"{NAMES[method]}-{case.name}")
    for method, cases in CASES.items()
    for case in cases
]

# Kinds whose planted optimum is the only one, multipliers included.
UNIQUE = ("feasible", "elastic", "lp")


def objective(problem: Problem, x: np.ndarray) -> float:
    """The elastic objective; a hard row that holds adds nothing."""
    x = np.asarray(x)
    S = 0.5 * (problem.Q + problem.Q.T)
    v = np.maximum(0.0, problem.G @ x - problem.h)
    soft = np.isfinite(problem.rho)
    return 0.5 * x @ S @ x + problem.q @ x + problem.rho[soft] @ v[soft]


@pytest.mark.parametrize("method, case", ROWS)
def test_solution_satisfies_kkt(method, case):
    problem = case.build()
    result = solve_case(method, case)
    solution = result.solution
    assert bool(solution.solved), (
        f"not solved after {int(solution.iterations)} iterations"
    )
    assert_kkt(problem, solution, TOL, report_tol=REPORT_TOL[method])
    # Nothing was relaxed (target_kappa = 0): the second record is a copy.
    for a, b in zip(result.solution, result.relaxed):
        np.testing.assert_array_equal(a, b, strict=True)
    violation = np.maximum(0.0, problem.G @ np.asarray(solution.x) - problem.h)
    assert violation[problem.rho >= LARGE].max(initial=0.0) <= TOL
    if case.kind in UNIQUE:
        for name in ("x", "y", "z"):
            np.testing.assert_allclose(
                getattr(solution, name),
                getattr(problem, name),
                rtol=0,
                atol=1e-6,
                err_msg=name,
            )
        planted_violation = np.maximum(0.0, problem.G @ problem.x - problem.h)
        np.testing.assert_allclose(
            solution.violation, planted_violation, rtol=0, atol=1e-6
        )


@pytest.mark.parametrize("method, case", ROWS)
def test_warm_start_from_the_solution(method, case):
    problem = case.build()
    cold = solve_case(method, case).solution
    warm = warm_case(method, case)
    assert bool(warm.solved)
    assert_kkt(problem, warm, TOL, report_tol=REPORT_TOL[method])
    assert int(warm.iterations) <= int(cold.iterations)
    # The optimal value is unique; its error scales with the value's size.
    optimum = objective(problem, cold.x)
    assert abs(objective(problem, warm.x) - optimum) <= TOL * max(1.0, abs(optimum))
    # x is unique except on the degenerate kind. das factors a regularised
    # matrix when Q is singular, so on an LP its two x agree only to about
    # the KKT tolerance; the objective above is what it must reach there.
    if case.kind != "degenerate" and not (method == DAS and case.kind == "lp"):
        np.testing.assert_allclose(warm.x, cold.x, rtol=0, atol=1e-8)


@pytest.mark.parametrize(
    "method, kappa", [(DAS, 0.0), (PDAL, 1e-3), (IPM, 1e-3)], ids=list(NAMES.values())
)
def test_only_the_symmetric_part_of_q_counts(method, kappa):
    # pdal and ipm also relax, so both records of the result are compared.
    problem = make_problem(30, 15, 3, 25, "elastic", asymmetric=True)
    symmetric = problem._replace(Q=0.5 * (problem.Q + problem.Q.T))
    solve = solver(method, target_kappa=kappa)
    for a, b in zip(solve(*problem.data), solve(*symmetric.data)):
        for u, v in zip(a, b):
            np.testing.assert_array_equal(u, v)


def hard_contradiction() -> Problem:
    """Elastic rows made hard: a row and its opposite with no room between."""
    problem = make_problem(31, 10, 2, 12, "elastic")
    return problem._replace(rho=np.full(12, np.inf))


def hard_zero_row() -> Problem:
    """A hard row 0'x <= -1, which no x satisfies."""
    problem = make_problem(32, 6, 1, 4, "feasible", hard=1.0)
    G, h = problem.G.copy(), problem.h.copy()
    G[2], h[2] = 0.0, -1.0
    return problem._replace(G=G, h=h)


def inconsistent_equalities() -> Problem:
    return with_inconsistent_equalities(make_problem(70, 10, 3, 8, "feasible"))


# (method, problem, least iterations): a solver finds that hard rows cannot
# all hold only by iterating.
INFEASIBLE = [
    (method, make, iterations)
    for make, methods, iterations in [
        (hard_contradiction, (DAS, PDAL), 1),
        (hard_zero_row, (DAS, PDAL), 1),
        (inconsistent_equalities, (DAS, PDAL, IPM), 0),
    ]
    for method in methods
]


@pytest.mark.parametrize(
    "method, make, iterations",
    INFEASIBLE,
    ids=[f"{NAMES[m]}-{make.__name__}" for m, make, _ in INFEASIBLE],
)
def test_infeasible_problem_ends_unsolved(method, make, iterations):
    solution = solver(method)(*make().data).solution
    assert not bool(solution.solved)
    assert int(solution.iterations) >= iterations


@pytest.mark.parametrize("method", [DAS, PDAL, IPM], ids=lambda m: NAMES[m])
def test_solved_means_within_eps_abs_in_the_callers_units(method):
    # The cost in units of 1e10 (multipliers and weights with it): the terms
    # of the duality gap reach 1e11, whose rounding alone is near 1e-5. At
    # eps_abs = 1e-9 no point can be vouched for; the record says so and
    # still holds the solution. At 1e-3 the solve is claimed, and the claim
    # holds when the figures are formed here.
    unit = 1e10
    base = make_problem(5, 20, 5, 40, "feasible", hard=0.3)
    problem = base._replace(Q=base.Q * unit, q=base.q * unit, rho=base.rho * unit)
    reference = cordavex.solve(*base.data, method=method, eps_abs=1e-9).solution
    assert bool(reference.solved)
    for eps_abs, claimed in ((1e-9, False), (1e-3, True)):
        solution = cordavex.solve(*problem.data, method=method, eps_abs=eps_abs).solution
        assert bool(solution.solved) == claimed, eps_abs
        np.testing.assert_allclose(solution.x, reference.x, rtol=0, atol=1e-6)
        if not claimed:
            continue
        x, y, z = (np.asarray(v) for v in (solution.x, solution.y, solution.z))
        S = 0.5 * (problem.Q + problem.Q.T)
        soft = np.isfinite(problem.rho)
        penalty = problem.rho[soft] @ np.maximum(0.0, problem.G @ x - problem.h)[soft]
        gap = x @ S @ x + problem.q @ x + problem.b @ y + problem.h @ z + penalty
        report = assert_kkt(problem, solution, eps_abs, report_tol=eps_abs)
        assert abs(gap) <= eps_abs, (gap, report)


def test_a_re_solve_that_meets_eps_abs_but_not_its_own_test_is_solved():
    # Cost entries of a few 1e5 put the rounding floor of the dual residual
    # near 2e-10, between eps_abs = 1e-9 and the tenfold tighter tolerance of
    # the re-solves that follow a record failing the check. pdal's re-solve
    # cannot meet its own test there and ends at its iteration limit, with a
    # point that meets eps_abs: the record is solved, and holds when its
    # figures are formed here.
    rng = np.random.default_rng(9)
    n, p = 9, 40
    Q = np.diag(rng.uniform(1e6, 5e6, n)) * 0.1
    q = rng.uniform(-3e6, 3e6, n) * 0.1
    G = rng.integers(-2000, 2000, (p, n)).astype(float)
    h = G @ rng.uniform(-1.0, 1.0, n) + rng.uniform(0.0, 1.0, p)
    problem = Problem(Q, q, np.zeros((0, n)), np.zeros(0), G, h, np.full(p, np.inf))
    eps_abs = 1e-9
    solution = cordavex.solve(*problem.data, method=PDAL, eps_abs=eps_abs).solution
    assert bool(solution.solved)
    x, z = np.asarray(solution.x), np.asarray(solution.z)
    gap = x @ Q @ x + q @ x + h @ z
    # The library holds the gap as it sums it to eps_abs; another order of
    # summation (NumPy's here) may differ by a few rounding units of the
    # terms' magnitudes, which reach 1e6 here.
    rounding = np.finfo(float).eps * (np.abs(x) @ np.abs(Q @ x) + np.abs(q) @ np.abs(x) + np.abs(h) @ z)
    report = assert_kkt(problem, solution, eps_abs, report_tol=eps_abs)
    assert abs(gap) <= eps_abs + 4 * rounding, (gap, rounding, report)


@pytest.mark.parametrize("seed", [23, 30])
def test_das_takes_rows_tight_through_the_equality_rows_for_no_contradiction(seed):
    # Rows of G that combine the equality rows (h the same combination of b)
    # hold at every feasible point and are violated by rounding alone. At a
    # tight eps_abs das priced such a row, found it dependent on its working
    # rows and took the null step for a proof of infeasibility whose gain was
    # rounding; the check refused the proof and the solve ended a numerical
    # error. It is a feasible problem, solved.
    rng = np.random.default_rng(seed)
    n, m = 8, 4
    M = rng.standard_normal((n, n))
    Q = M @ M.T / n + 0.1 * np.eye(n)
    q = 10 * rng.standard_normal(n)
    A = rng.standard_normal((m, n)) * 100
    x0 = rng.standard_normal(n)
    b = A @ x0
    C = rng.standard_normal((3, m))
    G_random = rng.standard_normal((6, n))
    G = np.vstack([C @ A, G_random])
    h = np.concatenate([C @ b, G_random @ x0 + 0.1])
    problem = Problem(Q, q, A, b, G, h, np.full(9, np.inf))
    eps_abs = 1e-11
    solution = cordavex.solve(*problem.data, method=DAS, eps_abs=eps_abs).solution
    assert bool(solution.solved)
    assert_kkt(problem, solution, 10 * eps_abs, report_tol=10 * eps_abs)
