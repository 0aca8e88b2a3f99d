"""The problem as people write it, in the library's form and back.

The user's problem

    minimise    1/2 x'Qx + q'x + sum_i rho_i dist(G_i x, [h_lower_i, h_i])
    subject to  A x = b,  lb <= x <= ub

reaches the library as its elastic form: each side of a row of G is a row of
the library's inequality block (the lower side negated), each finite bound a
row with one non-zero, and the weights of a two-sided row price both sides.
A side that is infinite has no row: when the side is known while tracing (a
NumPy array, a Python number, a concrete JAX array) the row is left out;
when it is traced (an argument of a jitted function), the row stays and is
made empty (0 <= 1), which holds whatever x is and keeps the shapes static.
The library's multipliers of the two sides of a row come back as one signed
multiplier per row.
"""

from __future__ import annotations

from typing import NamedTuple, Optional

import jax
import jax.numpy as jnp
import numpy as np

import cordavex._ffi as _ffi
from cordavex._arguments import call_dtype, real_array
from cordavex._records import Problem, QPSolution, Start

# The vectors of sides and weights that have one entry per row of G; the
# bounds have one per variable.
_ONE_PER_ROW = ("h", "h_lower", "rho")


def shape_text(shape) -> str:
    return str(tuple(shape))


def _matrix_and_vector(matrix_name, matrix, vector_name, vector, n, dtype):
    """A block of rows (matrix, right-hand side), or empty ones when both are
    absent; the messages name both arguments when they disagree."""
    if (matrix is None) != (vector is None):
        given, missing = (matrix_name, vector_name) if vector is None else (vector_name, matrix_name)
        raise ValueError(f"{given} was given without {missing}: pass both or neither")
    if matrix is None:
        return jnp.zeros((0, n), dtype), jnp.zeros((0,), dtype)
    M = real_array(matrix_name, matrix, dtype)
    v = real_array(vector_name, vector, dtype)
    if M.ndim != 2 or M.shape[1] != n:
        raise ValueError(
            f"{matrix_name} must have shape (rows, n) with n = {n} from q; got {shape_text(M.shape)}"
        )
    if v.shape != (M.shape[0],):
        raise ValueError(
            f"{vector_name} has shape {shape_text(v.shape)} but {matrix_name} has "
            f"{M.shape[0]} rows: {vector_name} must have shape ({M.shape[0]},)"
        )
    return M, v


def side_vector(name: str, value, n: int, p: int, dtype):
    """An optional vector of sides, bounds or weights: None, a scalar or one
    entry per row of G (p) or per variable (n), as ``name`` has."""
    size, words = (p, "one per row of G") if name in _ONE_PER_ROW else (n, "one per variable")
    if value is None:
        return None
    v = real_array(name, value, dtype)
    if v.ndim == 0:
        return jnp.broadcast_to(v, (size,))
    if v.shape != (size,):
        raise ValueError(
            f"{name} must be a scalar or have shape ({size},) ({words}); "
            f"got {shape_text(v.shape)}"
        )
    return v


def known_value(value, size: int) -> Optional[np.ndarray]:
    """The value of an argument known while tracing (NumPy, Python, a JAX
    array outside any trace) as a float64 vector of ``size``, or None for a
    traced one. Read from the argument as given: under jit, anything derived
    from it with jax.numpy is traced."""
    if value is None:
        return None
    try:
        known = np.asarray(value, dtype=np.float64)
    except Exception:  # a tracer: its value comes at run time
        return None
    return np.broadcast_to(known, (size,)) if known.ndim == 0 else known


class Block(NamedTuple):
    """A block of the library's inequality rows: sign * rows[keep] x <= side.

    ``source`` names the argument whose side it is (h, h_lower, ub or lb);
    ``keep`` lists the rows of the source that have a row here (all of them
    when the side is traced); ``finite`` marks, among those, the rows whose
    side is finite (None when every one is)."""

    source: str
    sign: float
    keep: np.ndarray
    finite: Optional[jax.Array]


def _block(source: str, rows, side, value, sign: float, rho):
    """The rows of one side: (G rows, h, rho, Block). ``side`` is the upper
    side (sign +1) or the lower side (sign -1), ``value`` its value when
    known while tracing; a side at +inf (upper) or -inf (lower) holds
    everywhere and has no row. Without weights (``rho`` None) the rows are
    hard."""
    count = rows.shape[0]
    if value is not None:
        keep = np.flatnonzero(~np.isposinf(sign * value))
        G = sign * rows[keep]
        h = sign * side[keep]
        finite = None
    else:
        keep = np.arange(count)
        finite = ~jnp.isposinf(sign * side)
        G = jnp.where(finite[:, None], sign * rows, 0.0)
        h = jnp.where(finite, sign * side, 1.0)
    weights = jnp.full((len(keep),), jnp.inf, side.dtype) if rho is None else rho[keep]
    return G, h, weights, Block(source, sign, keep, finite)


