"""cordavex.solve_qp: the problem as users write it.

Every solution is checked against the optimality conditions of the user's
problem (two-sided rows, bounds, signed multipliers), recomputed here in
NumPy; the library's own figures (residuals, gap, objective) are compared
with the same recomputation.
"""

from __future__ import annotations

from typing import NamedTuple, Optional

import cordavex
import jax
import jax.numpy as jnp
import numpy as np
import pytest
from cordavex import Status
from kkt import times, user_kkt_report, user_problem
from problems import make_problem

EPS = 1e-9
TOL = 1e-6  # optimality conditions, on data of order 1


class UserQP(NamedTuple):
    Q: np.ndarray
    q: np.ndarray
    A: Optional[np.ndarray] = None
    b: Optional[np.ndarray] = None
    G: Optional[np.ndarray] = None
    h: Optional[np.ndarray] = None
    h_lower: Optional[np.ndarray] = None
    lb: object = None
    ub: object = None
    rho: object = None

    def arguments(self):
        return (self.Q, self.q, self.A, self.b, self.G, self.h)

    def keywords(self):
        return {"h_lower": self.h_lower, "lb": self.lb, "ub": self.ub, "rho": self.rho}


def _base(seed: int, n: int = 6):
    rng = np.random.default_rng(seed)
    M = rng.standard_normal((n, n))
    return rng, M @ M.T + 0.1 * np.eye(n), rng.standard_normal(n)


def _build(seed: int, blocks: str) -> UserQP:
    """A random problem with the blocks named in ``blocks``: "A" equality
    rows, "G" hard rows, "2" two-sided rows with some infinite sides, "e"
    elastic rows (a vector of weights, one row pushed out of reach), "s" a
    scalar weight, "b" bounds (scalar), "B" bounds with infinite entries."""
    rng, Q, q = _base(seed)
    n = q.shape[0]
    qp = UserQP(Q, 3.0 * q)
    if "A" in blocks:
        A = rng.standard_normal((2, n))
        qp = qp._replace(A=A, b=A @ rng.uniform(-0.2, 0.2, n))
    if set(blocks) & set("G2es"):
        G = rng.standard_normal((5, n))
        h = np.full(5, 0.5)
        qp = qp._replace(G=G, h=h)
        if "2" in blocks:
            h_lower = np.full(5, -0.5)
            h_lower[1] = -np.inf
            h = h.copy()
            h[2] = np.inf
            qp = qp._replace(h=h, h_lower=h_lower)
        if "e" in blocks:
            # The equality rows hold x near 0; this row asks G_0 x >= 3.
            h_lower = np.full(5, -np.inf) if qp.h_lower is None else qp.h_lower.copy()
            h_lower[0] = 3.0
            h = qp.h.copy()
            h[0] = np.inf
            qp = qp._replace(h=h, h_lower=h_lower, rho=np.array([0.5, 1.0, 2.0, np.inf, 3.0]))
        if "s" in blocks:
            qp = qp._replace(rho=2.0)
    if "b" in blocks:
        qp = qp._replace(lb=-0.3, ub=0.4)
    if "B" in blocks:
        lb = np.full(n, -0.3)
        lb[0] = -np.inf
        ub = np.full(n, 0.4)
        ub[1] = np.inf
        qp = qp._replace(lb=lb, ub=ub)
    return qp


def _assert_optimal(qp: UserQP, r, tol: float = TOL) -> None:
    assert int(r.status) == Status.SOLVED, r
    failed = {k: v for k, v in user_kkt_report(qp, r).items() if not v <= tol}
    assert not failed, failed
    # The library's figures against the same recomputation.
    S, q, A, b, G, h, h_lower, lb, ub, rho = user_problem(qp)
    x, y, z, zb, v = (np.asarray(a) for a in (r.x, r.y, r.z, r.z_bounds, r.violation))
    penalty = np.sum(times(np.where(np.isinf(rho), 0.0, rho), v))
    objective = 0.5 * x @ S @ x + q @ x + penalty
    with np.errstate(invalid="ignore"):
        rows = np.sum(times(np.maximum(z, 0.0), h) - times(np.maximum(-z, 0.0), h_lower))
        bounds = np.sum(times(np.maximum(zb, 0.0), ub) - times(np.maximum(-zb, 0.0), lb))
    gap = abs(x @ S @ x + q @ x + b @ y + rows + bounds + penalty)
    np.testing.assert_allclose(float(r.objective), objective, rtol=1e-10, atol=1e-12)
    # The library sees both sides' multipliers where z holds their
    # difference, so the two gaps agree only to the size of the gap.
    np.testing.assert_allclose(float(r.gap), gap, rtol=1e-6, atol=1e-9)
    assert float(r.primal_residual) <= tol and float(r.dual_residual) <= tol


