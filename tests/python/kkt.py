"""An independent check of the KKT conditions of the elastic QP.

For a point (x, y, z) of

    minimise 1/2 x'Qx + q'x + sum_i rho_i max(0, (Gx - h)_i)  s.t.  Ax = b

the conditions, with S = (Q + Q')/2 and v = max(0, Gx - h), are

    S x + q + A'y + G'z = 0          stationarity
    A x = b                          equality feasibility
    0 <= z <= rho                    boxed multipliers
    z_i * max(0, h - Gx)_i = 0       a row with slack has no multiplier
    (rho_i - z_i) * v_i = 0          a violated row pays its full weight
    v_i = 0 when rho_i = inf         hard rows hold

Everything is recomputed here in NumPy from the caller's data, in the
caller's units. The solver's own reports (``violation`` and
``violation_dual``) are compared with the values recomputed from x and z.

A row of weight rho_i = 0 is the exception: violating it costs nothing, so
any violation v_i >= max(0, Gx - h)_i is optimal and the conditions do not
fix the one a solver reports (an interior-point method ends with v_i well
inside that range). For such rows the reported violation is only checked
not to fall below max(0, Gx - h)_i.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np


class KKTReport(NamedTuple):
    """Worst violation of each condition (infinity norms, absolute).

    A NaN anywhere in a condition makes its entry inf, so it never passes.
    """

    stationarity: float
    equality: float
    hard_rows: float
    z_below_zero: float
    z_above_rho: float
    slack_complementarity: float
    violation_complementarity: float
    reported_violation: float
    reported_violation_dual: float


def _worst(values) -> float:
    values = np.abs(np.asarray(values, dtype=np.float64))
    if values.size == 0:
        return 0.0
    if np.isnan(values).any():
        return np.inf
    return float(values.max())


def kkt_report(problem, solution) -> KKTReport:
    """Measure how far ``solution`` is from satisfying the KKT conditions.

    Parameters
    ----------
    problem
        Anything with attributes Q, q, A, b, G, h, rho (see problems.Problem).
    solution
        Anything with attributes x, y, z, violation, violation_dual (the
        arrays may be JAX arrays).

    Returns
    -------
    KKTReport
    """
    Q, q, A, b, G, h, rho = (np.asarray(v, dtype=np.float64) for v in problem.data)
    x, y, z, violation, violation_dual = (
        np.asarray(v, dtype=np.float64)
        for v in (
            solution.x,
            solution.y,
            solution.z,
            solution.violation,
            solution.violation_dual,
        )
    )
    residual = G @ x - h
    v = np.maximum(0.0, residual)
    slack = np.maximum(0.0, -residual)
    hard = np.isinf(rho)
    soft = ~hard
    finite_z = bool(np.all(np.isfinite(z)))
    with np.errstate(invalid="ignore"):
        expected_dual = rho - z
    return KKTReport(
        stationarity=_worst(0.5 * (Q + Q.T) @ x + q + A.T @ y + G.T @ z),
        equality=_worst(A @ x - b),
        hard_rows=_worst(v[hard]),
        z_below_zero=_worst(np.minimum(0.0, z)),
        z_above_rho=_worst(np.maximum(0.0, z[soft] - rho[soft]))
        if finite_z
        else np.inf,
        slack_complementarity=_worst(z * slack),
        violation_complementarity=_worst((rho[soft] - z[soft]) * v[soft]),
        reported_violation=_worst(
            np.where(rho > 0.0, violation - v, np.minimum(0.0, violation - v))
        ),
        reported_violation_dual=(
            _worst(violation_dual[soft] - expected_dual[soft])
            if np.all(violation_dual[hard] == np.inf)
            else np.inf
        ),
    )


def assert_kkt(
    problem, solution, tol: float, *, report_tol: float = 1e-10
) -> KKTReport:
    """Assert the KKT conditions hold to ``tol`` and the reports to ``report_tol``.

    Parameters
    ----------
    problem, solution
        As for :func:`kkt_report`.
    tol : float
        Bound on every optimality condition, in the caller's units.
    report_tol : float
        Bound on the difference between the solver's ``violation`` and
        ``violation_dual`` and the values recomputed from x and z.

    Returns
    -------
    KKTReport
        The measured values, for further checks by the caller.
    """
    report = kkt_report(problem, solution)
    reports = {"reported_violation", "reported_violation_dual"}
    failed = {
        name: value
        for name, value in report._asdict().items()
        if not value <= (report_tol if name in reports else tol)
    }
    assert not failed, (
        f"KKT conditions fail (tol {tol:g}, report_tol {report_tol:g}): {failed}"
    )
    return report


# The kappa-relaxed conditions
#
# The relaxed solution of a cold solve is the point of the barrier-smoothed
# conditions of the elastic problem written with violations t >= 0,
#
#   S x + q + A'y + G'z = 0,   A x = b,   w + z = rho,
#   w_i t_i = kappa,   z_i s_i = kappa,   with s = t - (G x - h),
#
# where t is the record's ``violation`` and w its ``violation_dual``, and all
# of t, s, w, z are positive.


class RelaxedReport(NamedTuple):
    """Deviation of a point from the kappa-relaxed conditions.

    The products are measured per unit of their multiplier, |t_i - kappa/w_i|
    and |s_i - kappa/z_i|: these are the differences between t (or s) and
    the member of its smoothed pair, which a solver's residual tolerance
    bounds directly; |w_i t_i - kappa| is at most w_i times that.
    ``smallest`` is the least entry of t, s, w and z, which must be positive.
    """

    stationarity: float
    equality: float
    multiplier_sum: float
    bound_product: float
    row_product: float
    smallest: float


def relaxed_pairs(problem, solution) -> tuple[np.ndarray, ...]:
    """(t, s, w, z) of a relaxed solution, in the caller's units."""
    x, t, w, z = (
        np.asarray(v, dtype=np.float64)
        for v in (solution.x, solution.violation, solution.violation_dual, solution.z)
    )
    s = t - (np.asarray(problem.G) @ x - np.asarray(problem.h))
    return t, s, w, z


