"""Gradients through a solve: jax.grad against finite differences.

The loss is a fixed random linear function of all five vectors of one record
(the violation_dual of a hard row, the constant inf, left out), so that every
output's cotangent is exercised. Each input array is moved along one random
direction; the directional derivative jax.grad gives must match the central
difference of the loss along it.

Finite differences need a record that is a smooth function of the data to
far below the step: das's nominal record (an exact active-set solve) for the
nominal path, and each method's relaxed record at a tight tolerance for the
relaxed path. The nominal derivative is the method's business only through
the point it returned, so pdal's and ipm's nominal gradients are held to
das's differences.
"""

from __future__ import annotations

import functools
from typing import Callable, NamedTuple

import cordavex
import jax
import jax.numpy as jnp
import numpy as np
import pytest
from cordavex import _derivatives, _ffi
from cordavex._records import Problem as LibraryProblem
from methods import DAS, IPM, NAMES, PDAL
from problems import Case, Problem, make_problem

NAMES_IN = ("Q", "q", "A", "b", "G", "h", "rho")
KAPPA = 1e-2
TIGHT = 1e-12  # eps_abs of the solves here
STEP = 1e-5
# |jax.grad . d - central difference| <= RTOL |grad| |d|: the difference's
# truncation (STEP^2 times the third derivative) and the solve's noise
# (eps_abs / STEP) are both far below.
RTOL = 1e-5


def _bounds_problem(seed: int, n: int, m: int, p: int) -> Problem:
    """A random problem plus hard bounds |x_j| <= 0.3, several of them active."""
    base = make_problem(seed, n, m, p, "random")
    eye = np.eye(n)
    return base._replace(
        G=np.vstack([base.G, eye, -eye]),
        h=np.concatenate([base.h, np.full(2 * n, 0.3)]),
        rho=np.concatenate([base.rho, np.full(2 * n, np.inf)]),
    )


def _corner_problem(seed: int, n: int) -> Problem:
    """Hard bounds |x_j| <= 0.3 and a linear cost that pushes every variable
    onto one of them: as many binding rows as variables, so x does not move
    with the data and its exact derivative is 0."""
    base = make_problem(seed, n, 0, 0, "random")
    eye = np.eye(n)
    signs = np.where(np.arange(n) % 2 == 0, 1.0, -1.0)
    return base._replace(
        q=base.q + 10.0 * signs,
        G=np.vstack([eye, -eye]),
        h=np.full(2 * n, 0.3),
        rho=np.full(2 * n, np.inf),
    )


class GradientCase(NamedTuple):
    """A problem and how its nominal record is differenced (the relaxed one
    always at TIGHT and STEP)."""

    build: Callable[[], Problem]
    nominal_eps_abs: float = TIGHT
    nominal_step: float = STEP


PROBLEMS = {
    # Active, slack and violated rows, all with finite weights.
    "elastic": GradientCase(Case(1, 8, 2, 12, "elastic").build),
    # The same kinds of rows, half of the non-violated ones hard.
    "elastic-hard": GradientCase(Case(2, 8, 2, 12, "elastic", hard=0.5).build),
    # Every row hard.
    "hard": GradientCase(Case(3, 8, 2, 10, "feasible", hard=1.0).build),
    # No inequality rows: the direct equality solve.
    "equality-only": GradientCase(Case(4, 8, 3, 0, "feasible").build),
    # Bounds on the variables, some active.
    "bounds": GradientCase(functools.partial(_bounds_problem, 5, 6, 1, 4)),
    # Every variable at a bound.
    "corner": GradientCase(functools.partial(_corner_problem, 7, 5)),
    # An LP at a non-degenerate vertex, where das reaches 1e-9 but not 1e-12.
    # Its solution is piecewise linear in the data, so a long step loses
    # nothing to truncation and keeps the solves' noise small.
    "lp": GradientCase(Case(6, 6, 1, 10, "lp").build, nominal_eps_abs=1e-9, nominal_step=1e-3),
}

