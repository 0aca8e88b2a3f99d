"""float32 programs: every function takes float32 arrays, with or without
JAX's 64-bit types, solves in float64 inside the library and returns float32.

A float32 problem widens to float64 exactly, so its solve is the float64
solve of the same values: the results must be those of the float64 call
rounded to float32 (bit for bit where the library's vectors are returned
as they are; within a rounding where the user's form adds the two sides of
a row in float32), and the point must meet the optimality conditions to
float32's resolution.
"""

from __future__ import annotations

import contextlib
from types import SimpleNamespace

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import cordavex
from kkt import user_kkt_report
from problems import make_problem, with_box


@contextlib.contextmanager
def x64(enabled: bool):
    before = jax.config.jax_enable_x64
    jax.config.update("jax_enable_x64", enabled)
    try:
        yield
    finally:
        jax.config.update("jax_enable_x64", before)


# A feasible problem with equality rows, one-sided rows and a box, whose
# float32 values are the data of every call below (in float64 they are the
# same numbers).
_PLANTED = with_box(make_problem(3, 8, 2, 10, "feasible", hard=0.5), 10.0)
DATA = {k: np.float32(v).astype(np.float64) for k, v in _PLANTED._asdict().items()
        if k in ("Q", "q", "A", "b", "G", "h", "rho")}
RHO_FINITE = np.where(np.isinf(DATA["rho"]), 100.0, DATA["rho"])


def _elastic(d):
    return (d["Q"], d["q"], d["A"], d["b"], d["G"], d["h"], d["rho"])


def _solve(d):
    r = cordavex.solve(*_elastic(d), method="pdal")
    return r.solution


def _solve_relaxed(d):
    r = cordavex.solve(*_elastic(d)[:6], d["rho_finite"], method="ipm", target_kappa=1e-4)
    return r.relaxed


def _solve_warm(d):
    cold = cordavex.solve(*_elastic(d), method="ipm").solution
    return cordavex.solve_warm(*_elastic(d), cold.x, cold.y, cold.z, method="das")


def _solve_prepared(d):
    prepared = cordavex.prepare(d["Q"], d["A"], d["G"], d["rho"], method="ipm")
    return cordavex.solve_prepared(prepared, d["q"], d["b"], d["h"])


def _user(d):
    # The user's form: two-sided rows and bounds, whose multipliers come back
    # signed (the difference of the two sides').
    return dict(Q=d["Q"], q=d["q"], A=d["A"], b=d["b"], G=d["G"][:10], h=d["h"][:10],
                h_lower=d["h"][:10] - 4.0, lb=-10.0, ub=10.0)


def _solve_qp(d):
    return cordavex.solve_qp(**_user(d), method="das")


def _solve_qp_warm(d):
    first = cordavex.solve_qp(**_user(d), method="pdal")
    return cordavex.solve_qp(**_user(d), method="pdal", init=first)


def _solve_prepared_qp(d):
    prepared = cordavex.prepare_qp(**_user(d), method="ipm")
    return cordavex.solve_prepared_qp(prepared, q=d["q"])


CALLS = {
    "solve": _solve,
    "solve relaxed": _solve_relaxed,
    "solve_warm": _solve_warm,
    "solve_prepared": _solve_prepared,
    "solve_qp": _solve_qp,
    "solve_qp warm": _solve_qp_warm,
    "solve_prepared_qp": _solve_prepared_qp,
}
MODES = {
    "x64 off, float32": (False, np.float32),
    "x64 on, float32": (True, np.float32),
    "x64 on, float64": (True, np.float64),
}
LIBRARY_FIELDS = ("x", "violation", "y", "violation_dual", "z")
USER_FIELDS = ("x", "y", "z", "z_bounds", "violation", "objective")


def _run(call, enabled: bool, dtype):
    with x64(enabled):
        d = {k: v.astype(dtype) for k, v in DATA.items()}
        d["rho_finite"] = RHO_FINITE.astype(dtype)
        out = jax.jit(call)(d)
        return jax.tree_util.tree_map(np.asarray, out)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", CALLS)
