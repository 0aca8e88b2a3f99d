"""Loading ``libcordavex_jax_ffi`` and making its XLA FFI calls.

This module is the only place that knows the handlers' calling convention:
the target names, the attribute names and their exact types, and the order
and shapes of the argument and result buffers. It validates nothing the
handlers validate themselves, so that the public API and the tests can reach
every check the library makes.
"""

from __future__ import annotations

import ctypes
from pathlib import Path

import jax
import jax.numpy as jnp
import numpy as np

from ._batched_calls import batched_call

LIBRARY_NAME = "libcordavex_jax_ffi.so"

# The targets carry the names of the handler symbols they wrap. The first two
# solve one problem per call; the others take any number of leading batch
# dimensions, which is how jax.vmap reaches them (see _call).
SOLVE_TARGET = "CordavexSolve"
SOLVE_WARM_TARGET = "CordavexSolveWarm"
SOLVE_BATCH_TARGET = "CordavexSolveBatch"
SOLVE_WARM_BATCH_TARGET = "CordavexSolveWarmBatch"
SOLVE_BACKWARD_TARGET = "CordavexSolveBackward"
SOLVE_BACKWARD_VECTORS_TARGET = "CordavexSolveBackwardVectors"
PREPARE_TARGET = "CordavexPrepare"
SOLVE_PREPARED_TARGET = "CordavexSolvePrepared"
# The batched targets' twins for float32 arrays: they widen the arguments to
# float64, run the same call and round the results to float32.
FLOAT32_TWINS = {
    target: target + "F32"
    for target in (
        SOLVE_BATCH_TARGET,
        SOLVE_WARM_BATCH_TARGET,
        SOLVE_BACKWARD_TARGET,
        SOLVE_BACKWARD_VECTORS_TARGET,
        PREPARE_TARGET,
        SOLVE_PREPARED_TARGET,
    )
}
TARGETS = (SOLVE_TARGET, SOLVE_WARM_TARGET, *FLOAT32_TWINS, *FLOAT32_TWINS.values())
BATCHED_TARGETS = (*FLOAT32_TWINS, *FLOAT32_TWINS.values())

# The linearisations of the backward handler: the optimality conditions of
# the solution, with its active rows held, or the kappa-relaxed conditions.
NOMINAL, RELAXED = 0, 1


def _load_library() -> ctypes.CDLL:
    path = Path(__file__).with_name(LIBRARY_NAME)
    if not path.exists():
        raise ImportError(
            f"cordavex: {LIBRARY_NAME} not found next to {__file__}; "
            "install the package with `pip install .` so that the library is built"
        )
    return ctypes.cdll.LoadLibrary(str(path))


def _register(lib: ctypes.CDLL) -> None:
    for target in TARGETS:
        jax.ffi.register_ffi_target(
            target, jax.ffi.pycapsule(getattr(lib, target)), platform="cpu"
        )


# Python imports a module once per process, so the targets are registered once.
_LIB = _load_library()
_register(_LIB)
_LIB.CordavexPreparedLength.argtypes = [ctypes.c_int64] * 4
_LIB.CordavexPreparedLength.restype = ctypes.c_int64


def prepared_length(method: int, n: int, m: int, p: int) -> int:
    """The length of the prepared data of a problem of sizes n, m, p, as the
    library lays them out; -1 for a method it does not know."""
    return int(_LIB.CordavexPreparedLength(method, n, m, p))


def _arrays(values) -> tuple[list[jax.Array], np.dtype]:
    """``values`` as JAX arrays and the floating type they share (float64 or
    float32: the public functions convert every array of a call to one)."""
    arrays = [jnp.asarray(v) for v in values]
    dtype = np.dtype(arrays[0].dtype)
    if dtype not in (np.float64, np.float32) or any(a.dtype != dtype for a in arrays):
        raise TypeError(
            "the arrays of a library call must all be float64 or all float32; got "
            + ", ".join(str(a.dtype) for a in arrays)
        )
    return arrays, dtype