# (method, record): the paths that can be differentiated.
PATHS = [(DAS, "nominal"), (PDAL, "nominal"), (IPM, "nominal"), (PDAL, "relaxed"), (IPM, "relaxed")]


def _record(result: cordavex.SolveResult, which: str) -> cordavex.Solution:
    return result.relaxed if which == "relaxed" else result.solution


def _solve(data, method: int, eps_abs: float):
    """A cold solve; pdal and ipm also relax (das cannot)."""
    kappa = 0.0 if method == DAS else KAPPA
    return cordavex.solve(
        *data, method=method, eps_abs=eps_abs, max_iter=5000, target_kappa=kappa
    )


def _weights(problem: Problem, seed: int = 0) -> tuple[np.ndarray, ...]:
    """The loss's fixed coefficients for x, violation, y, violation_dual, z."""
    n, m, p = problem.sizes
    rng = np.random.default_rng(seed)
    w = [rng.standard_normal(k) for k in (n, p, m, p, p)]
    w[3] = np.where(np.isinf(problem.rho), 0.0, w[3])
    return tuple(w)


def _linear_loss(record: cordavex.Solution, weights, rho) -> jax.Array:
    vd = jnp.where(jnp.isinf(rho), 0.0, record.violation_dual)
    vectors = (record.x, record.violation, record.y, vd, record.z)
    return sum(jnp.dot(w, v) for w, v in zip(weights, vectors))


@functools.cache
def _loss(method: int, which: str, eps_abs: float = TIGHT):
    """The loss of one record and its gradient, jitted once per path."""

    def loss(data, weights):
        record = _record(_solve(data, method, eps_abs), which)
        return _linear_loss(record, weights, data[6])

    return jax.jit(loss), jax.jit(jax.grad(loss))


def _directions(problem: Problem, seed: int = 1) -> list[np.ndarray]:
    rng = np.random.default_rng(seed)
    directions = [rng.standard_normal(np.shape(v)) for v in problem.data]
    # A hard row's weight is not a number to move.
    directions[6] = np.where(np.isinf(problem.rho), 0.0, directions[6])
    return directions


def _central_difference(loss, data, direction, k, weights, step) -> float:
    def at(sign):
        moved = list(data)
        moved[k] = data[k] + sign * step * direction
        return float(loss(tuple(moved), weights))

    return (at(1.0) - at(-1.0)) / (2.0 * step)


@pytest.mark.parametrize("path", PATHS, ids=[f"{NAMES[m]}-{w}" for m, w in PATHS])
@pytest.mark.parametrize("name", list(PROBLEMS))
def test_gradient_matches_finite_differences(name, path):
    method, which = path
    case = PROBLEMS[name]
    problem = case.build()
    data = tuple(np.asarray(v, dtype=np.float64) for v in problem.data)
    weights = _weights(problem)
    nominal = which == "nominal"
    eps_abs = case.nominal_eps_abs if nominal else TIGHT
    step = case.nominal_step if nominal else STEP
    _, grad = _loss(method, which, eps_abs)
    # The reference record: das's nominal one, or the method's relaxed one.
    reference, _ = _loss(DAS if nominal else method, which, eps_abs)
    for by in {method, DAS if nominal else method}:
        assert bool(_record(_solve(data, by, eps_abs), which).solved)

    gradients = grad(data, weights)
    failures = {}
    for k, direction in enumerate(_directions(problem)):
        if not direction.size:
            continue
        g = np.asarray(gradients[k])
        assert np.all(np.isfinite(g)), NAMES_IN[k]
        predicted = float(np.sum(g * direction))
        measured = _central_difference(reference, data, direction, k, weights, step)
        scale = np.linalg.norm(g) * np.linalg.norm(direction)
        if not abs(predicted - measured) <= RTOL * scale:
            failures[NAMES_IN[k]] = (predicted, measured, scale)
    assert not failures, f"directional derivatives differ: {failures}"


