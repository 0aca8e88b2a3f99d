"""``prepare_qp`` and ``solve_prepared_qp``: the problem as people write it,
prepared once and solved for many linear costs and right-hand sides.

The prepared problem fixes the library's rows: a side that is infinite
where ``prepare_qp`` knows it while tracing has no row, as in ``solve_qp``,
and later solves keep exactly those rows. A new side given to
``solve_prepared_qp`` as a known value is checked against them; a traced
one is read only on the rows the prepared problem has.
"""

from __future__ import annotations

import jax.numpy as jnp
import numpy as np

import cordavex._derivatives as _derivatives
from cordavex._arguments import (
    DEFAULT_EPS_ABS,
    DEFAULT_EPS_REL,
    call_dtype,
    chosen_method,
    prepared_array,
    prepared_options,
    real_array,
    switch,
)
from cordavex._library_calls import prepare
from cordavex._records import PreparedQP, Problem, QPSolution, Start
from cordavex._user_form import (
    Block,
    LibraryForm,
    Rows,
    known_value,
    library_form,
    library_start,
    shape_text,
    side_vector,
    user_solution,
)


def _rows(prepared: PreparedQP) -> Rows:
    """The library's rows that ``prepared`` fixed."""
    blocks = tuple(
        Block(source, sign, np.asarray(keep, dtype=np.int64), finite)
        for source, sign, keep, finite in zip(
            prepared._sources, prepared._signs, prepared._keeps, prepared._finite
        )
    )
    return Rows(blocks, prepared._sides)


def prepare_qp(
    Q,
    q,
    A=None,
    b=None,
    G=None,
    h=None,
    *,
    h_lower=None,
    lb=None,
    ub=None,
    rho=None,
    method="auto",
    ruiz: bool = True,
) -> PreparedQP:
    """Prepare a problem for many solves that change only q, b and the sides.

    Parameters
    ----------
    Q, q, A, b, G, h, h_lower, lb, ub, rho
        As for :func:`solve_qp`. Q, A, G and rho are fixed from here on; the
        vectors are the defaults of later solves, and which sides are
        infinite fixes the rows (see the module's notes).
    method : {"auto", "das", "pdal", "ipm"} or int, optional
        As for :func:`solve_qp` (no relaxation).
    ruiz : bool, optional
        Equilibrate the problem.

    Returns
    -------
    PreparedQP

    Raises
    ------
    TypeError, ValueError
        As for :func:`solve_qp`.
    """
    form = library_form(Q, q, A, b, G, h, h_lower, lb, ub, rho)
    problem = form.problem
    method_number = chosen_method(method, 0.0, form.rows.count, form.n)
    prepared = prepare(
        problem.Q, problem.A, problem.G, problem.rho, method=method_number, ruiz=switch(ruiz)
    )
    blocks = form.rows.blocks
    return PreparedQP(
        prepared,
        problem.q,
        problem.b,
        problem.h,
        tuple(block.finite for block in blocks),
        tuple(block.source for block in blocks),
        tuple(tuple(int(i) for i in block.keep) for block in blocks),
        tuple(block.sign for block in blocks),
        form.rows.sides,
        form.n,
        form.p,
    )


def _new_vector(name: str, value, prepared_value, size: int, dtype):
    """A new q or b, or the prepared one where none is given."""
    new = prepared_value if value is None else real_array(name, value, dtype)
    if new.shape != (size,):
        raise ValueError(
            f"{name} must have shape ({size},) like the prepared {name}; "
            f"got {shape_text(new.shape)}"
        )
    return new


def _new_side(block: Block, value, n: int, p: int, dtype):
    """The library's right-hand side of one block from a new value of its side."""
    name = block.source
    side = side_vector(name, value, n, p, dtype)
    size = side.shape[0]
    known = known_value(value, size)
    if known is not None:
        infinite = np.isposinf(block.sign * known)
        has_row = np.zeros(size, dtype=bool)
        has_row[block.keep] = True
        if block.finite is None and np.any(infinite != ~has_row):
            wrong = np.flatnonzero(infinite != ~has_row)[0]
            raise ValueError(
                f"{name}[{wrong}] = {known[wrong]:g} changes whether that row exists; the rows "
                "of a prepared problem are fixed by the sides given to prepare_qp: prepare again"
            )
    rows = block.sign * side[block.keep]
    return rows if block.finite is None else jnp.where(block.finite, rows, 1.0)