def relaxed_report(problem, solution, kappa: float) -> RelaxedReport:
    """Measure how far ``solution`` is from the relaxed conditions at ``kappa``.

    Parameters
    ----------
    problem, solution
        As for :func:`kkt_report`.
    kappa : float
        The target product, in the caller's units.

    Returns
    -------
    RelaxedReport
    """
    Q, q, A, b, G, _, rho = (np.asarray(v, dtype=np.float64) for v in problem.data)
    x, y = (np.asarray(v, dtype=np.float64) for v in (solution.x, solution.y))
    t, s, w, z = relaxed_pairs(problem, solution)
    with np.errstate(divide="ignore", invalid="ignore"):
        bound_gap, row_gap = t - kappa / w, s - kappa / z
    members = np.concatenate([t, s, w, z])
    return RelaxedReport(
        stationarity=_worst(0.5 * (Q + Q.T) @ x + q + A.T @ y + G.T @ z),
        equality=_worst(A @ x - b),
        multiplier_sum=_worst(rho - w - z),
        bound_product=_worst(bound_gap),
        row_product=_worst(row_gap),
        smallest=float(members.min()) if members.size else np.inf,
    )


def relaxed_derivative(problem, solution, dq: np.ndarray) -> np.ndarray:
    """Derivative of the relaxed x along a change ``dq`` of q.

    Differentiates the relaxed conditions at ``solution`` (implicit function
    theorem) and solves the linear system for (dx, dy, dt, dw, dz):

        S dx + A'dy + G'dz = -dq,   A dx = 0,   dw + dz = 0,
        w dt + t dw = 0,   z (dt - G dx) + s dz = 0.

    Returns
    -------
    np.ndarray, shape (n,)
        dx.
    """
    Q, _, A, _, G, _, _ = (np.asarray(v, dtype=np.float64) for v in problem.data)
    t, s, w, z = relaxed_pairs(problem, solution)
    n, m, p = Q.shape[0], A.shape[0], G.shape[0]
    I, O = np.eye(p), np.zeros
    K = np.block(
        [
            [0.5 * (Q + Q.T), A.T, O((n, p)), O((n, p)), G.T],
            [A, O((m, m)), O((m, p)), O((m, p)), O((m, p))],
            [O((p, n)), O((p, m)), O((p, p)), I, I],
            [O((p, n)), O((p, m)), np.diag(w), np.diag(t), O((p, p))],
            [-z[:, None] * G, O((p, m)), np.diag(z), O((p, p)), np.diag(s)],
        ]
    )
    rhs = np.concatenate([-np.asarray(dq, dtype=np.float64), np.zeros(m + 3 * p)])
    return np.linalg.solve(K, rhs)[:n]