def test_results_are_the_float64_solve_rounded(name, mode):
    enabled, dtype = MODES[mode]
    call = CALLS[name]
    reference = _run(call, True, np.float64)
    got = _run(call, enabled, dtype)
    user = isinstance(got, cordavex.QPSolution)
    fields = USER_FIELDS if user else LIBRARY_FIELDS
    for field in fields:
        value, exact = getattr(got, field), getattr(reference, field)
        assert value.dtype == dtype, field
        rounded = exact.astype(dtype)
        if not user or field in ("x", "y", "violation", "objective"):
            np.testing.assert_array_equal(value, rounded, err_msg=field)
        else:
            # A signed multiplier is the difference of two sides' rounded
            # values: within a rounding of the larger side.
            scale = np.abs(exact).max(initial=1.0)
            np.testing.assert_allclose(value, rounded, rtol=0, atol=4e-7 * scale)
    if user:
        assert int(got.status) == cordavex.Status.SOLVED
        report = user_kkt_report(SimpleNamespace(rho=None, **_user(DATA)), got)
        scale = max(np.abs(DATA["Q"]).max(), np.abs(DATA["q"]).max(), 1.0)
        # The solve's relative rule, 1e-9 of the terms, and float32's
        # rounding of the point, 6e-8 of each entry, summed over a row.
        resolution = 1e-9 if dtype == np.float64 else 1e-7
        assert max(report.values()) <= resolution * scale * 10, report
    else:
        assert bool(got.solved)


def test_vmap_in_float32_is_each_problem_rounded():
    qs = np.stack([DATA["q"], 2.0 * DATA["q"], -DATA["q"]]).astype(np.float32)
    with x64(False):
        batch = jax.jit(jax.vmap(lambda q: cordavex.solve_qp(**{**_user(_f32()), "q": q}).x))(qs)
        assert batch.dtype == jnp.float32
        for k in range(3):
            one = cordavex.solve_qp(**{**_user(_f32()), "q": qs[k]}).x
            np.testing.assert_array_equal(np.asarray(batch[k]), np.asarray(one))


def _f32():
    return {k: v.astype(np.float32) for k, v in DATA.items()}


def test_float32_gradient_matches_float64_finite_differences():
    # A loss on x and on the relaxed point, differentiated in float32 without
    # 64-bit types, against central differences of the float64 solve.
    weights = np.linspace(-1.0, 1.0, 8)

    def loss(q, h, rho_dtype):
        d = {**_f32(), "q": q, "h": h}
        d = {k: jnp.asarray(v, q.dtype) for k, v in d.items()}
        r = cordavex.solve(*_elastic(d)[:6], jnp.asarray(RHO_FINITE, rho_dtype), method="ipm",
                           target_kappa=1e-3)
        return jnp.dot(r.relaxed.x, weights) + jnp.sum(r.relaxed.z)

    q32, h32 = DATA["q"].astype(np.float32), DATA["h"].astype(np.float32)
    with x64(False):
        gq, gh = jax.jit(jax.grad(lambda q, h: loss(q, h, jnp.float32), argnums=(0, 1)))(q32, h32)
        assert gq.dtype == jnp.float32 and gh.dtype == jnp.float32
    with x64(True):
        f = jax.jit(lambda q, h: loss(q, h, jnp.float64))
        step = 1e-6
        for grad, which in ((gq, 0), (gh, 1)):
            base = [DATA["q"], DATA["h"]]
            for j in range(len(base[which])):
                e = np.zeros_like(base[which])
                e[j] = step
                plus, minus = list(base), list(base)
                plus[which] = base[which] + e
                minus[which] = base[which] - e
                fd = (float(f(*plus)) - float(f(*minus))) / (2 * step)
                assert abs(float(grad[j]) - fd) <= 1e-4 * max(1.0, abs(fd)), (which, j, fd)


