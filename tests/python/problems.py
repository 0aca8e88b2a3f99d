"""Test problems for the elastic QP, built from a seed.

Most kinds are *planted*: a point (x, y, z) is chosen first and the data are
built around it so that it satisfies the KKT conditions of

    minimise 1/2 x'Qx + q'x + sum_i rho_i max(0, (Gx - h)_i)  s.t.  Ax = b.

Each inequality row gets a role at the planted point:

- active:   (Gx)_i = h_i,        0 < z_i < rho_i
- inactive: (Gx)_i < h_i,        z_i = 0
- violated: (Gx)_i > h_i,        z_i = rho_i (finite)
- weak:     (Gx)_i = h_i,        z_i = 0       (degenerate)
- at_bound: (Gx)_i = h_i,        z_i = rho_i   (degenerate)

and q = -(S x + A'y + G'z), b = Ax with S = (Q + Q')/2. Since the problem is
convex these conditions make the planted point optimal; when Q is positive
definite its x is the unique solution.

Kinds
-----
feasible
    Q positive definite, rows active or inactive.
elastic
    As feasible, plus violated rows, each paired with a row of opposite
    normal that holds at x with a slack smaller than the violation: the
    problem with all rows hard is infeasible.
lp
    Q = 0 with n linearly independent active rows (m + active = n): a
    non-degenerate vertex, so x is still unique.
degenerate
    Q positive semidefinite of rank n/2, a repeated equality row, repeated
    active rows, weak and at-bound rows, a zero row that is violated, and a
    violated row of weight 0.
random
    Not planted: Q positive definite, random q, and h chosen so that a
    random point holds every row with a positive slack.

``with_box`` appends bound rows -bound <= x <= bound to any of them, which
makes the feasible set bounded (when the rows are hard) without moving a
planted optimum that lies inside the box; ``with_inconsistent_equalities``
makes any of them infeasible through its equality rows.

A :class:`Case` names one row of a test table: the arguments of
:func:`make_problem`, the edits the tables apply to them (every weight
replaced, a box of bound rows) and the solver's equilibration switch.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

ACTIVE, INACTIVE, VIOLATED, WEAK, AT_BOUND = range(5)
BOX = 10.0  # half-width of the box of a Case with box rows


class Problem(NamedTuple):
    """A test problem and, when planted, its optimum.

    Attributes
    ----------
    Q, q, A, b, G, h, rho : np.ndarray
        (n, n), (n,), (m, n), (m,), (p, n), (p,), (p,), float64.
    x, y, z : np.ndarray or None
        The planted optimum, (n,), (m,), (p,); None for the random kind.
    roles : np.ndarray or None
        (p,) int, the planted role of each inequality row.
    """

    Q: np.ndarray
    q: np.ndarray
    A: np.ndarray
    b: np.ndarray
    G: np.ndarray
    h: np.ndarray
    rho: np.ndarray
    x: np.ndarray | None = None
    y: np.ndarray | None = None
    z: np.ndarray | None = None
    roles: np.ndarray | None = None

    @property
    def data(self) -> tuple[np.ndarray, ...]:
        """The seven solver arguments (Q, q, A, b, G, h, rho)."""
        return self.Q, self.q, self.A, self.b, self.G, self.h, self.rho

    @property
    def sizes(self) -> tuple[int, int, int]:
        """(n, m, p)."""
        return self.q.shape[0], self.b.shape[0], self.h.shape[0]


def make_problem(
    seed: int,
    n: int,
    m: int,
    p: int,
    kind: str = "feasible",
    *,
    hard: float = 0.0,
    asymmetric: bool = False,
) -> Problem:
    """Build a problem of the given kind.

    Parameters
    ----------
    seed : int
        Seed of the random generator; the same arguments give the same problem.
    n, m, p : int
        Variables, equality rows, inequality rows.
    kind : {"feasible", "elastic", "lp", "degenerate", "random"}
        See the module docstring.
    hard : float
        Fraction of the rows free to be hard (rho = inf). Violated and
        at-bound rows always keep a finite weight.
    asymmetric : bool
        Add a skew-symmetric part to Q; the solvers use only (Q + Q')/2.
    """
    if kind not in _BUILDERS:
        raise ValueError(f"unknown problem kind {kind!r}")
    rng = np.random.default_rng(seed)
    problem = _BUILDERS[kind](rng, n, m, p, hard)
    if asymmetric:
        skew = rng.standard_normal((n, n))
        problem = problem._replace(Q=problem.Q + skew - skew.T)
    return problem


def with_box(problem: Problem, bound: float, rho: float = np.inf) -> Problem:
    """Append the rows x <= bound and -x <= bound, each of weight ``rho``.

    A planted optimum strictly inside the box stays optimal: the new rows
    are inactive there, with z = 0.

    Parameters
    ----------
    problem : Problem
        Any problem of :func:`make_problem`.
    bound : float
        Half-width of the box; must exceed max |x| of a planted optimum.
    rho : float
        Weight of the new rows; ``inf`` (the default) makes them hard.
    """
    n = problem.q.shape[0]
    if problem.x is not None and not np.all(np.abs(problem.x) < bound):
        raise ValueError(f"the planted optimum does not lie inside the box {bound}")
    eye = np.eye(n)
    planted = problem.z is not None
    return problem._replace(
        G=np.vstack([problem.G, eye, -eye]),
        h=np.concatenate([problem.h, np.full(2 * n, float(bound))]),
        rho=np.concatenate([problem.rho, np.full(2 * n, float(rho))]),
        z=np.concatenate([problem.z, np.zeros(2 * n)]) if planted else None,
        roles=np.concatenate([problem.roles, np.full(2 * n, INACTIVE)])
        if planted
        else None,
    )


def with_inconsistent_equalities(problem: Problem) -> Problem:
    """Copy equality row 0 over the last one with its right-hand side moved by 1.

    No x satisfies both copies, so the problem has no solution whatever its
    inequality rows; it needs m >= 2.
    """
    A, b = problem.A.copy(), problem.b.copy()
    A[-1], b[-1] = A[0], b[0] + 1.0
    return problem._replace(A=A, b=b, x=None, y=None, z=None, roles=None)


class Case(NamedTuple):
    """One problem of a test table, built on demand by :meth:`build`.

    Attributes
    ----------
    seed, n, m, p, kind, hard, asymmetric
        The arguments of :func:`make_problem`.
    weight : float or None
        Replaces the weight of every row (after planting; a weight above
        every planted multiplier keeps the planted point optimal).
    box : float or None
        Weight of bound rows |x| <= BOX appended by :func:`with_box`, if any.
    ruiz : int
        The solver's equilibration switch for this row of the table; not
        part of the problem.
    """

    seed: int
    n: int
    m: int
    p: int
    kind: str = "feasible"
    hard: float = 0.0
    asymmetric: bool = False
    weight: float | None = None
    box: float | None = None
    ruiz: int = 1

    def build(self) -> Problem:
        problem = make_problem(
            self.seed,
            self.n,
            self.m,
            self.p,
            self.kind,
            hard=self.hard,
            asymmetric=self.asymmetric,
        )
        if self.weight is not None:
            problem = problem._replace(rho=np.full(self.p, float(self.weight)))
        if self.box is not None:
            problem = with_box(problem, BOX, rho=self.box)
        return problem

    @property
    def name(self) -> str:
        """A test id: kind, sizes, seed and whatever differs from the default."""
        name = f"{self.kind}-n{self.n}-m{self.m}-p{self.p}-seed{self.seed}"
        name += f"-hard{self.hard:g}" if self.hard else ""
        name += "-asym" if self.asymmetric else ""
        name += "" if self.weight is None else f"-weight{self.weight:g}"
        name += "" if self.box is None else f"-box{self.box:g}"
        name += "" if self.ruiz else "-noruiz"
        return name


def _positive_definite(rng, n: int) -> np.ndarray:
    M = rng.standard_normal((n, n))
    return M @ M.T / n + 0.1 * np.eye(n)


def _semidefinite(rng, n: int, rank: int) -> np.ndarray:
    M = rng.standard_normal((n, rank))
    return M @ M.T / n


def _weights(rng, roles: np.ndarray, hard: float) -> np.ndarray:
    """Weights in [1, 5]; rows that may be hard get inf with probability hard."""
    rho = rng.uniform(1.0, 5.0, roles.shape[0])
    may_be_hard = (roles != VIOLATED) & (roles != AT_BOUND)
    rho[may_be_hard & (rng.uniform(size=roles.shape[0]) < hard)] = np.inf
    return rho


def _multipliers(rng, roles: np.ndarray, rho: np.ndarray) -> np.ndarray:
    z = np.zeros(roles.shape[0])
    active = roles == ACTIVE
    scale = np.where(np.isfinite(rho), rho, 2.0)
    z[active] = rng.uniform(0.1, 0.9, active.sum()) * scale[active]
    bound = (roles == VIOLATED) | (roles == AT_BOUND)
    z[bound] = rho[bound]
    return z


def _right_hand_side(rng, Gx: np.ndarray, roles: np.ndarray) -> np.ndarray:
    gap = rng.uniform(0.2, 1.0, roles.shape[0])
    h = Gx.copy()
    h[roles == INACTIVE] += gap[roles == INACTIVE]
    h[roles == VIOLATED] -= gap[roles == VIOLATED]
    return h


def _plant(rng, Q, A, G, roles, rho, x=None, y=None, z=None) -> Problem:
    """Complete (Q, A, G, roles, rho) around a planted optimum."""
    n = Q.shape[0]
    x = rng.standard_normal(n) if x is None else x
    y = rng.standard_normal(A.shape[0]) if y is None else y
    z = _multipliers(rng, roles, rho) if z is None else z
    h = _right_hand_side(rng, G @ x, roles)
    q = -(0.5 * (Q + Q.T) @ x + A.T @ y + G.T @ z)
    return Problem(Q, q, A, A @ x, G, h, rho, x, y, z, roles)


def _shuffled_roles(rng, p: int, counts: dict[int, int]) -> np.ndarray:
    roles = np.full(p, INACTIVE)
    roles[: sum(counts.values())] = np.repeat(list(counts), list(counts.values()))
    return rng.permutation(roles)


def _feasible(rng, n, m, p, hard) -> Problem:
    roles = _shuffled_roles(rng, p, {ACTIVE: min(p, (n - m) // 2)})
    rho = _weights(rng, roles, hard)
    G = rng.standard_normal((p, n))
    return _plant(
        rng, _positive_definite(rng, n), rng.standard_normal((m, n)), G, roles, rho
    )


def _elastic(rng, n, m, p, hard) -> Problem:
    pairs = max(1, p // 4)
    active = min(p - 2 * pairs, (n - m) // 2)
    if active < 0:
        raise ValueError("the elastic kind needs p >= 2")
    roles = np.concatenate(
        [
            np.full(pairs, VIOLATED),
            np.full(pairs, INACTIVE),
            _shuffled_roles(rng, p - 2 * pairs, {ACTIVE: active}),
        ]
    )
    rho = _weights(rng, roles, hard)
    G = rng.standard_normal((p, n))
    G[pairs : 2 * pairs] = -G[:pairs]
    problem = _plant(
        rng, _positive_definite(rng, n), rng.standard_normal((m, n)), G, roles, rho
    )
    # The partner of violated row i holds with half of row i's violation as
    # slack, so the two rows cannot both hold.
    Gx = G @ problem.x
    h = problem.h.copy()
    h[pairs : 2 * pairs] = Gx[pairs : 2 * pairs] + 0.5 * (Gx[:pairs] - h[:pairs])
    return problem._replace(h=h)


def _lp(rng, n, m, p, hard) -> Problem:
    if p < n - m:
        raise ValueError("the lp kind needs p >= n - m to fix a vertex")
    roles = _shuffled_roles(rng, p, {ACTIVE: n - m})
    rho = _weights(rng, roles, hard)
    G = rng.standard_normal((p, n))
    return _plant(rng, np.zeros((n, n)), rng.standard_normal((m, n)), G, roles, rho)


def _degenerate(rng, n, m, p, hard) -> Problem:
    extras = {ACTIVE: 2, WEAK: 2, AT_BOUND: 2, VIOLATED: 2}
    if p < 2 * sum(extras.values()) or m < 2:
        raise ValueError("the degenerate kind needs p >= 16 and m >= 2")
    counts = dict(extras)
    counts[ACTIVE] += max(0, (n - m) // 2 - 2)
    roles = _shuffled_roles(rng, p, counts)
    G = rng.standard_normal((p, n))
    A = rng.standard_normal((m, n))
    A[-1] = A[0]
    y = rng.standard_normal(m)
    y[-1] = 0.0
    # Two active rows repeated: the copies are weak (z = 0) and the pair's
    # multiplier may be split any way between the two.
    actives = np.flatnonzero(roles == ACTIVE)
    copies = np.flatnonzero(roles == INACTIVE)[:2]
    if copies.size < 2:
        raise ValueError(
            "the degenerate kind needs more inequality rows for its copies"
        )
    G[copies] = G[actives[:2]]
    roles[copies] = WEAK
    # A violated row with all coefficients zero, and one of weight 0.
    violated = np.flatnonzero(roles == VIOLATED)
    G[violated[0]] = 0.0
    rho = _weights(rng, roles, hard)
    rho[violated[1]] = 0.0
    rho[copies] = rho[actives[:2]]
    Q = _semidefinite(rng, n, n // 2)
    return _plant(rng, Q, A, G, roles, rho, y=y)


def _random(rng, n, m, p, hard) -> Problem:
    Q = _positive_definite(rng, n)
    A = rng.standard_normal((m, n))
    G = rng.standard_normal((p, n))
    x_feasible = rng.standard_normal(n)
    h = G @ x_feasible + rng.uniform(0.0, 1.0, p)
    rho = _weights(rng, np.full(p, INACTIVE), hard)
    return Problem(Q, 3.0 * rng.standard_normal(n), A, A @ x_feasible, G, h, rho)


_BUILDERS = {
    "feasible": _feasible,
    "elastic": _elastic,
    "lp": _lp,
    "degenerate": _degenerate,
    "random": _random,
}
