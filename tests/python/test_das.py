"""The dual active-set method (method 0) through JAX, checked by an independent KKT test."""

from __future__ import annotations

import functools

import cordavex
import jax
import numpy as np
import pytest
from kkt import assert_kkt
from problems import VIOLATED, Problem, make_problem

TOL = 1e-7  # KKT tolerance in the caller's units, for eps_abs = 1e-9


def case(seed, n, m, p, kind, hard=0.0, asymmetric=False):
    name = f"{kind}-n{n}-m{m}-p{p}-hard{hard}-seed{seed}" + (
        "-asym" if asymmetric else ""
    )
    return pytest.param((seed, n, m, p, kind, hard, asymmetric), id=name)


CASES = [
    case(10, 5, 1, 8, "feasible"),
    case(11, 20, 5, 40, "feasible", hard=0.5),
    case(12, 60, 15, 120, "feasible", hard=1.0),
    case(13, 40, 0, 80, "feasible", hard=0.3),
    case(14, 25, 5, 40, "feasible", hard=0.3, asymmetric=True),
    case(15, 30, 7, 60, "random", hard=0.5),
    case(16, 60, 0, 30, "random", hard=1.0),
    case(17, 10, 2, 12, "elastic"),
    case(18, 40, 10, 80, "elastic", hard=0.3),
    case(19, 60, 15, 120, "elastic", hard=1.0),
    case(20, 12, 3, 20, "lp"),
    case(21, 30, 5, 50, "lp", hard=0.5),
    case(22, 20, 4, 30, "degenerate"),
    case(23, 50, 10, 60, "degenerate", hard=0.5),
]

# Kinds whose planted optimum is the only one, multipliers included.
UNIQUE = ("feasible", "elastic", "lp")
# Kinds with a positive definite Q: the factorisation needs no regularisation.
POSITIVE_DEFINITE = ("feasible", "elastic", "random")


def build(params) -> tuple[Problem, str]:
    seed, n, m, p, kind, hard, asymmetric = params
    return make_problem(seed, n, m, p, kind, hard=hard, asymmetric=asymmetric), kind


SOLVE = jax.jit(cordavex.solve)
SOLVE_WARM = jax.jit(cordavex.solve_warm)


def assert_violation_is_the_residual(problem: Problem, solution) -> None:
    """das reports max(0, Gx - h) exactly, also on rows of weight 0, where
    the KKT check accepts any larger violation."""
    residual = np.maximum(0.0, problem.G @ np.asarray(solution.x) - problem.h)
    np.testing.assert_allclose(solution.violation, residual, rtol=0, atol=1e-10)


def objective(problem: Problem, x: np.ndarray) -> float:
    """The elastic objective; a hard row that holds adds nothing."""
    S = 0.5 * (problem.Q + problem.Q.T)
    v = np.maximum(0.0, problem.G @ x - problem.h)
    soft = np.isfinite(problem.rho)
    return 0.5 * x @ S @ x + problem.q @ x + problem.rho[soft] @ v[soft]


@pytest.mark.parametrize("params", CASES)
def test_solution_satisfies_kkt(params):
    problem, _ = build(params)
    result = SOLVE(*problem.data)
    solution = result.solution
    assert bool(solution.solved), (
        f"not solved after {int(solution.iterations)} iterations"
    )
    assert_kkt(problem, solution, TOL)
    assert_violation_is_the_residual(problem, solution)
    for a, b in zip(result.solution, result.relaxed):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("params", [c for c in CASES if c.values[0][4] in UNIQUE])
def test_solution_is_the_planted_optimum(params):
    problem, _ = build(params)
    solution = SOLVE(*problem.data).solution
    np.testing.assert_allclose(solution.x, problem.x, rtol=0, atol=1e-6)
    np.testing.assert_allclose(solution.y, problem.y, rtol=0, atol=1e-6)
    np.testing.assert_allclose(solution.z, problem.z, rtol=0, atol=1e-6)
    planted_violation = np.maximum(0.0, problem.G @ problem.x - problem.h)
    np.testing.assert_allclose(solution.violation, planted_violation, rtol=0, atol=1e-6)


@pytest.mark.parametrize(
    "params", [c for c in CASES if c.values[0][4] in ("elastic", "degenerate")]
)
def test_violated_rows_pay_their_weight(params):
    problem, _ = build(params)
    solution = SOLVE(*problem.data).solution
    violation = np.asarray(solution.violation)
    violated = violation > 1e-6
    assert np.all(violated[problem.roles == VIOLATED])
    # A row held at its bound reports its weight exactly, and nothing is left
    # for the multiplier of its violation.
    np.testing.assert_array_equal(
        np.asarray(solution.z)[violated], problem.rho[violated]
    )
    np.testing.assert_array_equal(np.asarray(solution.violation_dual)[violated], 0.0)


@pytest.mark.parametrize("params", CASES)
def test_warm_start_from_the_solution(params):
    problem, kind = build(params)
    cold = SOLVE(*problem.data).solution
    warm = SOLVE_WARM(*problem.data, cold.x, cold.y, cold.z)
    assert bool(warm.solved)
    assert_kkt(problem, warm, TOL)
    assert_violation_is_the_residual(problem, warm)
    if kind in POSITIVE_DEFINITE:
        # The working set is already the optimal one: nothing enters or leaves.
        assert int(warm.iterations) <= 2
        np.testing.assert_allclose(warm.x, cold.x, rtol=0, atol=1e-8)
    else:
        assert int(warm.iterations) <= int(cold.iterations)
        assert abs(objective(problem, warm.x) - objective(problem, cold.x)) <= TOL


@pytest.mark.parametrize("params", [c for c in CASES if c.values[0][4] in UNIQUE][::2])
def test_solution_without_equilibration(params):
    problem, _ = build(params)
    solution = jax.jit(functools.partial(cordavex.solve, ruiz=0))(
        *problem.data
    ).solution
    assert bool(solution.solved)
    assert_kkt(problem, solution, TOL)


def test_only_the_symmetric_part_of_q_counts():
    problem = make_problem(30, 15, 3, 25, "elastic", asymmetric=True)
    symmetric = problem._replace(Q=0.5 * (problem.Q + problem.Q.T))
    for a, b in zip(SOLVE(*problem.data), SOLVE(*symmetric.data)):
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


@pytest.mark.parametrize("make", [hard_contradiction, hard_zero_row])
def test_infeasible_hard_rows_end_unsolved(make):
    problem = make()
    solution = SOLVE(*problem.data).solution
    assert not bool(solution.solved)
    assert int(solution.iterations) >= 1