def test_prepared_data_keep_their_bits_across_modes():
    # Without 64-bit types the prepared data travel as uint32 pairs; with
    # them, as float64. Either solves the float64 problem as the other does.
    with x64(False):
        prepared32 = cordavex.prepare(*(_f32()[k] for k in ("Q", "A", "G", "rho")), method="das")
        assert prepared32.data.dtype == jnp.uint32 and prepared32.data.shape[-1] == 2
        data32 = np.asarray(prepared32.data)
    with x64(True):
        d = DATA
        prepared64 = cordavex.prepare(d["Q"], d["A"], d["G"], d["rho"], method="das")
        assert np.array_equal(data32.view(np.float64)[..., 0], np.asarray(prepared64.data))
        handed_back = prepared64._replace(data=jnp.asarray(data32))
        a = cordavex.solve_prepared(handed_back, d["q"], d["b"], d["h"])
        b = cordavex.solve_prepared(prepared64, d["q"], d["b"], d["h"])
        assert bool(a.solved)
        np.testing.assert_array_equal(np.asarray(a.x), np.asarray(b.x))


@pytest.mark.parametrize(
    "enabled, dtypes, expected",
    [
        (False, dict(Q=np.float64, q=np.float64), jnp.float32),  # NumPy float64, no x64
        (True, dict(Q=np.float32, q=np.float64), jnp.float64),  # a float64 array promotes
        (True, dict(Q=np.int32, q=np.int64), jnp.float64),  # integers alone: the default
        (True, dict(Q=np.int32, q=np.float32), jnp.float32),  # integers with float32
        (True, dict(Q=np.float16, q=np.float16), jnp.float32),  # half types go as float32
    ],
)
def test_types_promote_as_jax_promotes(enabled, dtypes, expected):
    # The bounds are Python numbers, which are weak: they take the arrays' type.
    Q, q = np.diag([2, 4, 2]), np.array([-4, 2, 1])
    with x64(enabled):
        r = cordavex.solve_qp(Q.astype(dtypes["Q"]), q.astype(dtypes["q"]), lb=-1.0, ub=1.0)
        assert r.x.dtype == expected and r.objective.dtype == expected
        assert int(r.status) == cordavex.Status.SOLVED
        np.testing.assert_allclose(np.asarray(r.x), [1.0, -0.5, -0.5], rtol=1e-6)


@pytest.mark.parametrize(
    "values, message",
    [
        (dict(q=np.zeros(8, complex)), "q must be a real array (computed in float64); got dtype complex128"),
        (dict(lb=np.zeros(8, bool)), "lb must be a real array (computed in float64); got dtype bool"),
    ],
)
def test_arrays_that_are_not_real_are_refused_by_name(values, message):
    with x64(False):
        args = {"Q": np.eye(8, dtype=np.float32), "q": np.zeros(8, np.float32), **values}
        with pytest.raises(TypeError) as info:
            cordavex.solve_qp(**args)
        assert str(info.value) == message


def _flip_last_word(data):
    return data.at[-1, 1].set(data[-1, 1] ^ 1)


UINT32_REFUSALS = {
    "data changed": (
        _flip_last_word,
        "prepared data were made from other Q, A, G or rho than this call's, or changed since",
    ),
    "pairs flattened": (
        lambda data: data.reshape(-1),
        "prepared data must be float64 (..., length) or uint32 (..., length, 2) holding the "
        "same bytes",
    ),
    "not prepared": (
        jnp.zeros_like,
        "prepared data must be an array that prepare returned; this one does not start with "
        "its header",
    ),
}


@pytest.mark.parametrize("case", UINT32_REFUSALS)
def test_float32_solves_refuse_changed_prepared_data(case):
    # Without 64-bit types the data are uint32 pairs: changed or malformed,
    # they are refused as float64 data are.
    edit, message = UINT32_REFUSALS[case]
    d = _f32()
    with x64(False):
        prepared = cordavex.prepare(d["Q"], d["A"], d["G"], d["rho"], method="pdal")
        prepared = prepared._replace(data=edit(prepared.data))
        with pytest.raises(jax.errors.JaxRuntimeError) as info:
            jax.block_until_ready(cordavex.solve_prepared(prepared, d["q"], d["b"], d["h"]).x)
        assert message in str(info.value)
