"""The library-shaped functions: ``solve``, ``solve_warm``, ``prepare`` and
``solve_prepared`` take the library's own elastic form and return its
records.
"""

from __future__ import annotations

import jax
import jax.numpy as jnp

import cordavex._derivatives as _derivatives
import cordavex._ffi as _ffi
from cordavex._arguments import (
    Options,
    call_dtype,
    integer_option,
    known_method,
    method_by_name,
    prepared_array,
    prepared_options,
    real_array,
    real_option,
)
from cordavex._records import Prepared, Problem, Solution, SolveResult, Start


def _vector(name: str, value, size_name: str, dtype) -> jax.Array:
    arr = real_array(name, value, dtype)
    if arr.ndim != 1:
        raise ValueError(
            f"{name} must be a vector of shape ({size_name},); got shape {arr.shape}"
        )
    return arr


def _shaped(name: str, value, formula: str, shape: tuple[int, ...], dtype) -> jax.Array:
    arr = real_array(name, value, dtype)
    if arr.shape != shape:
        raise ValueError(
            f"{name} must have shape {formula} = {shape} matching (q, b, h); got {arr.shape}"
        )
    return arr


def _problem(Q, q, A, b, G, h, rho, dtype) -> Problem:
    """Check the problem's shapes and return it as arrays of ``dtype``."""
    q = _vector("q", q, "n", dtype)
    b = _vector("b", b, "m", dtype)
    h = _vector("h", h, "p", dtype)
    n, m, p = q.shape[0], b.shape[0], h.shape[0]
    Q = _shaped("Q", Q, "(n, n)", (n, n), dtype)
    A = _shaped("A", A, "(m, n)", (m, n), dtype)
    G = _shaped("G", G, "(p, n)", (p, n), dtype)
    rho = _shaped("rho", rho, "(p,)", (p,), dtype)
    return Problem(Q, q, A, b, G, h, rho)


def _sizes(problem: Problem) -> tuple[int, int, int]:
    return problem.q.shape[0], problem.b.shape[0], problem.h.shape[0]


def _start(problem: Problem, x0, y0, z0) -> Start:
    """Check a start point's shapes against the problem's; it takes the
    problem's type (it is where the solve begins, not part of the data)."""
    n, m, p = _sizes(problem)
    dtype = problem.q.dtype
    return Start(
        _shaped("x0", x0, "(n,)", (n,), dtype),
        _shaped("y0", y0, "(m,)", (m,), dtype),
        _shaped("z0", z0, "(p,)", (p,), dtype),
    )


def _options(eps_abs, eps_rel, max_iter, ruiz, method) -> Options:
    # A method by name is numbered here; a number goes to the library as
    # given, which refuses one it does not know.
    method = method_by_name(method)
    return Options(
        eps_abs=real_option("eps_abs", eps_abs),
        eps_rel=real_option("eps_rel", eps_rel),
        max_iter=integer_option("max_iter", max_iter),
        ruiz=integer_option("ruiz", ruiz),
        method=integer_option("method", method),
    )


def _solution(vectors, stats) -> Solution:
    # stats: the record's statistics from a batched target (see _ffi.STATISTICS).
    return Solution(
        *vectors,
        solved=stats[0] == 1.0,
        iterations=stats[1].astype(jnp.int32),
    )


