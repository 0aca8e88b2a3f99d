"""``solve_qp``: the problem as people write it, solved by the library.

The arguments are translated to the library's elastic form (see
``_user_form``), solved cold or from a start point, and the library's
records translated back into a :class:`QPSolution`.
"""

from __future__ import annotations

import cordavex._derivatives as _derivatives
from cordavex._arguments import (
    DEFAULT_EPS_ABS,
    DEFAULT_EPS_REL,
    METHODS,
    Options,
    chosen_method,
    integer_option,
    real_option,
    switch,
)
from cordavex._records import QPSolution
from cordavex._user_form import library_form, library_start, user_solution

DAS_RELAXATION_MESSAGE = (
    "method='das' has no kappa relaxation (not differentiable); use method='pdal' or 'ipm'"
)


def solve_qp(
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
    init=None,
    eps_abs: float = DEFAULT_EPS_ABS,
    eps_rel: float = DEFAULT_EPS_REL,
    max_iter: int = 1000,
    ruiz: bool = True,
    target_kappa: float = 0.0,
) -> QPSolution:
    """Solve ``min 1/2 x'Qx + q'x`` subject to ``A x = b``,
    ``h_lower <= G x <= h`` (each row elastic at the price ``rho``, or hard)
    and ``lb <= x <= ub``.

    Parameters
    ----------
    Q : array_like, shape (n, n)
        Quadratic cost, positive semidefinite; only (Q + Q')/2 is used.
    q : array_like, shape (n,)
        Linear cost.
    A, b : array_like, shapes (m, n) and (m,), optional
        Equality rows; both or neither.
    G, h : array_like, shapes (p, n) and (p,), optional
        Rows ``G x <= h``; both or neither. An entry of h may be +inf (no
        upper side).
    h_lower : array_like, shape (p,) or scalar, optional
        Lower sides ``h_lower <= G x``; -inf where a row has none.
    lb, ub : array_like, shape (n,) or scalar, optional
        Bounds on x, always hard; +-inf where a variable has none.
    rho : array_like, shape (p,) or scalar, optional
        Price of each row's violation (both sides of a two-sided row),
        >= 0; +inf (the default) makes the row hard.
    method : {"auto", "das", "pdal", "ipm"} or int, optional
        Dual active set, proximal augmented Lagrangian, proximal interior
        point (or 0, 1, 2). "auto" takes das for n <= 50 and ipm above, and
        ipm for a relaxation.
    init : QPSolution or tuple, optional
        Warm start: a previous solution, or (x, y, z) or (x, y, z, z_bounds)
        with the shapes of QPSolution's fields. A warm solve does not relax.
    eps_abs, eps_rel : float, optional
        Absolute and relative tolerances: SOLVED means that each residual
        and the duality gap is within ``eps_abs + eps_rel * size``, size the
        largest of the terms it is made of (see the README's statuses). The
        defaults hold every figure to 1e-9 of its terms in any units;
        ``eps_rel=0`` is a purely absolute rule, under which a point whose
        terms are too large for double precision to show eps_abs is
        ALMOST_SOLVED.
    max_iter : int, optional
        Iteration limit.
    ruiz : bool, optional
        Equilibrate the problem before solving.
    target_kappa : float, optional
        Values > 0 also return the kappa-relaxed solution (pdal, ipm), a
        smooth function of the data to differentiate through.

    Returns
    -------
    QPSolution

    Raises
    ------
    TypeError, ValueError
        While tracing, for an argument of the wrong type or shape (naming the
        arguments that disagree), an unknown method, or options that do not
        go together.
    jax.errors.JaxRuntimeError
        When run, for a negative or NaN weight that was traced.

    Notes
    -----
    Works under ``jax.jit`` (options are static), ``jax.vmap`` (one library
    call for the batch) and ``jax.grad`` (reverse mode, with respect to every
    array argument but the start point).
    """
    form = library_form(Q, q, A, b, G, h, h_lower, lb, ub, rho)
    kappa = real_option("target_kappa", target_kappa)
    options = Options(
        eps_abs=real_option("eps_abs", eps_abs),
        eps_rel=real_option("eps_rel", eps_rel),
        max_iter=integer_option("max_iter", max_iter),
        ruiz=switch(ruiz),
        method=chosen_method(method, kappa, form.rows.count, form.n),
    )
    if options.method == METHODS["das"] and kappa > 0.0 and form.rows.count > 0:
        raise ValueError(DAS_RELAXATION_MESSAGE)
    if init is not None and kappa > 0.0:
        raise ValueError(
            "init and target_kappa > 0 do not go together: a warm solve does not "
            "relax; solve cold for the relaxed solution"
        )
    if init is not None:
        out = _derivatives.solve_warm(options, form.problem, library_start(init, form))
        return user_solution(form, out[0:5], out[5])
    out = _derivatives.solve(options, kappa, form.problem)
    solution = user_solution(form, out[0:5], out[10][..., 0, :])
    # Without inequality rows the relaxed record is the solution itself, for
    # every method (das included).
    if kappa > 0.0:
        relaxed = user_solution(form, out[5:10], out[10][..., 1, :], optimal=False)
        solution = solution._replace(relaxed=relaxed)
    return solution
