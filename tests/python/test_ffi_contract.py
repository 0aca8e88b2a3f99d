"""The contract of the two XLA FFI handlers and of the Python functions over them.

Every call goes through a real JAX process under jax.jit, as a user's would.
"""

from __future__ import annotations

import contextlib
import functools

import cordavex
import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.linalg
from cordavex import _ffi
from kkt import assert_kkt
from problems import Problem, make_problem

WARM_MESSAGE = (
    "warm start (x0, y0, z0) must have shapes (n,), (m,), (p,) matching (q, b, h)"
)
METHOD_MESSAGE = "method must be 0 (das), 1 (pdal) or 2 (ipm)"
DAS_KAPPA_MESSAGE = (
    "method='das' has no kappa relaxation (not differentiable); "
    "use method='pdal' or 'ipm'"
)
NEGATIVE_RHO_MESSAGE = (
    "rho must hold non-negative weights (+inf for a hard row), got rho[0] = -1"
)
NAN_RHO_MESSAGE = (
    "rho must hold non-negative weights (+inf for a hard row), got rho[0] = nan"
)
VECTORS_MESSAGE = (
    "q, b and h must be vectors (rank >= 1); their first dimensions define n, m and p"
)

OPTIONS = {"eps_abs": 1e-9, "max_iter": 1000, "ruiz": 1, "method": 0}


def cold(data, **options) -> list[np.ndarray]:
    """CordavexSolve under jax.jit; its 11 results as NumPy arrays."""
    fn = jax.jit(
        functools.partial(
            _ffi.solve_call,
            **{**OPTIONS, "target_kappa": 0.0, **options},
            target=_ffi.SOLVE_TARGET,
        )
    )
    return [np.asarray(r) for r in fn(*data)]


def warm(data, start, **options) -> list[np.ndarray]:
    """CordavexSolveWarm under jax.jit; its 6 results as NumPy arrays."""
    fn = jax.jit(
        functools.partial(
            _ffi.solve_warm_call, **{**OPTIONS, **options}, target=_ffi.SOLVE_WARM_TARGET
        )
    )
    return [np.asarray(r) for r in fn(*data, *start)]


def raw_call(target, data, result_shapes, **attributes) -> list[np.ndarray]:
    """An FFI call with result shapes of the caller's choosing."""
    shapes = [jax.ShapeDtypeStruct(s, jnp.float64) for s in result_shapes]
    call = jax.ffi.ffi_call(target, shapes)
    fn = jax.jit(lambda *args: call(*args, **attributes))
    return [
        np.asarray(r) for r in fn(*(jnp.asarray(v, dtype=jnp.float64) for v in data))
    ]


def attributes(cold_call: bool) -> dict:
    attrs = {
        "eps_abs": np.float64(1e-9),
        "max_iter": np.int64(1000),
        "ruiz": np.int64(1),
        "method": np.int64(0),
    }
    if cold_call:
        attrs["target_kappa"] = np.float64(0.0)
    return attrs


@contextlib.contextmanager
def invalid_argument(message: str):
    """Expect an XLA FFI error with code INVALID_ARGUMENT (3) and this message."""
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        yield
    assert str(info.value) == f"INVALID_ARGUMENT: {message}"


def zero_start(problem: Problem) -> tuple[np.ndarray, ...]:
    n, m, p = problem.sizes
    return np.zeros(n), np.zeros(m), np.zeros(p)


def as_solution(out) -> cordavex.Solution:
    """The first solution of a cold call's results."""
    return cordavex.Solution(*out[:5], solved=out[10][0] == 1.0, iterations=out[10][1])


def assert_identical(first, second) -> None:
    assert len(first) == len(second)
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b, strict=True)


# A problem small enough to solve by hand: min 1/2|x|^2 - 2 x1 - x2 with
# x2 = 0.5, x1 <= 1 (weight rho1) and -x1 <= 5 (weight 3). Unconstrained x1
# would be 2, so row 1 is active with z1 = 1 unless its weight is below 1,
# in which case it is violated and pays z1 = rho1. Every output slot holds a
# different value, so a result written to the wrong buffer shows.
def hand_problem(rho1: float) -> Problem:
    return Problem(
        Q=np.eye(2),
        q=np.array([-2.0, -1.0]),
        A=np.array([[0.0, 1.0]]),
        b=np.array([0.5]),
        G=np.array([[1.0, 0.0], [-1.0, 0.0]]),
        h=np.array([1.0, 5.0]),
        rho=np.array([rho1, 3.0]),
    )