def test_pdal_and_ipm_give_the_same_relaxed_gradient():
    # Both relax to the same smoothed conditions, whose solution and its
    # derivative are unique.
    problem = PROBLEMS["elastic-hard"].build()
    data = tuple(problem.data)
    weights = _weights(problem)
    by_method = [_loss(m, "relaxed")[1](data, weights) for m in (PDAL, IPM)]
    for k, (a, b) in enumerate(zip(*by_method)):
        np.testing.assert_allclose(
            a, b, rtol=0, atol=1e-7 * np.abs(b).max(initial=1.0), err_msg=NAMES_IN[k]
        )


def _q_loss(method: int):
    """A loss of x alone, as a function of q, for the batch and warm checks."""

    def loss(q, problem_data):
        Q, _, A, b, G, h, rho = problem_data
        result = cordavex.solve(Q, q, A, b, G, h, rho, method=method, eps_abs=TIGHT)
        return jnp.sum(result.solution.x**2)

    return loss


@pytest.mark.parametrize("method", [DAS, PDAL, IPM], ids=[NAMES[m] for m in (DAS, PDAL, IPM)])
def test_gradient_under_jit_and_vmap_matches_single_problems(method):
    problem = PROBLEMS["elastic-hard"].build()
    loss = _q_loss(method)
    rng = np.random.default_rng(7)
    qs = problem.q + 0.05 * rng.standard_normal((3, problem.q.shape[0]))
    eager = [jax.grad(loss)(q, problem.data) for q in qs]
    jitted = jax.jit(jax.grad(loss))
    batched = jax.jit(jax.vmap(jax.grad(loss), in_axes=(0, None)))(qs, problem.data)
    for i, q in enumerate(qs):
        np.testing.assert_allclose(jitted(q, problem.data), eager[i], rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(batched[i], eager[i], rtol=1e-12, atol=1e-14)


def test_jacobian_by_jacrev_matches_finite_differences():
    # jax.jacrev maps the backward pass over the rows of an identity cotangent.
    problem = PROBLEMS["elastic-hard"].build()

    def relaxed_x(q):
        data = (problem.Q, q, *problem.data[2:])
        return _solve(data, IPM, TIGHT).relaxed.x

    jacobian = jax.jit(jax.jacrev(relaxed_x))(problem.q)
    direction = np.random.default_rng(3).standard_normal(problem.q.shape[0])
    measured = (
        relaxed_x(problem.q + STEP * direction) - relaxed_x(problem.q - STEP * direction)
    ) / (2.0 * STEP)
    np.testing.assert_allclose(
        jacobian @ direction, measured, rtol=0, atol=RTOL * np.abs(measured).max()
    )
    # The library factors the adjoint system once for a run of rows; each row
    # is still the vjp of its own unit cotangent, bit for bit.
    _, vjp = jax.vjp(relaxed_x, problem.q)
    one_row = jax.jit(lambda f, cotangent: f(cotangent)[0])
    for k in range(problem.q.shape[0]):
        unit = np.zeros(problem.q.shape[0])
        unit[k] = 1.0
        np.testing.assert_array_equal(one_row(vjp, unit), jacobian[k])


@pytest.mark.parametrize("method", [DAS, PDAL, IPM], ids=[NAMES[m] for m in (DAS, PDAL, IPM)])
def test_warm_solve_has_the_cold_gradient_and_none_in_its_start(method):
    problem = PROBLEMS["elastic"].build()
    data = tuple(problem.data)
    weights = _weights(problem)
    cold = cordavex.solve(*data, method=method, eps_abs=TIGHT).solution
    start = (cold.x + 0.01, cold.y, cold.z)

    def warm_loss(data, start):
        record = cordavex.solve_warm(*data, *start, method=method, eps_abs=TIGHT)
        return _linear_loss(record, weights, data[6])

    def cold_loss(data):
        record = cordavex.solve(*data, method=method, eps_abs=TIGHT).solution
        return _linear_loss(record, weights, data[6])

    warm_grad, start_grad = jax.jit(jax.grad(warm_loss, argnums=(0, 1)))(data, start)
    cold_grad = jax.jit(jax.grad(cold_loss))(data)
    for k, (a, b) in enumerate(zip(warm_grad, cold_grad)):
        np.testing.assert_allclose(
            a, b, rtol=0, atol=1e-6 * np.abs(b).max(initial=1.0), err_msg=NAMES_IN[k]
        )
    for g in start_grad:
        assert np.all(np.asarray(g) == 0.0)


def test_degenerate_point_gradient_is_finite_or_nan_never_garbage():
    # A repeated equality row: y splits between the two copies in any ratio,
    # so a loss on the first copy's multiplier has no derivative (NaN), while
    # x is unique and a loss on x has one (finite).
    problem = make_problem(8, 8, 3, 16, "degenerate")

    def loss(q, on):
        record = cordavex.solve(*problem.data[:1], q, *problem.data[2:], eps_abs=TIGHT).solution
        return jnp.sum(on[0] * record.x) + jnp.sum(on[1] * record.y)

    n, m, _ = problem.sizes
    on_x = jax.grad(loss)(problem.q, (jnp.ones(n), jnp.zeros(m)))
    on_y = jax.grad(loss)(problem.q, (jnp.zeros(n), jnp.eye(m)[0]))
    assert np.all(np.isfinite(on_x))
    assert np.all(np.isnan(on_y))


@pytest.mark.parametrize("path", PATHS, ids=[f"{NAMES[m]}-{w}" for m, w in PATHS])
def test_point_pinned_at_a_corner_has_a_zero_derivative(path):
    # x is fixed by its bounds, so the adjoint system's x part is 0 exactly
    # and what a solve returns for it is rounding: the solve must be accepted
    # (not NaN) and the derivative of a loss on x alone be ~0 (exactly 0 for
    # the nominal record, smaller than kappa's smoothing for the relaxed).
    method, which = path
    problem = _corner_problem(7, 5)

    def loss(q):
        data = (problem.Q, q, *problem.data[2:])
        return jnp.sum(_record(_solve(data, method, TIGHT), which).x)

    gradient = np.asarray(jax.grad(loss)(problem.q))
    bound = 1e-12 if which == "nominal" else KAPPA
    assert np.all(np.abs(gradient) <= bound), gradient


def test_forward_mode_is_refused():
    problem = PROBLEMS["elastic"].build()

    def x_of_q(q):
        return cordavex.solve(*problem.data[:1], q, *problem.data[2:]).solution.x

    with pytest.raises(TypeError, match="reverse"):
        jax.jvp(x_of_q, (problem.q,), (problem.q,))


@pytest.mark.parametrize("which", ["nominal", "relaxed"])
def test_package_gradients_are_the_library_backward_handlers(which):
    # The package takes the vector gradients from the library and forms the
    # matrices' own; together they are what the library's backward handler
    # writes (the matrices to rounding: the library may fuse a product into
    # its sum). A zero cotangent gives zeros whatever the point holds.
    problem = PROBLEMS["elastic-hard"].build()
    data = LibraryProblem(*(jnp.asarray(a) for a in problem.data))
    record = tuple(_record(_solve(data, IPM, TIGHT), which))[:5]
    cotangent = tuple(jnp.asarray(w) for w in _weights(problem))
    rule = _ffi.RELAXED if which == "relaxed" else _ffi.NOMINAL
    library = _ffi.solve_backward_call(*data, record, cotangent, linearisation=rule)
    package = _derivatives._backward(data, record, cotangent, rule)
    for name, ours, theirs in zip(NAMES_IN, package, library):
        ours, theirs = np.asarray(ours), np.asarray(theirs)
        assert np.all(np.isfinite(ours)), name
        if ours.ndim == 1:
            np.testing.assert_array_equal(ours, theirs, err_msg=name)
        else:
            bound = 1e-13 * np.abs(theirs).max()
            np.testing.assert_allclose(ours, theirs, rtol=0, atol=bound, err_msg=name)

    nan_point = tuple(jnp.full_like(v, jnp.nan) for v in record)
    zeros = tuple(jnp.zeros_like(c) for c in cotangent)
    for name, g in zip(NAMES_IN, _derivatives._backward(data, nan_point, zeros, rule)):
        assert np.all(np.asarray(g) == 0.0), name