def solve(
    Q,
    q,
    A,
    b,
    G,
    h,
    rho,
    *,
    method: int = 0,
    eps_abs: float = 1e-9,
    eps_rel: float = 0.0,
    max_iter: int = 1000,
    ruiz: int = 1,
    target_kappa: float = 0.0,
) -> SolveResult:
    """Solve the elastic QP from a cold start.

    Parameters
    ----------
    Q : array_like, shape (n, n)
        Quadratic cost; only its symmetric part (Q + Q')/2 is used.
    q : array_like, shape (n,)
        Linear cost.
    A : array_like, shape (m, n)
        Equality rows (m may be 0).
    b : array_like, shape (m,)
        Equality right-hand side.
    G : array_like, shape (p, n)
        Inequality rows (p may be 0).
    h : array_like, shape (p,)
        Inequality right-hand side.
    rho : array_like, shape (p,)
        Weight of each inequality row's violation, >= 0; ``inf`` for hard rows.
    method : int or str, optional
        0 or "das" dual active set, 1 or "pdal" augmented Lagrangian, 2 or
        "ipm" interior point.
    eps_abs : float, optional
        Absolute tolerance, in the caller's units.
    eps_rel : float, optional
        Relative tolerance: a residual passes at ``eps_abs + eps_rel * size``,
        size the largest of its terms (see the README's statuses). The
        default 0 is the absolute rule of the library's own handlers;
        :func:`solve_qp` has defaults that hold in any units.
    max_iter : int, optional
        Iteration limit; the solvers narrow it to 32 bits.
    ruiz : int, optional
        Non-zero switches the solver's equilibration on.
    target_kappa : float, optional
        Values > 0 ask for the kappa-relaxed second solution.

    Returns
    -------
    SolveResult
        ``solution`` and ``relaxed``, each a :class:`Solution`.

    Raises
    ------
    TypeError
        If an array is not real or an option has the wrong type.
    ValueError
        If the shapes do not match (n, m, p) as read from q, b and h.
    jax.errors.JaxRuntimeError
        INVALID_ARGUMENT from the library, when the call is run, if
        ``method`` is not 0, 1 or 2, if method 0 is asked for a relaxation
        with p > 0, or if a weight in ``rho`` is negative or NaN.

    Notes
    -----
    Differentiable in reverse mode with respect to Q, q, A, b, G, h and the
    finite entries of rho. ``relaxed`` (with ``target_kappa`` > 0 and method
    1 or 2) is differentiated exactly through its smoothed conditions; this
    is the record to train through. ``solution`` is differentiated through
    the optimality conditions with its active rows held (0 < z < rho: an
    equality; z = rho on a violated row: fixed; slack rows: dropped), exact
    wherever strict complementarity holds. Gradients are NaN where there is
    no derivative: a loss that weighs what the solution does not determine
    (the share of a multiplier between identical rows), a relaxed record that
    is not a relaxed point. A record that is not ``solved`` is differentiated
    at the point it holds.
    """
    dtype = call_dtype(Q=Q, q=q, A=A, b=b, G=G, h=h, rho=rho)
    problem = _problem(Q, q, A, b, G, h, rho, dtype)
    options = _options(eps_abs, eps_rel, max_iter, ruiz, method)
    kappa = real_option("target_kappa", target_kappa)
    out = _derivatives.solve(options, kappa, problem)
    stats = out[10]
    first = _solution(out[0:5], stats[0])
    # The relaxed record keeps the count of the solve it started from.
    second = _solution(out[5:10], stats[1].at[1].set(stats[0][1]))
    return SolveResult(first, second)


def solve_warm(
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
    method: int = 0,
    eps_abs: float = 1e-9,
    eps_rel: float = 0.0,
    max_iter: int = 1000,
    ruiz: int = 1,
) -> Solution:
    """Solve the elastic QP from the start point (x0, y0, z0).

    Parameters
    ----------
    Q, q, A, b, G, h, rho : array_like
        The problem, as for :func:`solve`: (n, n), (n,), (m, n), (m,),
        (p, n), (p,), (p,).
    x0 : array_like, shape (n,)
        Start point.
    y0 : array_like, shape (m,)
        Start multipliers of the equality rows.
    z0 : array_like, shape (p,)
        Start multipliers of the inequality rows.
    method, eps_abs, eps_rel, max_iter, ruiz
        As for :func:`solve`. A warm solve never relaxes.

    Returns
    -------
    Solution

    Raises
    ------
    TypeError, ValueError, jax.errors.JaxRuntimeError
        As for :func:`solve`; ValueError also for a start point whose shapes
        do not match (n,), (m,), (p,).

    Notes
    -----
    Differentiable like the ``solution`` of :func:`solve`; the start point
    gets a zero gradient.
    """
    dtype = call_dtype(Q=Q, q=q, A=A, b=b, G=G, h=h, rho=rho)
    problem = _problem(Q, q, A, b, G, h, rho, dtype)
    start = _start(problem, x0, y0, z0)
    options = _options(eps_abs, eps_rel, max_iter, ruiz, method)
    out = _derivatives.solve_warm(options, problem, start)
    return _solution(out[0:5], out[5])


