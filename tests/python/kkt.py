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
        reported_violation=_worst(violation - v),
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