BLOCKS = {
    "no constraints": "",
    "equality rows": "A",
    "hard rows": "G",
    "two-sided rows": "G2",
    "elastic rows": "AGe",
    "two-sided elastic": "AG2e",
    "scalar weight": "Gs",
    "scalar bounds": "b",
    "bounds with infinite entries": "B",
    "everything": "AG2eB",
}
METHODS = ("das", "pdal", "ipm", "auto")


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("blocks", BLOCKS.values(), ids=BLOCKS.keys())
def test_solution_is_optimal_for_the_users_problem(blocks, method):
    qp = _build(sum(map(ord, blocks)), blocks)
    r = cordavex.solve_qp(*qp.arguments(), **qp.keywords(), method=method, eps_abs=EPS)
    _assert_optimal(qp, r)


def test_infinite_sides_traced_under_jit_give_the_concrete_solution():
    # Traced sides keep a row for every side (made empty where infinite);
    # concrete ones leave those rows out. Both solve the same problem.
    qp = _build(3, "AG2eB")

    @jax.jit
    def traced(h, h_lower, lb, ub):
        kw = dict(qp.keywords(), h_lower=h_lower, lb=lb, ub=ub)
        return cordavex.solve_qp(qp.Q, qp.q, qp.A, qp.b, qp.G, h, **kw, method="ipm")

    r = traced(qp.h, qp.h_lower, qp.lb, qp.ub)
    _assert_optimal(qp, r)
    concrete = cordavex.solve_qp(*qp.arguments(), **qp.keywords(), method="ipm")
    np.testing.assert_allclose(r.x, concrete.x, atol=1e-7)
    np.testing.assert_allclose(r.z, concrete.z, atol=1e-6)


@pytest.mark.parametrize("method", ("das", "pdal", "ipm"))
def test_warm_start_from_a_previous_solution(method):
    qp = _build(5, "AG2B")
    cold = cordavex.solve_qp(*qp.arguments(), **qp.keywords(), method=method)
    moved = qp._replace(q=qp.q * 1.01)
    for init in (cold, (cold.x, cold.y, cold.z, cold.z_bounds)):
        warm = cordavex.solve_qp(*moved.arguments(), **moved.keywords(), method=method, init=init)
        _assert_optimal(moved, warm)
        again = cordavex.solve_qp(*moved.arguments(), **moved.keywords(), method=method)
        assert int(warm.iterations) <= int(again.iterations)


@pytest.mark.parametrize("method", ("pdal", "ipm"))
def test_relaxed_solution_when_asked_for(method):
    qp = _build(6, "AGe")
    r = cordavex.solve_qp(*qp.arguments(), **qp.keywords(), method=method, target_kappa=1e-3)
    _assert_optimal(qp, r)
    assert r.relaxed is not None and int(r.relaxed.status) == Status.SOLVED
    # The relaxed point is near the solution, not on it.
    distance = np.abs(np.asarray(r.relaxed.x) - np.asarray(r.x)).max()
    assert 0.0 < distance < 0.1
    assert cordavex.solve_qp(*qp.arguments(), **qp.keywords(), method=method).relaxed is None