def _target_for(target: str, dtype: np.dtype) -> str:
    """``target``, or its float32 twin for float32 arrays."""
    if dtype == np.float64:
        return target
    if target not in FLOAT32_TWINS:
        raise TypeError(f"{target} takes float64 arrays only; got {dtype}")
    return FLOAT32_TWINS[target]


# The statistics that the batched targets return for each record, in this
# order (see STATISTICS): the status, the iterations, then the primal
# residual, dual residual, duality gap and objective that the library
# measures on the caller's problem.
STATISTICS = ("status", "iterations", "primal_residual", "dual_residual", "gap", "objective")


def _result_shapes(
    n: int, m: int, p: int, solutions: int, target: str, dtype=np.float64
) -> list[jax.ShapeDtypeStruct]:
    # Each solution is x, violation, y, violation_dual, z. The one-problem
    # targets follow them with one solved flag per solution plus the
    # iterations; the batched targets with STATISTICS per solution.
    if target in BATCHED_TARGETS:
        stats = (solutions, len(STATISTICS)) if solutions > 1 else (len(STATISTICS),)
    else:
        stats = (solutions + 1,)
    shapes = [(n,), (p,), (m,), (p,), (p,)] * solutions + [stats]
    return [jax.ShapeDtypeStruct(s, dtype) for s in shapes]


def _sizes(q, b, h) -> tuple[int, int, int]:
    # The handlers read n, m and p from the first dimensions of q, b and h.
    return tuple(int(np.shape(v)[0]) if np.ndim(v) else 0 for v in (q, b, h))


def _call(target, result_shapes, **attributes):
    """The FFI call of ``target`` with ``attributes``. A batched target is
    called once for a whole jax.vmap batch, and split along a batch that is
    sharded over a mesh (see _batched_calls); a one-problem target is called
    once per problem of a batch."""
    if target in BATCHED_TARGETS:
        return batched_call(target, result_shapes, **attributes)
    call = jax.ffi.ffi_call(target, result_shapes, vmap_method="sequential")
    return lambda *args: call(*args, **attributes)


def _common_attributes(target, eps_abs, eps_rel, max_iter, ruiz, method) -> dict:
    # The one-problem targets have no eps_rel attribute: theirs is the
    # absolute rule, which they are only asked for.
    attrs = {
        "eps_abs": np.float64(eps_abs),
        "max_iter": np.int64(max_iter),
        "ruiz": np.int64(ruiz),
        "method": np.int64(method),
    }
    if target in BATCHED_TARGETS:
        attrs["eps_rel"] = np.float64(eps_rel)
    elif eps_rel != 0.0:
        raise ValueError(f"{target} has no relative tolerance; got eps_rel={eps_rel!r}")
    return attrs


def solve_call(
    Q,
    q,
    A,
    b,
    G,
    h,
    rho,
    *,
    eps_abs,
    max_iter,
    ruiz,
    target_kappa,
    method,
    eps_rel=0.0,
    target=SOLVE_BATCH_TARGET,
):
    """Call ``CordavexSolveBatch`` (or ``target``) and return its 11 results.

    Parameters
    ----------
    Q, q, A, b, G, h, rho : array_like
        The problem, all float64 or all float32 (the float32 twin of the
        target is called then), passed as they are: (n, n), (n,),
        (m, n), (m,), (p, n), (p,), (p,). n, m and p are the first dimensions
        of q, b and h; the handler checks the other sizes.
    eps_abs, target_kappa : float
        Passed as f64 attributes.
    eps_rel : float
        Passed as an f64 attribute to the batched target; the one-problem
        target takes only 0 (and no attribute).
    max_iter, ruiz, method : int
        Passed as i64 attributes.
    target : str
        SOLVE_BATCH_TARGET, or SOLVE_TARGET for the one-problem handler.

    Returns
    -------
    tuple of jax.Array
        x (n,), violation (p,), y (m,), violation_dual (p,), z (p,), the same
        five for the relaxed solution, and the statistics: (2, 6), STATISTICS
        of each solution, from the batched target; (3,), first solved, first
        iterations, second solved, from SOLVE_TARGET.
    """
    args, dtype = _arrays((Q, q, A, b, G, h, rho))
    n, m, p = _sizes(q, b, h)
    target = _target_for(target, dtype)
    attrs = _common_attributes(target, eps_abs, eps_rel, max_iter, ruiz, method)
    shapes = _result_shapes(n, m, p, 2, target, dtype)
    return tuple(_call(target, shapes, target_kappa=np.float64(target_kappa), **attrs)(*args))


