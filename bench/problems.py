"""Benchmark problem families, generated from a seed, and their file format.

A problem file holds three int64 (n, m, p) followed by Q, q, A, b, G, h, rho as
row-major float64, the layout the C++ benchmark program reads.
"""

from __future__ import annotations

import numpy as np


def random_qp(n: int, m: int, p: int, seed: int, weight: float = np.inf) -> dict:
    """A strictly convex QP with a strictly feasible point and many active rows.

    Rows carry the weight ``weight`` (``inf``: hard rows).
    """
    rng = np.random.default_rng(seed)
    M = rng.standard_normal((n, n))
    Q = M @ M.T / n + 0.1 * np.eye(n)
    x_star = rng.standard_normal(n)
    A = rng.standard_normal((m, n))
    G = rng.standard_normal((p, n))
    return {
        "Q": Q,
        "q": 10.0 * rng.standard_normal(n),
        "A": A,
        "b": A @ x_star,
        "G": G,
        "h": G @ x_star + rng.uniform(0.01, 1.0, p),
        "rho": np.full(p, weight),
    }


def write(path, problem: dict) -> None:
    n, m, p = len(problem["q"]), len(problem["b"]), len(problem["h"])
    with open(path, "wb") as f:
        np.array([n, m, p], dtype=np.int64).tofile(f)
        for key in ("Q", "q", "A", "b", "G", "h", "rho"):
            np.ascontiguousarray(problem[key], dtype=np.float64).tofile(f)
