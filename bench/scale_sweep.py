"""Statuses and accuracy of solve_qp when the same problems come in other units.

    python3 bench/scale_sweep.py [--eps-abs A] [--eps-rel R] [--methods ...]

Two problems, a random strictly convex QP (n = 40, 5 equality rows, 40 hard
rows) and an elastic one (the same with 8 pairs of conflicting rows at a
finite price), are solved by each method at the given tolerances (solve_qp's
defaults when none are given) after one change of units at a time: the
objective times s, the rows times r, the variables x = c x', the prices of the
elastic rows set to rho. Each answer is judged here in NumPy, from the data
as passed: the primal residual, the dual residual and the duality gap
relative to the largest of their terms (the rule the library states, with
the answer's own violations and each row's multiplier bounds judged by the
row's price). A row
"exact, not SOLVED" is a solve whose figures are within 1e-9 of their terms
but whose status is not SOLVED; "SOLVED, inexact" one that claims SOLVED with
a figure beyond eps_abs + eps_rel * size.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import NamedTuple

os.environ.setdefault("JAX_ENABLE_X64", "1")
os.environ.setdefault("JAX_PLATFORMS", "cpu")

import numpy as np  # noqa: E402

import cordavex  # noqa: E402


class UserQP(NamedTuple):
    Q: np.ndarray
    q: np.ndarray
    A: np.ndarray
    b: np.ndarray
    G: np.ndarray
    h: np.ndarray
    rho: np.ndarray


def random_qp(seed: int, n: int = 40, m: int = 5, p: int = 40, conflicts: int = 0) -> UserQP:
    """A strictly convex QP whose hard rows hold at a random point; with
    `conflicts` > 0, as many pairs of rows g'x <= -1, -g'x <= -1 that no x
    meets, priced at 1 (scaled later)."""
    rng = np.random.default_rng(seed)
    M = rng.standard_normal((n, n))
    Q = M @ M.T / n + np.eye(n)
    q = rng.standard_normal(n) * 10
    A = rng.standard_normal((m, n))
    x0 = rng.standard_normal(n)
    b = A @ x0
    G = rng.standard_normal((p, n))
    h = G @ x0 + rng.uniform(0.0, 1.0, p)
    rho = np.full(p, np.inf)
    if conflicts:
        g = rng.standard_normal((conflicts, n))
        G = np.vstack([G, g, -g])
        h = np.concatenate([h, -np.ones(2 * conflicts)])
        rho = np.concatenate([rho, np.ones(2 * conflicts)])
    return UserQP(Q, q, A, b, G, h, rho)


def rescaled(qp, *, objective=1.0, rows=1.0, variables=1.0, price=None):
    """The same problem (any NamedTuple with fields Q, q, A, b, G, h, rho)
    with the objective times `objective`, every row times `rows`, the
    variables x = variables * x' and the finite prices set to `price` (they
    scale with the objective and the rows otherwise, so that the solution
    maps across exactly)."""
    c = variables
    rho = qp.rho * objective / rows
    if price is not None:
        rho = np.where(np.isinf(qp.rho), np.inf, price)
    return qp._replace(
        Q=qp.Q * objective * c * c,
        q=qp.q * objective * c,
        A=qp.A * rows * c,
        b=qp.b * rows,
        G=qp.G * rows * c,
        h=qp.h * rows,
        rho=rho,
    )


def rule_figures(qp, r) -> list:
    """Each figure of the library's rule recomputed from the answer's x, y, z
    and violations v, with the size of its terms, as (value, size) pairs: the
    primal residual, stationarity, the bounds 0 <= z <= rho of each row (sized
    by max(|z_i|, rho_i)) and the duality gap. The rule holds when every
    value is at most eps_abs + eps_rel * size."""
    x, y, z, v = (np.asarray(a) for a in (r.x, r.y, r.z, r.violation))
    S = 0.5 * (qp.Q + qp.Q.T)
    Sx, Ax, Gx = S @ x, qp.A @ x, qp.G @ x
    finite = np.isfinite(qp.rho)
    price = np.where(finite, qp.rho, 0.0)
    # A hard row has no violation: all of G x - h beyond 0 is infeasibility.
    v = np.where(finite, v, 0.0)
    primal = max(
        np.abs(Ax - qp.b).max(initial=0.0),
        np.maximum(Gx - qp.h - v, 0.0).max(initial=0.0),
        np.maximum(-v, 0.0).max(initial=0.0),
    )
    primal_size = max(np.abs(Ax).max(initial=0), np.abs(qp.b).max(initial=0),
                      np.abs(Gx).max(initial=0), np.abs(qp.h).max(initial=0))
    stationarity = np.abs(Sx + qp.q + qp.A.T @ y + qp.G.T @ z).max(initial=0.0)
    # Rows at a high price may cancel in G'z: the largest single term counts.
    largest_term = max((np.abs(y)[:, None] * np.abs(qp.A)).max(initial=0),
                       (np.abs(z)[:, None] * np.abs(qp.G)).max(initial=0))
    dual_size = max(np.abs(Sx).max(initial=0), np.abs(qp.q).max(initial=0),
                    np.abs(qp.A.T @ y).max(initial=0), np.abs(qp.G.T @ z).max(initial=0),
                    largest_term)
    bounds = np.maximum(-z, np.where(finite, z - price, 0.0))
    terms = (x @ Sx, qp.q @ x, qp.b @ y, qp.h @ z, float(np.sum(price * v)))
    return [
        (primal, primal_size),
        (stationarity, dual_size),
        *zip(bounds, np.maximum(np.abs(z), price)),
        (abs(sum(terms)), max(abs(t) for t in terms)),
    ]


CHANGES = (
    [("objective", s) for s in (1e-6, 1e-3, 1.0, 1e4, 1e5, 1e7, 1e10, 1e12)]
    + [("rows", r) for r in (1e-4, 1e4)]
    + [("variables", c) for c in (1e-4, 1e4)]
    + [("price", rho) for rho in (1e4, 1e6, 1e10)]
)


def cases():
    """(problem name, change, value, problem): the price changes apply to the
    elastic problem only."""
    plain, elastic = random_qp(1), random_qp(2, conflicts=8)
    for kind, value in CHANGES:
        for name, qp in (("convex", plain), ("elastic", elastic)):
            if kind == "price" and name == "convex":
                continue
            yield name, kind, value, rescaled(qp, **{kind: value})


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--eps-abs", type=float, default=cordavex.DEFAULT_EPS_ABS)
    parser.add_argument("--eps-rel", type=float, default=cordavex.DEFAULT_EPS_REL)
    parser.add_argument("--methods", nargs="+", default=["das", "pdal", "ipm", "auto"])
    args = parser.parse_args(argv)
    print(f"eps_abs = {args.eps_abs:g}, eps_rel = {args.eps_rel:g}")
    print(f"{'problem':8} {'change':10} {'value':>6} " + " ".join(f"{m:>22}" for m in args.methods))
    wrong = 0
    total = 0
    for name, kind, value, qp in cases():
        cells = []
        for method in args.methods:
            r = cordavex.solve_qp(qp.Q, qp.q, A=qp.A, b=qp.b, G=qp.G,
                                  h=qp.h, rho=qp.rho, method=method, eps_abs=args.eps_abs,
                                  eps_rel=args.eps_rel)
            status = cordavex.Status(int(r.status))
            pairs = rule_figures(qp, r)
            worst_rel = max(value / max(size, 1e-300) for value, size in pairs)
            within = all(value <= args.eps_abs + args.eps_rel * size for value, size in pairs)
            exact = worst_rel <= 1e-9
            bad = (status == cordavex.Status.SOLVED and not within) or (
                status != cordavex.Status.SOLVED and exact)
            wrong += bad
            total += 1
            mark = "!" if bad else " "
            cells.append(f"{status.name[:13]:>13} {worst_rel:7.1e}{mark}")
        print(f"{name:8} {kind:10} {value:6.0e} " + " ".join(f"{c:>22}" for c in cells))
    print(f"{wrong} of {total} solves exact but not SOLVED, or SOLVED but beyond the rule (!)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