HAND_CASES = {
    #  rho1: (x, violation, y, violation_dual, z)
    "active": (10.0, ([1.0, 0.5], [0.0, 0.0], [0.5], [9.0, 3.0], [1.0, 0.0])),
    "hard": (np.inf, ([1.0, 0.5], [0.0, 0.0], [0.5], [np.inf, 3.0], [1.0, 0.0])),
    "violated": (0.4, ([1.6, 0.5], [0.6, 0.0], [0.5], [0.0, 3.0], [0.4, 0.0])),
}


@pytest.mark.parametrize("case", HAND_CASES.values(), ids=HAND_CASES.keys())
def test_cold_call_writes_results_in_order(case):
    rho1, expected = case
    out = cold(hand_problem(rho1).data)
    assert [r.shape for r in out] == [(2,), (2,), (1,), (2,), (2,)] * 2 + [(3,)]
    for got, want in zip(out[:5], expected):
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    assert_identical(out[:5], out[5:10])
    solved, iterations, relaxed_solved = out[10]
    assert (solved, relaxed_solved) == (1.0, 1.0)
    assert iterations >= 1 and iterations == int(iterations)


@pytest.mark.parametrize("case", HAND_CASES.values(), ids=HAND_CASES.keys())
def test_warm_call_writes_results_in_order(case):
    rho1, expected = case
    problem = hand_problem(rho1)
    out = warm(problem.data, zero_start(problem))
    assert [r.shape for r in out] == [(2,), (2,), (1,), (2,), (2,), (2,)]
    for got, want in zip(out[:5], expected):
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    assert out[5][0] == 1.0 and out[5][1] >= 1


SMALL = make_problem(0, 3, 1, 2, "feasible")  # n = 3, m = 1, p = 2


def with_data(**replace) -> tuple[np.ndarray, ...]:
    return SMALL._replace(**replace).data


ERROR_CASES = {
    "method 3": (lambda: cold(SMALL.data, method=3), METHOD_MESSAGE),
    "method -1": (lambda: cold(SMALL.data, method=-1), METHOD_MESSAGE),
    "warm method 3": (
        lambda: warm(SMALL.data, zero_start(SMALL), method=3),
        METHOD_MESSAGE,
    ),
    "das relaxation": (lambda: cold(SMALL.data, target_kappa=0.5), DAS_KAPPA_MESSAGE),
    "das -inf rho is not a hard row": (
        lambda: cold(with_data(rho=np.array([1.0, -np.inf])), method=0),
        "rho must hold non-negative weights (+inf for a hard row), got rho[1] = -inf",
    ),
    "warm x0 of n+1": (
        lambda: warm(SMALL.data, (np.zeros(4), np.zeros(1), np.zeros(2))),
        WARM_MESSAGE,
    ),
    "warm z0 only": (
        lambda: warm(SMALL.data, (np.zeros(3), np.zeros(1), np.zeros(3))),
        WARM_MESSAGE,
    ),
    "warm y0 only": (
        lambda: warm(SMALL.data, (np.zeros(3), np.zeros(0), np.zeros(2))),
        WARM_MESSAGE,
    ),
    "warm shapes checked before Q": (
        lambda: warm(with_data(Q=np.eye(4)), (np.zeros(4), np.zeros(1), np.zeros(2))),
        WARM_MESSAGE,
    ),
    "Q count": (
        lambda: cold(with_data(Q=np.ones((3, 4)))),
        "Q must have n*n = 9 elements, got 12",
    ),
    "A count": (
        lambda: cold(with_data(A=np.ones((1, 4)))),
        "A must have m*n = 3 elements, got 4",
    ),
    "G count": (
        lambda: cold(with_data(G=np.ones((2, 2)))),
        "G must have p*n = 6 elements, got 4",
    ),
    "rho length": (
        lambda: cold(with_data(rho=np.ones(3))),
        "rho must have p = 2 elements, got 3",
    ),
    "warm rho length": (
        lambda: warm(with_data(rho=np.ones(1)), zero_start(SMALL)),
        "rho must have p = 2 elements, got 1",
    ),
    "q of rank 0": (lambda: cold(with_data(q=np.float64(1.0))), VECTORS_MESSAGE),
    "result z": (
        lambda: raw_call(
            _ffi.SOLVE_TARGET,
            SMALL.data,
            [(3,), (2,), (1,), (2,), (3,), (3,), (2,), (1,), (2,), (2,), (3,)],
            **attributes(True),
        ),
        "result 5 (z) must have p = 2 elements, got 3",
    ),
    "result relaxed y": (
        lambda: raw_call(
            _ffi.SOLVE_TARGET,
            SMALL.data,
            [(3,), (2,), (1,), (2,), (2,), (3,), (2,), (0,), (2,), (2,), (3,)],
            **attributes(True),
        ),
        "result 8 (relaxed y) must have m = 1 elements, got 0",
    ),
    "result statistics": (
        lambda: raw_call(
            _ffi.SOLVE_TARGET,
            SMALL.data,
            [(3,), (2,), (1,), (2,), (2,), (3,), (2,), (1,), (2,), (2,), (2,)],
            **attributes(True),
        ),
        "result 11 (statistics) must have 3 = 3 elements, got 2",
    ),
    "warm result statistics": (
        lambda: raw_call(
            _ffi.SOLVE_WARM_TARGET,
            SMALL.data + zero_start(SMALL),
            [(3,), (2,), (1,), (2,), (2,), (3,)],
            **attributes(False),
        ),
        "result 6 (statistics) must have 2 = 2 elements, got 3",
    ),
}