@pytest.mark.parametrize("method", ("auto", "das", "pdal", "ipm"))
def test_without_inequality_rows_the_relaxed_solution_is_the_solution(method):
    # A relaxed loss written for problems with rows runs on one without them.
    qp = _build(6, "A")
    r = cordavex.solve_qp(*qp.arguments(), **qp.keywords(), method=method, target_kappa=1e-3)
    _assert_optimal(qp, r)
    assert r.relaxed is not None
    for name in ("x", "y", "z", "z_bounds", "status"):
        np.testing.assert_array_equal(getattr(r.relaxed, name), getattr(r, name), err_msg=name)

    # And its gradient is the solution's, as central differences measure it.
    def loss(q, relaxed=True):
        s = cordavex.solve_qp(qp.Q, q, A=qp.A, b=qp.b, method=method, target_kappa=1e-3)
        return jnp.sum((s.relaxed if relaxed else s).x * jnp.arange(qp.q.shape[0]))

    direction = np.random.default_rng(0).standard_normal(qp.q.shape[0])
    step = 1e-4
    measured = (loss(qp.q + step * direction) - loss(qp.q - step * direction)) / (2 * step)
    gradient = jax.grad(loss)(qp.q)
    np.testing.assert_allclose(gradient @ direction, measured, rtol=1e-6)
    np.testing.assert_array_equal(gradient, jax.grad(loss)(qp.q, False))


def _statuses():
    one = np.eye(1)
    infeasible = UserQP(one, np.zeros(1), G=np.array([[1.0], [-1.0]]), h=np.array([-1.0, -1.0]))
    qp = _build(7, "AG")
    nan_data = qp._replace(q=np.full_like(qp.q, np.nan))
    # min -x1 - x2 over x1 - x2 <= 1, x >= 0: x1 = x2 -> inf descends.
    unbounded = UserQP(
        np.zeros((2, 2)), -np.ones(2), G=np.array([[1.0, -1.0]]), h=np.ones(1), lb=0.0
    )
    # Hard rows whose own interval is empty: the certificate needs both of
    # the row's sides.
    empty_row = UserQP(one, np.zeros(1), G=one, h=np.zeros(1), h_lower=np.ones(1))
    empty_box = UserQP(one, np.zeros(1), lb=1.0, ub=0.0)
    cases = {
        "solved": (qp, "das", {}, Status.SOLVED),
        "iteration limit": (qp, "ipm", {"max_iter": 2}, Status.MAX_ITERATIONS),
        "NaN in the data": (nan_data, "pdal", {}, Status.NUMERICAL_ERROR),
    }
    # At a loose eps_abs the multipliers of this feasible problem once passed
    # for a Farkas certificate; certificates are held to 1e-8 at most, and
    # the infeasible and unbounded problems are still found.
    planted = make_problem(5, 20, 5, 40, "feasible", hard=0.3)
    feasible = UserQP(*planted.data[:6], rho=planted.rho)
    loose = {"eps_abs": 0.1}
    for method in ("das", "pdal", "ipm"):
        cases[f"infeasible hard rows, {method}"] = (infeasible, method, {}, Status.PRIMAL_INFEASIBLE)
        cases[f"empty interval of a row, {method}"] = (empty_row, method, {}, Status.PRIMAL_INFEASIBLE)
        cases[f"empty interval of a bound, {method}"] = (empty_box, method, {}, Status.PRIMAL_INFEASIBLE)
        cases[f"unbounded LP, {method}"] = (unbounded, method, {}, Status.DUAL_INFEASIBLE)
        cases[f"feasible, eps_abs 0.1, {method}"] = (feasible, method, loose, Status.SOLVED)
        cases[f"infeasible hard rows, eps_abs 0.1, {method}"] = (
            infeasible,
            method,
            loose,
            Status.PRIMAL_INFEASIBLE,
        )
        cases[f"unbounded LP, eps_abs 0.1, {method}"] = (
            unbounded,
            method,
            loose,
            Status.DUAL_INFEASIBLE,
        )
    return cases


STATUSES = _statuses()