def solve_warm_call(
    Q,
    q,
    A,
    b,
    G,
    h,
    rho,
    x0,
    y0,
    z0,
    *,
    eps_abs,
    max_iter,
    ruiz,
    method,
    eps_rel=0.0,
    target=SOLVE_WARM_BATCH_TARGET,
):
    """Call ``CordavexSolveWarmBatch`` (or ``target``) and return its 6 results.

    Parameters
    ----------
    Q, q, A, b, G, h, rho : array_like
        The problem, as for :func:`solve_call`.
    x0, y0, z0 : array_like
        The start point, (n,), (m,), (p,); the handler checks these shapes.
    eps_abs : float
        Passed as an f64 attribute.
    eps_rel : float
        As for :func:`solve_call`.
    max_iter, ruiz, method : int
        Passed as i64 attributes.
    target : str
        SOLVE_WARM_BATCH_TARGET, or SOLVE_WARM_TARGET for the one-problem
        handler.

    Returns
    -------
    tuple of jax.Array
        x (n,), violation (p,), y (m,), violation_dual (p,), z (p,) and the
        statistics: (6,), STATISTICS, from the batched target; (2,), solved
        and iterations, from SOLVE_WARM_TARGET.
    """
    args, dtype = _arrays((Q, q, A, b, G, h, rho, x0, y0, z0))
    n, m, p = _sizes(q, b, h)
    target = _target_for(target, dtype)
    attrs = _common_attributes(target, eps_abs, eps_rel, max_iter, ruiz, method)
    return tuple(_call(target, _result_shapes(n, m, p, 1, target, dtype), **attrs)(*args))


# Prepared data are doubles whose bits must be kept: a float64 vector where
# JAX has 64-bit types, and where it has not, a uint32 array (length, 2)
# holding the same bytes, which the float32 handlers read and write as well.
def _prepared_shape(length: int) -> jax.ShapeDtypeStruct:
    if jax.config.jax_enable_x64:
        return jax.ShapeDtypeStruct((length,), jnp.float64)
    return jax.ShapeDtypeStruct((length, 2), jnp.uint32)


def _prepared_data(data, dtype: np.dtype) -> jax.Array:
    """Prepared data as the handler for arrays of ``dtype`` takes them: the
    float64 handler reads doubles only, so the uint32 form is reinterpreted
    (JAX then has 64-bit types, or the arrays would not be float64)."""
    data = jnp.asarray(data)
    if dtype == np.float64 and data.dtype == jnp.uint32:
        return jax.lax.bitcast_convert_type(data, jnp.float64)
    return data


def prepare_call(Q, A, G, rho, *, method, ruiz):
    """Call ``CordavexPrepare`` and return the prepared data of (Q, A, G, rho).

    Parameters
    ----------
    Q, A, G, rho : array_like
        (n, n), (m, n), (p, n), (p,): n is the last dimension of Q, m the
        rows of A, p the length of rho.
    method, ruiz : int
        Passed as i64 attributes. A method the library does not know is
        refused here, since the data's length depends on it.

    Returns
    -------
    jax.Array
        float64 of shape (length,), length = prepared_length(method, n, m,
        p), where JAX has 64-bit types; uint32 of shape (length, 2) holding
        the same bytes where it has not.
    """
    args, dtype = _arrays((Q, A, G, rho))
    n, m, p = int(np.shape(Q)[-1]), int(np.shape(A)[-2]), int(np.shape(rho)[-1])
    length = prepared_length(method, n, m, p)
    if length < 0:
        raise ValueError(f"method must be 0 (das), 1 (pdal) or 2 (ipm); got {method!r}")
    target = _target_for(PREPARE_TARGET, dtype)
    call = _call(target, _prepared_shape(length), method=np.int64(method), ruiz=np.int64(ruiz))
    return call(*args)