def backward_call(
    point_and_cotangent=None,
    result_shapes=None,
    linearisation=0,
    target=_ffi.SOLVE_BACKWARD_TARGET,
):
    """A backward handler on SMALL at a point of zeros and a cotangent of ones,
    with any of them or the result shapes replaced."""
    n, m, p = SMALL.sizes
    record = [np.zeros(s) for s in (n, p, m, p, p)] + [np.ones(s) for s in (n, p, m, p, p)]
    for k, value in (point_and_cotangent or {}).items():
        record[k] = value
    if target == _ffi.SOLVE_BACKWARD_TARGET:
        shapes = result_shapes or [(n, n), (n,), (m, n), (m,), (p, n), (p,), (p,)]
    else:
        shapes = result_shapes or [(n,), (m,), (p,), (p,)]
    return lambda: raw_call(
        target,
        list(SMALL.data) + record,
        shapes,
        linearisation=np.int64(linearisation),
    )


ERROR_CASES.update(
    {
        "backward cotangent z": (
            backward_call({9: np.ones(3)}),
            "cotangent z must end in (p,) = (2,), got shape (3,)",
        ),
        "backward violation": (
            backward_call({1: np.ones((2, 2))}),
            "violation must have shape () + (p,) = () + (2,), got (2, 2)",
        ),
        "backward G gradient": (
            backward_call(result_shapes=[(3, 3), (3,), (1, 3), (1,), (2, 2), (2,), (2,)]),
            "result 5 (G gradient) must end in (p, n) = (2, 3), got shape (2, 2)",
        ),
        "backward linearisation 2": (
            backward_call(linearisation=2),
            "linearisation must be 0 (nominal) or 1 (relaxed)",
        ),
        "backward vectors cotangent y": (
            backward_call({7: np.ones(2)}, target=_ffi.SOLVE_BACKWARD_VECTORS_TARGET),
            "cotangent y must end in (m,) = (1,), got shape (2,)",
        ),
        "backward vectors rho gradient": (
            backward_call(
                result_shapes=[(3,), (1,), (2,), (3,)],
                target=_ffi.SOLVE_BACKWARD_VECTORS_TARGET,
            ),
            "result 3 (rho gradient) must end in (p,) = (2,), got shape (3,)",
        ),
        "backward vectors linearisation 2": (
            backward_call(linearisation=2, target=_ffi.SOLVE_BACKWARD_VECTORS_TARGET),
            "linearisation must be 0 (nominal) or 1 (relaxed)",
        ),
    }
)


def bad_weight_call(rho, method: int, warm_call: bool):
    data = with_data(rho=rho)
    if warm_call:
        return lambda: warm(data, zero_start(SMALL), method=method)
    return lambda: cold(data, method=method)


# Every method checks its weights in both handlers.
ERROR_CASES.update(
    {
        f"{'warm ' if warm_call else ''}{name} rho method {method}": (
            bad_weight_call(rho, method, warm_call),
            message,
        )
        for name, rho, message in [
            ("negative", np.array([-1.0, 1.0]), NEGATIVE_RHO_MESSAGE),
            ("NaN", np.array([np.nan, 1.0]), NAN_RHO_MESSAGE),
        ]
        for method in (0, 1, 2)
        for warm_call in (False, True)
    }
)


