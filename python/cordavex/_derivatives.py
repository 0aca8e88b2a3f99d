"""The derivative rules of the solves.

Each solve is an FFI call wrapped in ``jax.custom_vjp``; its backward rule is
another FFI call, ``CordavexSolveBackwardVectors``, which solves the adjoint
system at the point the solve returned. The rules take the problem as a
:class:`~cordavex._records.Problem` and the start point as a
:class:`~cordavex._records.Start`, and return the raw results of the
handlers (see ``_ffi``); the public functions build their records from them.

Forward-mode differentiation (``jax.jvp``, ``jax.jacfwd``) is not provided:
JAX refuses it for a ``custom_vjp`` function, and the solves say so in their
own words.
"""

from __future__ import annotations

import functools

import jax
import jax.numpy as jnp
from jax.custom_derivatives import SymbolicZero

import cordavex._ffi as _ffi
from cordavex._arguments import METHODS, Options, PreparedOptions
from cordavex._records import Problem, Start

FORWARD_MODE_MESSAGE = (
    "cordavex solves are differentiated in reverse mode only: use jax.grad, "
    "jax.vjp or jax.jacrev (jax.jvp and jax.jacfwd are not supported)"
)


def _relaxes(method: int, target_kappa: float, p: int) -> bool:
    # The handler fills the second record by a relaxation exactly when this
    # holds; otherwise the second record is a copy of the first.
    return method in (METHODS["pdal"], METHODS["ipm"]) and target_kappa > 0.0 and p > 0


def _add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    return Problem(*(x + y for x, y in zip(a, b)))


def _is_zero(cotangent) -> bool:
    return isinstance(cotangent, SymbolicZero)


def _instantiate(cotangents) -> tuple:
    return tuple(
        jnp.zeros(c.shape, c.dtype) if _is_zero(c) else c for c in cotangents
    )


def _outer(a, b):
    return a[..., :, None] * b[..., None, :]


def _backward(problem: Problem, record, cotangents, linearisation):
    """The gradients of the data for one record, as a Problem, or None when
    nothing flows back through it (every cotangent is a symbolic zero: the
    loss does not read the record), which saves the call.

    The library returns the gradients of q, b, h and rho; those of Q, A and G
    are outer products of them with the point, formed here so that XLA forms
    none that the program does not read: the rows of a Jacobian in q, b or h
    then cost a solve each, not a matrix each. The products are those the
    library's own backward handler writes (its rows -0.5 (u x' + x u'),
    -(y u' + mu x') and -(z u' + nu x') with u = -q_bar, mu = b_bar,
    nu = h_bar), and a zero cotangent gives zero gradients whatever the
    point holds, as there.
    """
    if all(_is_zero(c) for c in cotangents):
        return None
    cotangents = _instantiate(cotangents)
    q_bar, b_bar, h_bar, rho_bar = _ffi.solve_backward_vectors_call(
        *problem, record, cotangents, linearisation=linearisation
    )
    x, y, z = record[0], record[2], record[4]
    u = -q_bar
    zero = functools.reduce(jnp.logical_and, [jnp.all(c == 0, axis=-1) for c in cotangents])

    def product(value):
        return jnp.where(zero[..., None, None], jnp.zeros_like(value), value)

    return Problem(
        Q=product(-0.5 * (_outer(u, x) + _outer(x, u))),
        q=q_bar,
        A=product(-1.0 * (_outer(y, u) + _outer(b_bar, x))),
        b=b_bar,
        G=product(-1.0 * (_outer(z, u) + _outer(h_bar, x))),
        h=h_bar,
        rho=rho_bar,
    )


def _values(primals):
    # With symbolic zeros, a forward rule receives each array of a record
    # wrapped with whether it is differentiated.
    return type(primals)(*(p.value for p in primals))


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
def _solve(options: Options, target_kappa: float, problem: Problem):
    """The 11 results of a cold solve (``CordavexSolveBatch``), differentiable."""
    return _ffi.solve_call(*problem, target_kappa=target_kappa, **options._asdict())


def _solve_fwd(options, target_kappa, primals):
    problem = _values(primals)
    out = _solve(options, target_kappa, problem)
    return out, (problem, out)


def _solve_bwd(options, target_kappa, residuals, cotangents):
    problem, out = residuals
    nominal, relaxed = out[0:5], out[5:10]
    nominal_bar, relaxed_bar = cotangents[0:5], cotangents[5:10]
    if _relaxes(options.method, target_kappa, problem.h.shape[0]):
        grads = _add(
            _backward(problem, nominal, nominal_bar, _ffi.NOMINAL),
            _backward(problem, relaxed, relaxed_bar, _ffi.RELAXED),
        )
    else:
        # The second record is the first: their cotangents add up.
        both = tuple(
            b if _is_zero(a) else a if _is_zero(b) else a + b
            for a, b in zip(nominal_bar, relaxed_bar)
        )
        grads = _backward(problem, nominal, both, _ffi.NOMINAL)
    return (grads,)


_solve.defvjp(_solve_fwd, _solve_bwd, symbolic_zeros=True)
solve = _reverse_only(_solve)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0,))
def _solve_warm(options: Options, problem: Problem, start: Start):
    """The 6 results of a warm solve (``CordavexSolveWarmBatch``), differentiable."""
    return _ffi.solve_warm_call(*problem, *start, **options._asdict())


def _solve_warm_fwd(options, problem, start):
    problem = _values(problem)
    out = _solve_warm(options, problem, _values(start))
    return out, (problem, out)


def _solve_warm_bwd(options, residuals, cotangents):
    problem, out = residuals
    grads = _backward(problem, out[0:5], cotangents[0:5], _ffi.NOMINAL)
    # The solution does not depend on where the solve started.
    return grads, None


_solve_warm.defvjp(_solve_warm_fwd, _solve_warm_bwd, symbolic_zeros=True)
solve_warm = _reverse_only(_solve_warm)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1))
def _solve_prepared(
    options: PreparedOptions, warm: bool, data, problem: Problem, start: Start
):
    """The 6 results of a prepared solve (``CordavexSolvePrepared``), differentiable."""
    return _ffi.solve_prepared_call(
        data, *problem, *start, warm=int(warm), **options._asdict()
    )


def _solve_prepared_fwd(options, warm, data, problem, start):
    problem = _values(problem)
    out = _solve_prepared(options, warm, data.value, problem, _values(start))
    return out, (problem, out)


def _solve_prepared_bwd(options, warm, residuals, cotangents):
    problem, out = residuals
    grads = _backward(problem, out[0:5], cotangents[0:5], _ffi.NOMINAL)
    # The prepared data are a function of Q, A, G and rho, whose gradients
    # come through the arguments themselves; the solution does not depend on
    # where the solve started.
    return None, grads, None


_solve_prepared.defvjp(_solve_prepared_fwd, _solve_prepared_bwd, symbolic_zeros=True)
solve_prepared = _reverse_only(_solve_prepared)