@pytest.mark.parametrize("case", STATUSES.values(), ids=STATUSES.keys())
def test_each_status_from_a_problem_built_to_produce_it(case):
    qp, method, options, status = case
    r = cordavex.solve_qp(*qp.arguments(), **qp.keywords(), method=method, **options)
    assert int(r.status) == status
    assert status.name in repr(r)
    S, q, A, b, G, h, h_lower, lb, ub, rho = user_problem(qp)
    if status == Status.PRIMAL_INFEASIBLE:
        # A Farkas certificate in the multipliers of the rows' sides: their
        # combination cancels and its right-hand side is negative.
        y, z, zb, z_lower, zb_lower = (
            np.asarray(a) for a in (r.y, r.z, r.z_bounds, r.z_lower, r.z_bounds_lower)
        )
        sides = (z + z_lower, z_lower, zb + zb_lower, zb_lower)
        assert all(np.all(side >= -1e-12) for side in sides)
        assert np.abs(A.T @ y + G.T @ z + zb).max() <= 1e-8
        with np.errstate(invalid="ignore"):
            rhs = b @ y + sum(
                sign * np.sum(times(side, value))
                for sign, side, value in zip((1, -1, 1, -1), sides, (h, h_lower, ub, lb))
            )
        assert rhs < 0.0
    if status == Status.DUAL_INFEASIBLE:
        # A direction of descent in x that keeps every row and bound.
        d = np.asarray(r.x)
        assert np.abs(S @ d).max() <= 1e-8 and q @ d < 0.0
        assert np.all(G @ d <= 1e-8) and np.all(d[np.isfinite(lb)] >= -1e-8)


def test_under_vmap_and_grad():
    qp = _build(8, "G2B")
    qs = qp.q + 0.1 * np.random.default_rng(0).standard_normal((4, qp.q.shape[0]))
    solve = lambda q: cordavex.solve_qp(qp.Q, q, qp.A, qp.b, qp.G, qp.h, **qp.keywords())
    batch = jax.jit(jax.vmap(solve))(qs)
    assert batch.status.shape == (4,)
    for i in range(4):
        _assert_optimal(qp._replace(q=qs[i]), jax.tree.map(lambda a: a[i], batch))
    assert repr(batch).count("SOLVED") == 4

    def loss(q):
        r = cordavex.solve_qp(qp.Q, q, qp.A, qp.b, qp.G, qp.h, **qp.keywords(), method="ipm",
                              target_kappa=1e-3, eps_abs=1e-12)
        return jnp.sum(r.relaxed.x ** 2) + jnp.sum(r.relaxed.z)

    g = jax.grad(loss)(jnp.asarray(qp.q))
    d = np.random.default_rng(1).standard_normal(qp.q.shape[0])
    step = 1e-5
    difference = (loss(qp.q + step * d) - loss(qp.q - step * d)) / (2 * step)
    np.testing.assert_allclose(g @ d, difference, rtol=1e-5)


@pytest.mark.parametrize("method, record", [("das", "nominal"), ("pdal", "nominal"),
                                            ("ipm", "nominal"), ("ipm", "relaxed")])
def test_the_objective_has_the_derivative_of_the_optimal_value(method, record):
    # Every block, an elastic row pushed out of reach and a row whose upper
    # side is infinite; all of it traced, so the infinite sides keep rows.
    qp = _build(11, "AG2eB")
    data = {key: np.asarray(value, dtype=np.float64) for key, value in qp._asdict().items()}
    kappa = 1e-3 if record == "relaxed" else 0.0

    def objective(data):
        r = cordavex.solve_qp(**data, method=method, target_kappa=kappa, eps_abs=1e-13,
                              eps_rel=0.0)
        return (r.relaxed if kappa else r).objective

    rng = np.random.default_rng(2)
    # A hard row's weight and an infinite side are not numbers to move.
    direction = {key: np.where(np.isfinite(value), rng.standard_normal(value.shape), 0.0)
                 for key, value in data.items()}
    gradient = jax.grad(objective)(data)
    predicted = sum(float(np.sum(np.asarray(gradient[k]) * direction[k])) for k in data)
    step = 1e-5
    moved = [{k: data[k] + sign * step * direction[k] for k in data} for sign in (1, -1)]
    measured = (float(objective(moved[0])) - float(objective(moved[1]))) / (2 * step)
    np.testing.assert_allclose(predicted, measured, rtol=1e-5)
    # The figures of accuracy have no derivative.
    gap = jax.grad(lambda data: cordavex.solve_qp(**data, method=method).gap)(data)
    assert all(not np.any(np.asarray(g)) for g in gap.values())