@pytest.mark.parametrize("case", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_malformed_call_is_invalid_argument(case):
    call, message = case
    with invalid_argument(message):
        call()


@pytest.mark.parametrize("target_kappa", [0.0, -1.0, np.nan])
def test_das_runs_without_relaxation_request(target_kappa):
    out = cold(SMALL.data, target_kappa=target_kappa)
    assert out[10][0] == 1.0
    assert_identical(out[:5], out[5:10])


def test_das_relaxation_request_without_inequality_rows_is_a_plain_solve():
    problem = make_problem(1, 4, 2, 0, "random")
    out = cold(problem.data, target_kappa=0.5)
    assert_identical(out[:5], out[5:10])
    assert out[10][0] == out[10][2] == 1.0


def equality_reference(problem: Problem) -> tuple[np.ndarray, np.ndarray]:
    """x and y of an equality-only problem from its KKT system."""
    n, m, _ = problem.sizes
    S = 0.5 * (problem.Q + problem.Q.T)
    K = np.block([[S, problem.A.T], [problem.A, np.zeros((m, m))]])
    xy = scipy.linalg.solve(K, np.concatenate([-problem.q, problem.b]))
    return xy[:n], xy[n:]


@pytest.mark.parametrize(
    "n, m, p",
    [(3, 0, 0), (5, 2, 0), (4, 0, 3), (0, 0, 0)],
    ids=["unconstrained", "equality only", "inequality only", "empty"],
)
def test_empty_blocks(n, m, p):
    problem = make_problem(2, n, m, p, "random", hard=0.5)
    out = cold(problem.data)
    assert [r.size for r in out] == [n, p, m, p, p] * 2 + [3]
    assert out[10][0] == 1.0
    if p == 0:
        x, y = equality_reference(problem)
        np.testing.assert_allclose(out[0], x, rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(out[2], y, rtol=1e-10, atol=1e-12)
    assert_kkt(problem, as_solution(out), tol=1e-9)
    warm_out = warm(problem.data, zero_start(problem))
    assert [r.size for r in warm_out] == [n, p, m, p, p, 2]


# Badly scaled rows make the equilibration do real work.
SCALED = make_problem(4, 12, 3, 20, "feasible", hard=0.3)
SCALED = SCALED._replace(
    G=SCALED.G * np.logspace(-3, 3, 20)[:, None], h=SCALED.h * np.logspace(-3, 3, 20)
)


@pytest.mark.parametrize("ruiz", [7, -1, 2**40])
def test_any_nonzero_ruiz_equals_one(ruiz):
    assert_identical(cold(SCALED.data, ruiz=ruiz), cold(SCALED.data, ruiz=1))


def test_ruiz_zero_switches_equilibration_off():
    # Otherwise the equalities above would hold for an ignored attribute.
    unscaled, scaled = cold(SCALED.data, ruiz=0), cold(SCALED.data, ruiz=1)
    assert not np.array_equal(unscaled[0], scaled[0])


# Needs more than five passes: about a dozen rows are active at the solution.
LONG = make_problem(5, 30, 5, 60, "feasible")


@pytest.mark.parametrize("max_iter, iterations", [(1, 1), (5, 5), (2**32 + 5, 5)])
def test_iteration_limit_is_not_an_error(max_iter, iterations):
    out = cold(LONG.data, max_iter=max_iter)
    np.testing.assert_array_equal(out[10], [0.0, iterations, 0.0])
    assert_identical(out[:5], out[5:10])
    warm_out = warm(LONG.data, zero_start(LONG), max_iter=max_iter)
    np.testing.assert_array_equal(warm_out[5], [0.0, iterations])


def test_max_iter_is_narrowed_to_32_bits():
    assert_identical(cold(LONG.data, max_iter=2**32 + 5), cold(LONG.data, max_iter=5))


def test_first_pass_limit_reports_the_cold_start():
    np.testing.assert_array_equal(cold(LONG.data, max_iter=1)[0], np.zeros(30))


# The Python functions over the handlers.


def test_solve_maps_the_handler_results():
    problem = hand_problem(0.4)
    result = jax.jit(functools.partial(cordavex.solve, eps_abs=1e-10))(*problem.data)
    out = cold(problem.data, eps_abs=1e-10)
    for solution, vectors in ((result.solution, out[:5]), (result.relaxed, out[5:10])):
        assert_identical([np.asarray(v) for v in solution[:5]], vectors)
        assert solution.solved.dtype == jnp.bool_ and bool(solution.solved)
        assert solution.iterations.dtype == jnp.int32
        assert int(solution.iterations) == out[10][1]


def test_solve_warm_maps_the_handler_results():
    problem = hand_problem(10.0)
    start = zero_start(problem)
    solution = jax.jit(cordavex.solve_warm)(*problem.data, *start)
    out = warm(problem.data, start)
    assert_identical([np.asarray(v) for v in solution[:5]], out[:5])
    assert bool(solution.solved) and int(solution.iterations) == out[5][1]


def call_solve(**replace):
    return cordavex.solve(*SMALL._replace(**replace).data)


def call_warm(**replace):
    start = dict(zip(("x0", "y0", "z0"), zero_start(SMALL)), **replace)
    return cordavex.solve_warm(*SMALL.data, *start.values())


ARGUMENT_ERRORS = {
    "Q shape": (
        lambda: call_solve(Q=np.ones((3, 4))),
        ValueError,
        "Q must have shape (n, n) = (3, 3) matching (q, b, h); got (3, 4)",
    ),
    "A shape": (
        lambda: call_solve(A=np.ones((1, 2))),
        ValueError,
        "A must have shape (m, n) = (1, 3) matching (q, b, h); got (1, 2)",
    ),
    "rho shape": (
        lambda: call_solve(rho=np.ones(3)),
        ValueError,
        "rho must have shape (p,) = (2,) matching (q, b, h); got (3,)",
    ),
    "q rank": (
        lambda: call_solve(q=np.ones((3, 1))),
        ValueError,
        "q must be a vector of shape (n,); got shape (3, 1)",
    ),
    "x0 shape": (
        lambda: call_warm(x0=np.zeros(4)),
        ValueError,
        "x0 must have shape (n,) = (3,) matching (q, b, h); got (4,)",
    ),
    "z0 shape": (
        lambda: call_warm(z0=np.zeros(3)),
        ValueError,
        "z0 must have shape (p,) = (2,) matching (q, b, h); got (3,)",
    ),
    "complex Q": (
        lambda: call_solve(Q=np.eye(3, dtype=complex)),
        TypeError,
        "Q must be a real array (computed in float64); got dtype complex128",
    ),
    "bool h": (
        lambda: call_solve(h=np.array([True, False])),
        TypeError,
        "h must be a real array (computed in float64); got dtype bool",
    ),
    "float max_iter": (
        lambda: cordavex.solve(*SMALL.data, max_iter=10.0),
        TypeError,
        "max_iter must be an integer; got float",
    ),
    "bool method": (
        lambda: cordavex.solve(*SMALL.data, method=True),
        TypeError,
        "method must be an integer; got bool",
    ),
    "string eps_abs": (
        lambda: cordavex.solve(*SMALL.data, eps_abs="1e-9"),
        TypeError,
        "eps_abs must be a real Python or NumPy scalar; got str",
    ),
    "huge max_iter": (
        lambda: cordavex.solve(*SMALL.data, max_iter=2**63),
        ValueError,
        f"max_iter must fit in a signed 64-bit integer; got {2**63}",
    ),
}


@pytest.mark.parametrize("case", ARGUMENT_ERRORS.values(), ids=ARGUMENT_ERRORS.keys())
def test_bad_arguments_are_named(case):
    call, error, message = case
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_traced_option_is_refused():
    with pytest.raises(
        TypeError, match="eps_abs must be a real Python or NumPy scalar"
    ):
        jax.jit(lambda eps: cordavex.solve(*SMALL.data, eps_abs=eps))(1e-9)


def test_integer_data_is_promoted():
    problem = hand_problem(10.0)
    data = (problem.Q.astype(np.int32),) + problem.data[1:]
    result = cordavex.solve(*data)
    np.testing.assert_allclose(result.solution.x, [1.0, 0.5], atol=1e-12)


def test_one_problem_handlers_take_float64_only():
    # The two one-problem handlers keep their float64 buffers; float32
    # arrays go through the batched handlers' float32 twins.
    data = tuple(np.asarray(v, dtype=np.float32) for v in SMALL.data)
    with pytest.raises(TypeError) as info:
        cold(data)
    assert str(info.value) == "CordavexSolve takes float64 arrays only; got float32"