def prepare(Q, A, G, rho, *, method: int = 0, ruiz: int = 1) -> Prepared:
    """Compute once what every solve of these matrices would compute.

    Parameters
    ----------
    Q : array_like, shape (n, n)
    A : array_like, shape (m, n)
    G : array_like, shape (p, n)
    rho : array_like, shape (p,)
        The problem's matrices and weights, as for :func:`solve`.
    method : int or str, optional
        The method the prepared problem is solved by: 0 or "das", 1 or
        "pdal", 2 or "ipm".
    ruiz : int, optional
        Non-zero switches the equilibration on.

    Returns
    -------
    Prepared

    Raises
    ------
    TypeError, ValueError
        As for :func:`solve` (shapes, types, an unknown method).
    jax.errors.JaxRuntimeError
        INVALID_ARGUMENT when run, for a weight in ``rho`` that is negative
        or NaN.

    Notes
    -----
    The prepared data carry no derivative: gradients with respect to Q, A, G
    and rho reach them through the arrays the ``Prepared`` holds.
    """
    dtype = call_dtype(Q=Q, A=A, G=G, rho=rho)
    G = real_array("G", G, dtype)
    if G.ndim != 2:
        raise ValueError(f"G must have shape (p, n); got shape {G.shape}")
    p, n = G.shape
    A = real_array("A", A, dtype)
    if A.ndim != 2 or A.shape[1] != n:
        raise ValueError(f"A must have shape (m, n) with n = {n} from G; got shape {A.shape}")
    Q = _shaped("Q", Q, "(n, n)", (n, n), dtype)
    rho = _shaped("rho", rho, "(p,)", (p,), dtype)
    # The length of the data depends on the method: one the library does not
    # know is refused here, not by the library when the call runs.
    named = method_by_name(method)
    ruiz = integer_option("ruiz", ruiz)
    number = known_method(integer_option("method", named), method)
    frozen = [jax.lax.stop_gradient(v) for v in (Q, A, G, rho)]
    data = _ffi.prepare_call(*frozen, method=number, ruiz=ruiz)
    return Prepared(Q, A, G, rho, data)


def solve_prepared(
    prepared: Prepared,
    q,
    b,
    h,
    x0=None,
    y0=None,
    z0=None,
    *,
    eps_abs: float = 1e-9,
    eps_rel: float = 0.0,
    max_iter: int = 1000,
) -> Solution:
    """Solve the problem of a :class:`Prepared` with these q, b and h.

    Parameters
    ----------
    prepared : Prepared
        From :func:`prepare`; its method and equilibration are used.
    q : array_like, shape (n,)
    b : array_like, shape (m,)
    h : array_like, shape (p,)
        Linear cost and right-hand sides.
    x0, y0, z0 : array_like, optional
        Start point, (n,), (m,), (p,): all three, or none for a cold solve.
    eps_abs, eps_rel, max_iter
        As for :func:`solve`.

    Returns
    -------
    Solution
        Bit for bit what :func:`solve` (cold) or :func:`solve_warm` returns
        for the same problem, method and options.

    Raises
    ------
    TypeError, ValueError
        As for :func:`solve_warm`.
    jax.errors.JaxRuntimeError
        INVALID_ARGUMENT when run, if the prepared data do not belong to the
        Prepared's matrices (made for other sizes, other matrices, or not by
        :func:`prepare`), or for a weight the library refuses.

    Notes
    -----
    Differentiable like :func:`solve_warm`, with respect to q, b, h and the
    Prepared's Q, A, G and rho.
    """
    if not isinstance(prepared, Prepared):
        raise TypeError(f"prepared must be a Prepared from prepare(); got {type(prepared).__name__}")
    dtype = call_dtype(Q=prepared.Q, q=q, A=prepared.A, b=b, G=prepared.G, h=h, rho=prepared.rho)
    problem = _problem(prepared.Q, q, prepared.A, b, prepared.G, h, prepared.rho, dtype)
    given = [v is not None for v in (x0, y0, z0)]
    if any(given) and not all(given):
        raise ValueError("x0, y0 and z0 go together: pass all three or none")
    warm = all(given)
    if warm:
        start = _start(problem, x0, y0, z0)
    else:
        n, m, p = _sizes(problem)
        start = Start(jnp.zeros(n, dtype), jnp.zeros(m, dtype), jnp.zeros(p, dtype))
    options = prepared_options(eps_abs, eps_rel, max_iter)
    data = prepared_array(prepared.data)
    out = _derivatives.solve_prepared(options, warm, data, problem, start)
    return _solution(out[0:5], out[5])