Q2, q2 = np.eye(2), np.ones(2)
ERRORS = {
    "b without A": (
        dict(b=np.ones(1)), ValueError, "b was given without A: pass both or neither"),
    "b of the wrong length": (
        dict(A=np.ones((2, 2)), b=np.ones(1)),
        ValueError,
        "b has shape (1,) but A has 2 rows: b must have shape (2,)",
    ),
    "Q and q disagree": (
        dict(Q=np.eye(3)), ValueError, "Q has shape (3, 3) but q has shape (2,): Q must have shape (2, 2)"),
    "G with the wrong width": (
        dict(G=np.ones((1, 3)), h=np.ones(1)),
        ValueError,
        "G must have shape (rows, n) with n = 2 from q; got (1, 3)",
    ),
    "bounds of the wrong length": (
        dict(lb=np.zeros(3)), ValueError, "lb must be a scalar or have shape (2,) (one per variable); got (3,)"),
    "unknown method": (
        dict(method="newton"), ValueError,
        "method must be 'auto', 'das', 'pdal' or 'ipm' (or 0, 1, 2); got 'newton'"),
    "method number out of range": (
        dict(method=3), ValueError,
        "method must be 'auto', 'das', 'pdal' or 'ipm' (or 0, 1, 2); got 3"),
    "das relaxation": (
        dict(G=np.ones((1, 2)), h=np.ones(1), method="das", target_kappa=1e-3),
        ValueError,
        "method='das' has no kappa relaxation (not differentiable); use method='pdal' or 'ipm'",
    ),
    "negative weight": (
        dict(G=np.ones((2, 2)), h=np.ones(2), rho=np.array([1.0, -1.0])),
        ValueError,
        "rho must hold non-negative weights (+inf for a hard row), got rho[1] = -1",
    ),
    "complex data": (dict(q=np.ones(2) * 1j), TypeError, "q must be a real array"),
    "h_lower without G": (
        dict(h_lower=0.0), ValueError,
        "h_lower was given without G: it holds the lower sides of G's rows"),
    "weights without G": (
        dict(rho=np.ones(2)), ValueError,
        "rho was given as a vector without G: it holds one weight per row of G"),
    "an iteration limit beyond 64 bits": (
        dict(max_iter=2**64), ValueError,
        f"max_iter must fit in a signed 64-bit integer; got {2**64}"),
    "a tolerance that is no number": (
        dict(eps_rel="1e-9"), TypeError, "eps_rel must be a real Python or NumPy scalar; got str"),
    "warm start that relaxes": (
        dict(init=(np.zeros(2), np.zeros(0), np.zeros(0)), target_kappa=1e-3, method="ipm"),
        ValueError,
        "init and target_kappa > 0 do not go together",
    ),
    "start of the wrong size": (
        dict(init=(np.zeros(3), np.zeros(0), np.zeros(0))),
        ValueError,
        "init x must have shape (2,) like the solution's x; got (3,)",
    ),
}


@pytest.mark.parametrize("case", ERRORS.values(), ids=ERRORS.keys())
def test_static_mistakes_raise_while_tracing(case):
    arguments, error, message = case
    kw = {"Q": Q2, "q": q2, **arguments}

    def call():
        return cordavex.solve_qp(**kw)

    with pytest.raises(error) as info:
        jax.eval_shape(call)  # traced only: nothing runs
    assert message in str(info.value)


def test_library_shaped_solves_take_method_names_too():
    qp = _build(9, "G")
    data = (qp.Q, qp.q, np.zeros((0, 6)), np.zeros(0), qp.G, qp.h, np.full(5, np.inf))
    by_name = cordavex.solve(*data, method="pdal").solution
    by_number = cordavex.solve(*data, method=1).solution
    assert np.array_equal(by_name.x, by_number.x)
    with pytest.raises(ValueError, match="method must be 'das', 'pdal' or 'ipm'"):
        cordavex.solve(*data, method="auto")