def _scatter(values, block: Block, count: int):
    """The block's per-row values spread over the ``count`` source rows (0
    where a row has none)."""
    if block.finite is not None:
        values = jnp.where(block.finite, values, 0.0)
    # A gather, not a scatter into zeros: each source row reads its value or
    # the 0 appended after the block's, so that over a mesh the result is
    # split as ``values`` is.
    slot = np.full(count, len(block.keep))
    slot[block.keep] = np.arange(len(block.keep))
    # Split as values are, even when the block has no rows.
    zero = jnp.zeros_like(jnp.sum(values, axis=-1, keepdims=True))
    padded = jnp.concatenate([values, zero], axis=-1)
    return padded[..., slot]


def _gather(values, block: Block):
    """The inverse of _scatter for a start point."""
    return values[..., block.keep]


class Rows(NamedTuple):
    """The library's inequality rows: the blocks of the sides of G (upper,
    then lower), then those of the bounds (upper, then lower)."""

    blocks: tuple
    sides: int  # how many of the blocks come from G

    @property
    def count(self) -> int:
        return sum(len(block.keep) for block in self.blocks)

    def spans(self) -> list:
        """Each block with the slice of the library's rows that it holds."""
        offsets = np.cumsum([0] + [len(block.keep) for block in self.blocks])
        return [
            (block, slice(lo, hi)) for block, lo, hi in zip(self.blocks, offsets[:-1], offsets[1:])
        ]


class LibraryForm(NamedTuple):
    """A problem in the library's form, with the rows it was built from."""

    problem: Problem
    rows: Rows
    n: int
    p: int  # rows of the caller's G


def library_form(Q, q, A, b, G, h, h_lower, lb, ub, rho) -> LibraryForm:
    """Check the arguments of a problem as people write it and build its
    library form."""
    h_given, h_lower_given, lb_given, ub_given = h, h_lower, lb, ub
    dtype = call_dtype(Q=Q, q=q, A=A, b=b, G=G, h=h, h_lower=h_lower, lb=lb, ub=ub, rho=rho)
    q = real_array("q", q, dtype)
    if q.ndim != 1:
        raise ValueError(f"q must have shape (n,); got {shape_text(q.shape)}")
    n = q.shape[0]
    Q = real_array("Q", Q, dtype)
    if Q.shape != (n, n):
        raise ValueError(
            f"Q has shape {shape_text(Q.shape)} but q has shape ({n},): "
            f"Q must have shape ({n}, {n})"
        )
    A, b = _matrix_and_vector("A", A, "b", b, n, dtype)
    if G is None and h_lower is not None:
        raise ValueError("h_lower was given without G: it holds the lower sides of G's rows")
    if G is None and rho is not None and np.ndim(rho) != 0:
        raise ValueError(
            "rho was given as a vector without G: it holds one weight per row of G"
        )
    G, h = _matrix_and_vector("G", G, "h", h, n, dtype)
    p = G.shape[0]
    h_lower = side_vector("h_lower", h_lower, n, p, dtype)
    lb = side_vector("lb", lb, n, p, dtype)
    ub = side_vector("ub", ub, n, p, dtype)
    rho = jnp.inf if rho is None else rho
    weights = side_vector("rho", rho, n, p, dtype)
    known = known_value(rho, p)
    if known is not None:
        bad = np.flatnonzero(np.isnan(known) | (known < 0))
        if bad.size:
            raise ValueError(
                "rho must hold non-negative weights (+inf for a hard row), got "
                f"rho[{bad[0]}] = {known[bad[0]]:g}"
            )

    identity = jnp.eye(n, dtype=dtype)
    parts = [_block("h", G, h, known_value(h_given, p), 1.0, weights)]
    if h_lower is not None:
        parts.append(_block("h_lower", G, h_lower, known_value(h_lower_given, p), -1.0, weights))
    sides = len(parts)
    if ub is not None:
        parts.append(_block("ub", identity, ub, known_value(ub_given, n), 1.0, None))
    if lb is not None:
        parts.append(_block("lb", identity, lb, known_value(lb_given, n), -1.0, None))
    rows_of_G, right_sides, weights_of_rows, blocks = zip(*parts)
    problem = Problem(
        Q,
        q,
        A,
        b,
        jnp.concatenate(rows_of_G),
        jnp.concatenate(right_sides),
        jnp.concatenate(weights_of_rows),
    )
    return LibraryForm(problem, Rows(blocks, sides), n, p)


