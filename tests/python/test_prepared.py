"""Prepared problems: cordavex.prepare / solve_prepared and prepare_qp /
solve_prepared_qp.

A prepared solve must return exactly what the same direct solve returns
(its prepared data are the direct solve's own set-up, read back), must
refuse data that belong to other matrices, and must work where users re-solve:
inside jax.lax.scan under jax.jit, with gradients.
"""

from __future__ import annotations

import functools

import cordavex
import jax
import jax.numpy as jnp
import numpy as np
import pytest
from cordavex import Status
from kkt import assert_kkt, user_kkt_report
from problems import make_problem, with_box

METHODS = ("das", "pdal", "ipm")
TOL = 1e-7


def _same(a, b):
    for name, u, v in zip(a._fields, a, b):
        np.testing.assert_array_equal(np.asarray(u), np.asarray(v), err_msg=name)


# degenerate: a repeated equality row, which das's prepared data record as
# dependent.
@pytest.mark.parametrize("kind", ["elastic", "degenerate"])
@pytest.mark.parametrize("method", METHODS)
def test_prepared_solves_equal_direct_solves(method, kind):
    problem = with_box(make_problem(3, 12, 3, 20, kind, hard=0.3), 5.0)
    Q, q, A, b, G, h, rho = problem.data
    prepared = cordavex.prepare(Q, A, G, rho, method=method)

    cold = cordavex.solve(Q, q, A, b, G, h, rho, method=method).solution
    prepared_cold = cordavex.solve_prepared(prepared, q, b, h)
    _same(cold, prepared_cold)
    assert bool(prepared_cold.solved)
    assert_kkt(problem, prepared_cold, TOL, report_tol=1e-6)

    # A nearby problem, started from the first one's solution.
    q2, b2 = q + 0.01, b - 0.01
    start = (cold.x, cold.y, cold.z)
    warm = cordavex.solve_warm(Q, q2, A, b2, G, h, rho, *start, method=method)
    _same(warm, cordavex.solve_prepared(prepared, q2, b2, h, *start))
    assert bool(warm.solved)
    assert_kkt(problem._replace(q=q2, b=b2), warm, TOL, report_tol=1e-6)


