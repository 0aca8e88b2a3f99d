"""The records the package returns and passes around.

The public results (``Solution``, ``SolveResult``, ``Prepared``,
``PreparedQP``, ``QPSolution`` and the ``Status`` values it holds) and the
two records in which the library's form travels inside the package,
``Problem`` and ``Start``. All but ``Status`` are pytrees of arrays: they
pass through ``jax.jit``, ``jax.vmap`` and ``jax.lax.scan``.
"""

from __future__ import annotations

import enum
import textwrap
from typing import NamedTuple, Optional

import jax
import numpy as np


class Problem(NamedTuple):
    """A problem in the library's elastic form, as arrays of one floating type.

    The fields are in the order in which the handlers take their buffers:
    Q (n, n), q (n,), A (m, n), b (m,), G (p, n), h (p,), rho (p,).
    """

    Q: jax.Array
    q: jax.Array
    A: jax.Array
    b: jax.Array
    G: jax.Array
    h: jax.Array
    rho: jax.Array


class Start(NamedTuple):
    """A start point of the library's form: x0 (n,), y0 (m,), z0 (p,)."""

    x0: jax.Array
    y0: jax.Array
    z0: jax.Array


class Solution(NamedTuple):
    """One solution of the elastic problem, in the caller's units.

    Attributes
    ----------
    x : jax.Array, shape (n,)
        Primal point.
    violation : jax.Array, shape (p,)
        max(0, Gx - h) per inequality row, as the solver reports it. A row
        of weight 0 may be violated for free, so there any value at least
        max(0, Gx - h) is optimal, and the interior-point method may report
        one above it.
    y : jax.Array, shape (m,)
        Multipliers of the equality rows.
    violation_dual : jax.Array, shape (p,)
        Multiplier of each row's violation bound, rho - z at an optimum
        (inf for a hard row that holds).
    z : jax.Array, shape (p,)
        Multipliers of the inequality rows, 0 <= z <= rho.
    solved : jax.Array, shape (), bool
        True when the solver's convergence test passed. An iteration limit, a
        numerical failure or detected infeasibility leave it False; the
        vectors then hold the solver's last point.
    iterations : jax.Array, shape (), int32
        Iterations the solver counted.
    """

    x: jax.Array
    violation: jax.Array
    y: jax.Array
    violation_dual: jax.Array
    z: jax.Array
    solved: jax.Array
    iterations: jax.Array


class SolveResult(NamedTuple):
    """The two solutions of a cold solve.

    Attributes
    ----------
    solution : Solution
        The solution of the problem.
    relaxed : Solution
        The kappa-relaxed solution when one was asked for (``target_kappa`` >
        0 with a method that relaxes); otherwise a copy of ``solution``. Its
        ``iterations`` are those of the solve it started from, which is the
        only count the library reports.
    """

    solution: Solution
    relaxed: Solution


class Prepared(NamedTuple):
    """The matrices of a problem with what the library computed from them.

    Made by :func:`prepare`, used by :func:`solve_prepared`. A pytree of
    arrays: it passes through ``jax.jit``, ``jax.vmap`` and ``jax.lax.scan``
    like any other argument.

    Attributes
    ----------
    Q, A, G, rho : jax.Array
        The problem's matrices and weights, (n, n), (m, n), (p, n), (p,).
    data : jax.Array
        The library's prepared data of them: the equilibration (every
        method) and the factors (das), with a header that names the method,
        the sizes and a fingerprint of Q, A, G and rho. Doubles: float64 of
        shape (length,) where JAX has 64-bit types, and where it has not
        uint32 of shape (length, 2) holding the same bytes (JAX would round
        float64 data to float32); either serves a solve of either type.
    """

    Q: jax.Array
    A: jax.Array
    G: jax.Array
    rho: jax.Array
    data: jax.Array


@jax.tree_util.register_pytree_node_class
class PreparedQP:
    """A problem as :func:`solve_qp` takes it, prepared for
    :func:`solve_prepared_qp`. A pytree of arrays: it passes through
    ``jax.jit``, ``jax.vmap`` and ``jax.lax.scan`` like any argument.

    Attributes
    ----------
    prepared : cordavex.Prepared
        The library form's matrices with their prepared data.
    q, b, h : jax.Array
        The library form's linear cost and right-hand sides given to
        :func:`prepare_qp`, which a solve uses where it is given no other.
    """

    # The other attributes hold, block by block, the library's rows that the
    # prepared problem fixed; _prepared_qp reads them back as its Rows.
    def __init__(self, prepared, q, b, h, finite, sources, keeps, signs, sides, n, p):
        self.prepared = prepared
        self.q, self.b, self.h = q, b, h
        self._finite = tuple(finite)  # per block: mask of finite sides, or None
        self._sources = sources  # per block: the argument whose side it is
        self._keeps = keeps  # per block: the source rows that have a row
        self._signs = signs  # per block: +1 for an upper side, -1 for a lower one
        self._sides, self._n, self._p = sides, n, p

    def tree_flatten(self):
        children = (self.prepared, self.q, self.b, self.h, self._finite)
        aux = (self._sources, self._keeps, self._signs, self._sides, self._n, self._p)
        return children, aux

    @classmethod
    def tree_unflatten(cls, aux, children):
        prepared, q, b, h, finite = children
        sources, keeps, signs, sides, n, p = aux
        return cls(prepared, q, b, h, finite, sources, keeps, signs, sides, n, p)