def _differentiable_objective(problem: Problem, vectors, objective, optimal: bool):
    """The library's objective with a derivative.

    At an optimum (`optimal`) the derivative of the optimal value is, by the
    envelope theorem, that of the Lagrangian
    1/2 x'Qx + q'x + rho'v + y'(A x - b) + z'(G x - h - v) in the data, the
    point and its multipliers held fixed: x x'/2 in Q, x in q, -y in b, -z in
    h, z x' in G, v in a finite rho. No backward solve is needed. Elsewhere
    (the relaxed record) it is the objective's own through the point's
    derivative. The value stays the library's: the added term is exactly 0.
    """
    x, v, y, _, z = vectors if not optimal else (jax.lax.stop_gradient(a) for a in vectors)
    price = jnp.where(jnp.isinf(problem.rho), 0.0, problem.rho)
    value = 0.5 * x @ problem.Q @ x + problem.q @ x + price @ v
    if optimal:
        # A row never binds where its side is infinite (z = 0 there).
        rows = jnp.where(z == 0.0, 0.0, z * (problem.G @ x - problem.h - v))
        value = value + y @ (problem.A @ x - problem.b) + jnp.sum(rows)
    return jax.lax.stop_gradient(objective) + (value - jax.lax.stop_gradient(value))


def user_solution(form: LibraryForm, vectors, stats, optimal: bool = True) -> QPSolution:
    """A QPSolution from the library's record of the problem ``form`` and
    its statistics; ``optimal`` for a nominal record (see
    _differentiable_objective)."""
    rows, n, p = form.rows, form.n, form.p
    x, violation, y, _, z = vectors
    pieces = [(z[..., span], violation[..., span], block) for block, span in rows.spans()]
    z_rows = sum(block.sign * _scatter(zk, block, p) for zk, _, block in pieces[: rows.sides])
    v_rows = sum(_scatter(vk, block, p) for _, vk, block in pieces[: rows.sides])
    zeros = jnp.zeros(x.shape[:-1] + (n,), x.dtype)
    z_bounds = sum(
        (block.sign * _scatter(zk, block, n) for zk, _, block in pieces[rows.sides :]), zeros
    )
    z_lower = sum(
        (_scatter(zk, block, p) for zk, _, block in pieces[: rows.sides] if block.sign < 0),
        jnp.zeros(x.shape[:-1] + (p,), x.dtype),
    )
    z_bounds_lower = sum(
        (_scatter(zk, block, n) for zk, _, block in pieces[rows.sides :] if block.sign < 0), zeros
    )
    figures = dict(zip(_ffi.STATISTICS, (stats[..., k] for k in range(len(_ffi.STATISTICS)))))
    return QPSolution(
        x=x,
        y=y,
        z=z_rows,
        z_bounds=z_bounds,
        violation=v_rows,
        status=figures["status"].astype(jnp.int32),
        iterations=figures["iterations"].astype(jnp.int32),
        primal_residual=jax.lax.stop_gradient(figures["primal_residual"]),
        dual_residual=jax.lax.stop_gradient(figures["dual_residual"]),
        gap=jax.lax.stop_gradient(figures["gap"]),
        objective=_differentiable_objective(form.problem, vectors, figures["objective"], optimal),
        z_lower=z_lower,
        z_bounds_lower=z_bounds_lower,
    )


def library_start(init, form: LibraryForm) -> Start:
    """The library's start point from a previous solution or a tuple, for
    the problem ``form``; signed multipliers split into the two sides they
    came from."""
    n, m, p, rows = form.n, form.problem.A.shape[0], form.p, form.rows
    if isinstance(init, QPSolution):
        x, y, z, z_bounds = init.x, init.y, init.z, init.z_bounds
    else:
        try:
            values = tuple(init)
        except TypeError:
            raise TypeError(
                "init must be a QPSolution or a tuple (x, y, z) or (x, y, z, z_bounds)"
            ) from None
        if len(values) not in (3, 4):
            raise TypeError(
                "init must be a QPSolution or a tuple (x, y, z) or (x, y, z, z_bounds); "
                f"got a sequence of {len(values)}"
            )
        x, y, z = values[:3]
        z_bounds = values[3] if len(values) == 4 else None
    dtype = form.problem.q.dtype
    x = real_array("init x", x, dtype)
    y = real_array("init y", y, dtype)
    z = real_array("init z", z, dtype)
    z_bounds = jnp.zeros(n, dtype) if z_bounds is None else real_array("init z_bounds", z_bounds, dtype)
    for name, value, size in (("x", x, n), ("y", y, m), ("z", z, p), ("z_bounds", z_bounds, n)):
        if value.shape != (size,):
            raise ValueError(
                f"init {name} must have shape ({size},) like the solution's {name}; "
                f"got {shape_text(value.shape)}"
            )
    pieces = [
        _gather(jnp.maximum(block.sign * (z if k < rows.sides else z_bounds), 0.0), block)
        for k, block in enumerate(rows.blocks)
    ]
    return Start(x, y, jnp.concatenate(pieces))