# The problem as cordavex.solve_qp takes it
#
#   minimise 1/2 x'Qx + q'x + sum_i rho_i dist(G_i x, [h_lower_i, h_i])
#   subject to A x = b, lb <= x <= ub,
#
# with signed multipliers: S x + q + A'y + G'z + z_bounds = 0, z_i > 0 where
# the upper side of row i binds, z_i < 0 where the lower side does,
# |z_i| <= rho_i, and likewise z_bounds for the bounds.


def user_problem(qp):
    """(S, q, A, b, G, h, h_lower, lb, ub, rho) of anything with the
    arguments of solve_qp as attributes (absent ones None), every block with
    its defaults filled in, in NumPy; S = (Q + Q')/2."""
    n = qp.q.shape[0]
    A = np.zeros((0, n)) if qp.A is None else qp.A
    b = np.zeros(0) if qp.b is None else qp.b
    G = np.zeros((0, n)) if qp.G is None else qp.G
    h = np.zeros(0) if qp.h is None else qp.h
    p = G.shape[0]
    h_lower = np.full(p, -np.inf) if qp.h_lower is None else qp.h_lower
    lb = np.broadcast_to(-np.inf if qp.lb is None else qp.lb, (n,))
    ub = np.broadcast_to(np.inf if qp.ub is None else qp.ub, (n,))
    rho = np.broadcast_to(np.inf if qp.rho is None else qp.rho, (p,))
    return 0.5 * (qp.Q + qp.Q.T), qp.q, A, b, G, h, h_lower, lb, ub, rho


def times(weight, distance):
    """weight * distance, 0 where the weight is 0 (an infinite distance to a
    side that is absent has no multiplier)."""
    with np.errstate(invalid="ignore"):
        return np.where(weight == 0.0, 0.0, weight * distance)


def user_kkt_report(qp, r) -> dict:
    """The worst violation of each optimality condition of the problem
    ``qp`` (as for user_problem) at the QPSolution ``r``, by name."""
    S, q, A, b, G, h, h_lower, lb, ub, rho = user_problem(qp)
    x, y, z, zb, v = (np.asarray(a) for a in (r.x, r.y, r.z, r.z_bounds, r.violation))
    Gx = G @ x
    out = np.maximum(0.0, np.maximum(Gx - h, h_lower - Gx))
    hard = np.isinf(rho)
    up, down = np.maximum(z, 0.0), np.maximum(-z, 0.0)
    return {
        "stationarity": np.abs(S @ x + q + A.T @ y + G.T @ z + zb).max(initial=0.0),
        "equality": np.abs(A @ x - b).max(initial=0.0),
        "hard rows": out[hard].max(initial=0.0),
        "bounds": np.maximum(np.maximum(lb - x, x - ub), 0.0).max(initial=0.0),
        "reported violation": np.abs(v - np.where(hard, 0.0, out)).max(initial=0.0),
        "multiplier above rho": np.maximum(np.abs(z) - rho, 0.0).max(initial=0.0),
        "upper slack": np.abs(times(up, np.maximum(h - Gx, 0.0))).max(initial=0.0),
        "lower slack": np.abs(times(down, np.maximum(Gx - h_lower, 0.0))).max(initial=0.0),
        "violated rows pay": np.abs(times(np.where(hard, 0.0, rho - np.abs(z)), out)).max(
            initial=0.0
        ),
        "upper bounds": np.abs(times(np.maximum(zb, 0.0), ub - x)).max(initial=0.0),
        "lower bounds": np.abs(times(np.maximum(-zb, 0.0), x - lb)).max(initial=0.0),
    }