# Each optional block of solve_qp's arguments alone and together: the prepared
# problem keeps the rows of each, in the library form's order.
BLOCKS = {
    "none": (),
    "A only": ("A", "b"),
    "G only": ("G", "h"),
    "G two-sided": ("G", "h", "h_lower"),
    "lb only": ("lb",),
    "ub only": ("ub",),
    "lb and ub": ("lb", "ub"),
    "all": ("A", "b", "G", "h", "h_lower", "lb", "ub"),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("blocks", BLOCKS, ids=BLOCKS.keys())
def test_prepared_qp_of_every_shape_of_problem_equals_solve_qp(blocks, method):
    rng = np.random.default_rng(4)
    n = 4
    M = rng.standard_normal((n, n))
    full = dict(A=rng.standard_normal((1, n)), b=rng.standard_normal(1),
                G=rng.standard_normal((3, n)), h=np.full(3, 0.5), h_lower=np.full(3, -0.5),
                lb=np.full(n, -0.2), ub=np.full(n, 0.3))
    data = dict(Q=M @ M.T + np.eye(n), q=rng.standard_normal(n),
                **{key: full[key] for key in BLOCKS[blocks]})
    prepared = cordavex.prepare_qp(**data, method=method)
    direct = cordavex.solve_qp(**data, method=method)
    assert int(direct.status) == Status.SOLVED
    _same(direct, cordavex.solve_prepared_qp(prepared))
    # New vectors in every block the problem has, under jit.
    new = {key: data[key] + 0.05 for key in ("q", "b", "h", "h_lower", "lb", "ub") if key in data}
    again = cordavex.solve_qp(**dict(data, **new), method=method)
    _same(again, jax.jit(lambda new: cordavex.solve_prepared_qp(prepared, **new))(new))


@pytest.mark.parametrize("method", METHODS)
def test_prepared_solves_under_vmap(method):
    # A batch of right-hand sides over one prepared problem (passed to the
    # library once for the batch), and a batch of prepared problems.
    Q, q, A, b, G, h, rho = make_problem(6, 10, 2, 12, "feasible").data
    prepared = cordavex.prepare(Q, A, G, rho, method=method)
    bs = jnp.stack([b + 0.01 * k for k in range(4)])
    batch = jax.jit(jax.vmap(lambda b: cordavex.solve_prepared(prepared, q, b, h)))(bs)
    for k in range(4):
        one = cordavex.solve(Q, q, A, bs[k], G, h, rho, method=method).solution
        _same(jax.tree_util.tree_map(lambda a: a[k], batch), one)

    Qs = jnp.stack([Q * (1.0 + 0.1 * k) for k in range(3)])
    preps = jax.vmap(lambda Q: cordavex.prepare(Q, A, G, rho, method=method))(Qs)
    batch = jax.vmap(lambda prepared: cordavex.solve_prepared(prepared, q, b, h))(preps)
    for k in range(3):
        one = cordavex.solve(Qs[k], q, A, b, G, h, rho, method=method).solution
        _same(jax.tree_util.tree_map(lambda a: a[k], batch), one)


def _other_sizes(prepared):
    Q, q, A, b, G, h, rho = make_problem(4, 10, 2, 8, "feasible").data
    return prepared._replace(data=cordavex.prepare(Q, A, G, rho).data)


MISMATCHES = {
    "other Q": (
        lambda prepared: prepared._replace(Q=prepared.Q + 1e-12),
        "prepared data were made from other Q, A, G or rho than this call's, or changed since: "
        "prepare the problem again",
    ),
    "other rho": (
        lambda prepared: prepared._replace(rho=prepared.rho.at[0].set(7.0)),
        "prepared data were made from other Q, A, G or rho than this call's",
    ),
    "other sizes": (
        _other_sizes,
        "prepared data were made for a problem of sizes (n, m, p) = (10, 2, 8), not "
        "(n, m, p) = (12, 3, 20)",
    ),
    "data changed": (
        lambda prepared: prepared._replace(data=prepared.data.at[-1].add(1.0)),
        "prepared data were made from other Q, A, G or rho than this call's, or changed since",
    ),
    "not prepared": (
        lambda prepared: prepared._replace(data=jnp.zeros_like(prepared.data)),
        "prepared data must be an array that prepare returned; this one does not start with "
        "its header",
    ),
    "header edited": (
        # das data relabelled as pdal's: the method's part has das's length.
        lambda prepared: prepared._replace(data=prepared.data.at[1].set(1.0)),
        "prepared data must be an array that prepare returned; its header does not match its "
        "length",
    ),
}


@pytest.mark.parametrize("batched", [False, True], ids=["one problem", "a batch sharing them"])
@pytest.mark.parametrize("case", MISMATCHES)
def test_data_of_other_matrices_are_refused(case, batched):
    edit, message = MISMATCHES[case]
    Q, q, A, b, G, h, rho = make_problem(5, 12, 3, 20, "feasible").data
    prepared = edit(cordavex.prepare(Q, A, G, rho, method="das"))
    solve = functools.partial(cordavex.solve_prepared, prepared, b=b, h=h)
    if batched:
        # The batch shares the data and the matrices: one check stands for
        # every problem, and the first is named.
        solve, q = jax.vmap(solve), np.stack([q, q + 1.0])
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(solve(q=q).x)
    assert message in str(info.value)
    assert ("(problem 0 of the batch)" in str(info.value)) == batched


def _controller(seed: int = 0, horizon: int = 6):
    """A small receding-horizon problem: a damped double integrator, inputs
    bounded (hard), speeds two-sided and soft; only b (the measured state)
    changes between solves."""
    nx, nu = 2, 1
    F = np.array([[1.0, 0.1], [0.0, 0.95]])
    H = np.array([[0.005], [0.1]])
    n = horizon * (nx + nu)
    A = np.zeros((horizon * nx, n))
    for k in range(horizon):
        A[nx * k : nx * k + nx, nu * k : nu * k + nu] = -H
        A[nx * k : nx * k + nx, horizon * nu + nx * k : horizon * nu + nx * k + nx] = np.eye(nx)
        if k > 0:
            A[nx * k : nx * k + nx, horizon * nu + nx * (k - 1) : horizon * nu + nx * k] = -F
    G = np.zeros((horizon, n))
    for k in range(horizon):
        G[k, horizon * nu + nx * k + 1] = 1.0
    Q = np.diag(np.concatenate([np.full(horizon * nu, 0.1), np.tile([1.0, 0.1], horizon)]))
    bound = np.concatenate([np.full(horizon * nu, 1.0), np.full(horizon * nx, np.inf)])

    def problem(state, Q=Q):
        b = jnp.zeros(horizon * nx).at[:nx].set(jnp.asarray(F) @ state)
        return dict(Q=Q, q=np.zeros(n), A=A, b=b, G=G, h=np.full(horizon, 0.4),
                    h_lower=np.full(horizon, -0.4), lb=-bound, ub=bound, rho=5.0)

    def advance(state, x):
        return jnp.asarray(F) @ state + jnp.asarray(H) @ x[:nu]

    return problem, advance, np.array([1.0, 0.6])


@pytest.mark.parametrize("method", METHODS)
def test_a_prepared_trajectory_under_scan_jit_and_grad(method):
    problem, advance, start = _controller()
    steps = 8

    def trajectory(weight):
        # The inputs' weight enters the prepared matrices; the state enters b.
        base = problem(jnp.asarray(start))
        inputs = np.arange(base["Q"].shape[0]) < 6
        Q = jnp.asarray(base["Q"]) * jnp.where(inputs, weight, 1.0)
        prepared = cordavex.prepare_qp(**dict(base, Q=Q), method=method)
        first = cordavex.solve_prepared_qp(prepared)

        def step(carry, _):
            state, previous = carry
            b = problem(state)["b"]
            solution = cordavex.solve_prepared_qp(prepared, b=b, init=previous)
            return (advance(state, solution.x), solution), (solution, state)

        _, (solutions, states) = jax.lax.scan(
            step, (advance(jnp.asarray(start), first.x), first), None, length=steps
        )
        return solutions, states

    solutions, states = jax.jit(trajectory)(1.0)
    assert np.all(np.asarray(solutions.status) == Status.SOLVED)
    for k in range(steps):
        state = np.asarray(states[k])
        data = problem(jnp.asarray(state))
        cold = cordavex.solve_qp(**data, method=method)
        x = np.asarray(solutions.x[k])
        np.testing.assert_allclose(x, np.asarray(cold.x), atol=1e-6)
        user = _UserQP({key: np.asarray(value) if key != "rho" else value
                        for key, value in data.items()})
        solution_k = jax.tree_util.tree_map(lambda a: a[k], solutions)
        report = user_kkt_report(user, solution_k)
        assert max(report.values()) < TOL, report

    def loss(weight):
        solutions, _ = trajectory(weight)
        return jnp.sum(solutions.x**2)

    grad = jax.jit(jax.grad(loss))(1.0)
    step = 1e-3  # the solutions are accurate to eps_abs: a shorter step sees their noise
    difference = (loss(1.0 + step) - loss(1.0 - step)) / (2 * step)
    np.testing.assert_allclose(float(grad), float(difference), rtol=1e-5)


class _UserQP:
    """The arguments of solve_qp as attributes, as kkt.user_problem reads them."""

    def __init__(self, data):
        self.__dict__.update(data)


@pytest.mark.parametrize("method", METHODS)
def test_a_traced_side_that_turns_infinite_keeps_a_row_that_never_binds(method):
    """A traced side reaches the library as it is: +inf on a prepared row
    leaves the row, which can never bind, so the solve is that of the
    problem without it (what solve_qp solves, having emptied the row)."""
    problem, _, start = _controller()
    data = problem(jnp.asarray(start))
    prepared = cordavex.prepare_qp(**data, method=method)
    before = cordavex.solve_prepared_qp(prepared)
    binding = int(np.argmax(np.asarray(before.z)))
    assert float(before.z[binding]) > 1e-3  # an upper side with a multiplier
    h = np.asarray(data["h"]).copy()
    h[binding] = np.inf
    solution = jax.jit(lambda h: cordavex.solve_prepared_qp(prepared, h=h))(h)
    reference = cordavex.solve_qp(**dict(data, h=h), method=method)
    assert int(solution.status) == Status.SOLVED
    assert float(solution.z[binding]) <= 0.0  # only its lower side may hold now
    np.testing.assert_allclose(solution.x, reference.x, atol=1e-7)


def test_a_known_side_that_changes_the_rows_is_refused():
    problem, _, start = _controller()
    data = problem(jnp.asarray(start))
    h = data["h"].copy()
    h[2] = np.inf  # no upper row 2 in the prepared problem
    prepared = cordavex.prepare_qp(**dict(data, h=h), method="das")
    with pytest.raises(ValueError, match=r"h\[2\] = 0.4 changes whether that row exists"):
        cordavex.solve_prepared_qp(prepared, h=np.full(6, 0.4))
    # Finite values may change where the rows exist.
    h[0] = 0.3
    solution = cordavex.solve_prepared_qp(prepared, h=h)
    assert int(solution.status) == Status.SOLVED
