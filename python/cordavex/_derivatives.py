"""The derivative rules of the two solves.

Each solve is an FFI call wrapped in ``jax.custom_vjp``; its backward rule is
another FFI call, ``CordavexSolveBackward``, which solves the adjoint system
at the point the solve returned. The rules work on the raw results of the
handlers (see ``_ffi``); the public API builds its records from them.

Forward-mode differentiation (``jax.jvp``, ``jax.jacfwd``) is not provided:
JAX refuses it for a ``custom_vjp`` function, and the solves say so in their
own words.
"""

from __future__ import annotations

import functools
from typing import NamedTuple

import jax
import jax.numpy as jnp

from cordavex import _ffi

PDAL, IPM = 1, 2

FORWARD_MODE_MESSAGE = (
    "cordavex solves are differentiated in reverse mode only: use jax.grad, "
    "jax.vjp or jax.jacrev (jax.jvp and jax.jacfwd are not supported)"
)


class Options(NamedTuple):
    """The static options of a solve, hashable for ``nondiff_argnums``."""

    eps_abs: float
    max_iter: int
    ruiz: int
    method: int


def _relaxes(method: int, target_kappa: float, p: int) -> bool:
    # The handler fills the second record by a relaxation exactly when this
    # holds; otherwise the second record is a copy of the first.
    return method in (PDAL, IPM) and target_kappa > 0.0 and p > 0


def _add(a, b):
    return tuple(x + y for x, y in zip(a, b))


def _reverse_only(rule):
    """``rule`` with JAX's refusal of forward mode replaced by ours."""

    @functools.wraps(rule)
    def call(*args):
        try:
            return rule(*args)
        except TypeError as error:
            # JAX raises this when a forward-mode tracer reaches the rule.
            if "forward-mode" not in str(error):
                raise
            raise TypeError(FORWARD_MODE_MESSAGE) from error

    return call


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1))
def _solve(options: Options, target_kappa: float, Q, q, A, b, G, h, rho):
    """The 11 results of ``CordavexSolve``, differentiable in the data."""
    return _ffi.solve_call(
        Q, q, A, b, G, h, rho, target_kappa=target_kappa, **options._asdict()
    )


def _solve_fwd(options, target_kappa, *problem):
    out = _solve(options, target_kappa, *problem)
    return out, (problem, out)


def _solve_bwd(options, target_kappa, residuals, cotangents):
    problem, out = residuals
    nominal, relaxed = out[0:5], out[5:10]
    nominal_bar, relaxed_bar = cotangents[0:5], cotangents[5:10]
    p = problem[5].shape[0]
    if _relaxes(options.method, target_kappa, p):
        return _add(
            _ffi.solve_backward_call(
                *problem, nominal, nominal_bar, linearisation=_ffi.NOMINAL
            ),
            _ffi.solve_backward_call(
                *problem, relaxed, relaxed_bar, linearisation=_ffi.RELAXED
            ),
        )
    # The second record is the first: their cotangents add up.
    return _ffi.solve_backward_call(
        *problem, nominal, _add(nominal_bar, relaxed_bar), linearisation=_ffi.NOMINAL
    )


_solve.defvjp(_solve_fwd, _solve_bwd)
solve = _reverse_only(_solve)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0,))
def _solve_warm(options: Options, Q, q, A, b, G, h, rho, x0, y0, z0):
    """The 6 results of ``CordavexSolveWarm``, differentiable in the data."""
    return _ffi.solve_warm_call(Q, q, A, b, G, h, rho, x0, y0, z0, **options._asdict())


def _solve_warm_fwd(options, *args):
    out = _solve_warm(options, *args)
    return out, (args, out)


def _solve_warm_bwd(options, residuals, cotangents):
    args, out = residuals
    problem, start = args[:7], args[7:]
    grads = _ffi.solve_backward_call(
        *problem, out[0:5], cotangents[0:5], linearisation=_ffi.NOMINAL
    )
    # The solution does not depend on where the solve started.
    return grads + tuple(jnp.zeros_like(v) for v in start)


_solve_warm.defvjp(_solve_warm_fwd, _solve_warm_bwd)
solve_warm = _reverse_only(_solve_warm)