class Status(enum.IntEnum):
    """How a solve ended; ``QPSolution.status`` holds these values."""

    def __new__(cls, value: int, meaning: str):
        member = int.__new__(cls, value)
        member._value_ = value
        member.__doc__ = meaning
        return member

    UNSOLVED = 0, "No method finished the record (never returned by a finished solve)."
    SOLVED = 1, (
        "The method converged and the library checked the point's stationarity, "
        "feasibility, multiplier signs and duality gap in the caller's units, each "
        "within eps_abs + eps_rel * size, size the largest of its terms."
    )
    MAX_ITERATIONS = 2, "The iteration limit came first; the record holds the last point."
    NUMERICAL_ERROR = 3, (
        "A factorisation failed, the data hold NaN or inf, or a solved claim did not "
        "survive its check, not even within the rounding floor that ALMOST_SOLVED allows."
    )
    PRIMAL_INFEASIBLE = 4, (
        "The equality rows and the hard rows admit no point; y, z and z_bounds (with "
        "z_lower and z_bounds_lower) hold a checked certificate."
    )
    DUAL_INFEASIBLE = 5, (
        "The objective is unbounded below on the feasible set; x holds a checked "
        "direction of descent."
    )
    ALMOST_SOLVED = 6, (
        "The method stopped where the rounding of the data's terms stands between its "
        "point and the tolerances: every residual is within "
        "eps_abs + (eps_rel + 2.2e-13) * size (a thousand rounding units of its terms) "
        "but not within the tolerances asked for. The point and its figures show how "
        "close it came."
    )


# help(Status) lists what each value means.
Status.__doc__ += "\n\n" + "\n".join(
    f"{member.name} = {member.value}\n" + textwrap.indent(textwrap.fill(member.__doc__, 72), "    ")
    for member in Status
)


class QPSolution(NamedTuple):
    """The result of :func:`solve_qp`, a pytree of arrays.

    With ``h_lower <= G x <= h`` and ``lb <= x <= ub``, the multipliers
    satisfy ``Q x + q + A'y + G'z + z_bounds = 0`` at an optimum: ``z_i >= 0``
    when the upper side of row i binds, ``<= 0`` when the lower side does,
    and ``|z_i| <= rho_i``; likewise ``z_bounds``.

    Attributes
    ----------
    x : jax.Array, shape (n,)
    y : jax.Array, shape (m,)
        Multipliers of ``A x = b``.
    z : jax.Array, shape (p,)
        Signed multipliers of the rows of G.
    z_bounds : jax.Array, shape (n,)
        Signed multipliers of the bounds (0 where a variable has none).
    violation : jax.Array, shape (p,)
        How far each row of G is outside [h_lower, h], as the method reports
        it (0 on hard rows).
    z_lower, z_bounds_lower : jax.Array, shapes (p,) and (n,)
        The multipliers of the lower sides alone (``>= 0``; 0 where a row or
        variable has none): those of the upper sides are ``z + z_lower`` and
        ``z_bounds + z_bounds_lower``. They differ from ``max(-z, 0)`` only
        where both sides of a row carry a multiplier, as in the certificate
        of a hard row whose own interval is empty (``h_lower > h``,
        ``lb > ub``), which the signed ``z`` cannot show.
    status : jax.Array, int32
        A :class:`Status` value.
    iterations : jax.Array, int32
        Iterations the method counted (for a relaxed record: its steps).
    primal_residual, dual_residual, gap, objective : jax.Array, the call's type
        Measured by the library on the problem in its original units:
        ``max |A x - b|``, the largest violation of a row beyond what
        ``violation`` reports; ``|Q x + q + A'y + G'z + z_bounds|_inf`` and
        any multiplier outside its bounds; the duality gap
        ``|x'Qx + q'x + b'y + (dual terms of the rows)|``; the objective,
        penalties included. Under ``jax.grad`` the objective has the
        derivative of the optimal value (for the relaxed record, that of the
        objective at the relaxed point); the residuals and the gap, figures
        of the method's accuracy, have none (their gradient is stopped).
    relaxed : QPSolution or None
        The kappa-relaxed solution, when ``target_kappa`` > 0 asked for one.
    """

    x: jax.Array
    y: jax.Array
    z: jax.Array
    z_bounds: jax.Array
    violation: jax.Array
    status: jax.Array
    iterations: jax.Array
    primal_residual: jax.Array
    dual_residual: jax.Array
    gap: jax.Array
    objective: jax.Array
    z_lower: jax.Array
    z_bounds_lower: jax.Array
    relaxed: Optional["QPSolution"] = None

    def __repr__(self) -> str:
        fields = ", ".join(
            f"{name}={_status_text(value) if name == 'status' else repr(value)}"
            for name, value in zip(self._fields, self)
        )
        return f"QPSolution({fields})"


def _status_text(status) -> str:
    """The names of concrete status values; the repr of a traced one."""
    try:
        values = np.asarray(status)
    except Exception:  # a tracer has no value to show
        return repr(status)
    if values.ndim == 0:
        return Status(int(values)).name
    names = np.vectorize(lambda v: Status(int(v)).name, otypes=[object])(values)
    return "[" + ", ".join(str(n) for n in names.ravel()) + "]" if values.ndim == 1 else repr(names)