def solve_prepared_call(
    data, Q, q, A, b, G, h, rho, x0, y0, z0, *, eps_abs, max_iter, warm, eps_rel=0.0
):
    """Call ``CordavexSolvePrepared`` and return its 6 results.

    Parameters
    ----------
    data : array_like
        Prepared data of (Q, A, G, rho), from :func:`prepare_call`.
    Q, q, A, b, G, h, rho : array_like
        The problem, as for :func:`solve_call`.
    x0, y0, z0 : array_like
        The start point, (n,), (m,), (p,); read only when ``warm``.
    eps_abs, eps_rel : float
        Passed as f64 attributes.
    max_iter, warm : int
        Passed as i64 attributes.

    Returns
    -------
    tuple of jax.Array
        x (n,), violation (p,), y (m,), violation_dual (p,), z (p,) and the
        statistics (6,), STATISTICS.
    """
    args, dtype = _arrays((Q, q, A, b, G, h, rho, x0, y0, z0))
    n, m, p = _sizes(q, b, h)
    target = _target_for(SOLVE_PREPARED_TARGET, dtype)
    args = [_prepared_data(data, dtype), *args]
    attrs = {
        "eps_abs": np.float64(eps_abs),
        "eps_rel": np.float64(eps_rel),
        "max_iter": np.int64(max_iter),
        "warm": np.int64(warm),
    }
    return tuple(_call(target, _result_shapes(n, m, p, 1, target, dtype), **attrs)(*args))


def solve_backward_call(Q, q, A, b, G, h, rho, point, cotangent, *, linearisation):
    """Call ``CordavexSolveBackward`` and return the gradients of the data.

    Parameters
    ----------
    Q, q, A, b, G, h, rho : array_like
        The problem, as for :func:`solve_call`.
    point : sequence of 5 array_like
        The record the solve returned: x (n,), violation (p,), y (m,),
        violation_dual (p,), z (p,).
    cotangent : sequence of 5 array_like
        The cotangents of those five vectors, same shapes.
    linearisation : int
        NOMINAL or RELAXED: the conditions the record satisfies. Passed as an
        i64 attribute.

    Returns
    -------
    tuple of jax.Array
        The gradients of Q (n, n), q (n,), A (m, n), b (m,), G (p, n),
        h (p,) and rho (p,).
    """
    args, dtype = _arrays((Q, q, A, b, G, h, rho, *point, *cotangent))
    shapes = [jax.ShapeDtypeStruct(v.shape, dtype) for v in args[:7]]
    target = _target_for(SOLVE_BACKWARD_TARGET, dtype)
    return tuple(_call(target, shapes, linearisation=np.int64(linearisation))(*args))


def solve_backward_vectors_call(Q, q, A, b, G, h, rho, point, cotangent, *, linearisation):
    """Call ``CordavexSolveBackwardVectors``: the gradients of q (n,), b (m,),
    h (p,) and rho (p,) that :func:`solve_backward_call` returns, bit for bit,
    without those of the matrices. Arguments as for that function."""
    args, dtype = _arrays((Q, q, A, b, G, h, rho, *point, *cotangent))
    shapes = [jax.ShapeDtypeStruct(args[k].shape, dtype) for k in (1, 3, 5, 6)]
    target = _target_for(SOLVE_BACKWARD_VECTORS_TARGET, dtype)
    return tuple(_call(target, shapes, linearisation=np.int64(linearisation))(*args))