def solve_prepared_qp(
    prepared: PreparedQP,
    *,
    q=None,
    b=None,
    h=None,
    h_lower=None,
    lb=None,
    ub=None,
    init=None,
    eps_abs: float = DEFAULT_EPS_ABS,
    eps_rel: float = DEFAULT_EPS_REL,
    max_iter: int = 1000,
) -> QPSolution:
    """Solve a prepared problem with new vectors.

    Parameters
    ----------
    prepared : PreparedQP
        From :func:`prepare_qp`.
    q, b, h, h_lower, lb, ub : array_like, optional
        New linear cost, right-hand side and sides, shaped as for
        :func:`solve_qp`; each one not given keeps its value from
        :func:`prepare_qp`. A known side may change its finite values but
        not which of them are infinite; a traced side that turns +inf on a
        prepared row keeps the row, which can then never bind (multiplier
        and violation 0).
    init : QPSolution or tuple, optional
        Warm start, as for :func:`solve_qp`.
    eps_abs, eps_rel, max_iter
        As for :func:`solve_qp`.

    Returns
    -------
    QPSolution
        What :func:`solve_qp` returns for the same problem and options, bit
        for bit.

    Raises
    ------
    TypeError, ValueError
        While tracing, for an argument of the wrong type or shape, or a
        known side that changes which rows exist.
    jax.errors.JaxRuntimeError
        When run, if the prepared data do not belong to the prepared matrices.

    Notes
    -----
    Works under ``jax.jit``, ``jax.vmap`` and ``jax.lax.scan``, and is
    differentiable like :func:`solve_qp` with respect to the new vectors and
    the prepared Q, A, G and rho (through the arrays the PreparedQP holds).
    """
    if not isinstance(prepared, PreparedQP):
        raise TypeError(
            f"prepared must be a PreparedQP from prepare_qp(); got {type(prepared).__name__}"
        )
    n, p = prepared._n, prepared._p
    library = prepared.prepared
    dtype = call_dtype(
        Q=library.Q, q=q if q is not None else prepared.q, b=b if b is not None else prepared.b,
        h=h, h_lower=h_lower, lb=lb, ub=ub,
    )
    q_new = _new_vector("q", q, prepared.q.astype(dtype), n, dtype)
    m = library.A.shape[0]
    b_new = _new_vector("b", b, prepared.b.astype(dtype), m, dtype)
    rows = _rows(prepared)
    values = {"h": h, "h_lower": h_lower, "ub": ub, "lb": lb}
    for name, value in values.items():
        if value is not None and name not in prepared._sources:
            raise ValueError(
                f"{name} was not given to prepare_qp, so the prepared problem has no rows for it"
            )
    # The library form always has the block of h, so there is a piece.
    pieces = [
        prepared.h[span].astype(dtype) if values[block.source] is None
        else _new_side(block, values[block.source], n, p, dtype)
        for block, span in rows.spans()
    ]
    h_new = jnp.concatenate(pieces)
    options = prepared_options(eps_abs, eps_rel, max_iter)
    Q, A, G, rho = (v.astype(dtype) for v in (library.Q, library.A, library.G, library.rho))
    problem = Problem(Q, q_new, A, b_new, G, h_new, rho)
    form = LibraryForm(problem, rows, n, p)
    if init is not None:
        start, warm = library_start(init, form), True
    else:
        zeros = (jnp.zeros(size, dtype) for size in (n, m, rows.count))
        start, warm = Start(*zeros), False
    data = prepared_array(library.data)
    out = _derivatives.solve_prepared(options, warm, data, problem, start)
    return user_solution(form, out[0:5], out[5])
