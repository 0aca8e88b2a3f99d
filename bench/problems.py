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


KEYS = ("Q", "q", "A", "b", "G", "h", "rho")


def random_qp_batch(
    n: int,
    m: int,
    p: int,
    count: int,
    seed: int,
    weight: float = np.inf,
    shared: bool = True,
) -> dict:
    """A batch of ``count`` problems of the family of :func:`random_qp`.

    With ``shared`` the batch has one Q, A, G and rho, and each problem its
    own q, b, h (around its own x*, so that each has a strictly feasible
    point): the arrays are (n, n), (count, n), (m, n), (count, m), (p, n),
    (count, p), (p,). Otherwise every array differs per problem and has a
    leading dimension ``count``. Problem i depends on (seed, i) alone, so the
    first k problems of a batch are the batch of k.
    """
    base = random_qp(n, m, p, seed, weight)
    rows = {key: [] for key in KEYS}
    for i in range(count):
        rng = np.random.default_rng((seed, i))
        if shared:
            Q, A, G = base["Q"], base["A"], base["G"]
        else:
            M = rng.standard_normal((n, n))
            Q = M @ M.T / n + 0.1 * np.eye(n)
            A = rng.standard_normal((m, n))
            G = rng.standard_normal((p, n))
            for key, value in (("Q", Q), ("A", A), ("G", G), ("rho", base["rho"])):
                rows[key].append(value)
        x_star = rng.standard_normal(n)
        rows["q"].append(10.0 * rng.standard_normal(n))
        rows["b"].append(A @ x_star)
        rows["h"].append(G @ x_star + rng.uniform(0.01, 1.0, p))
    return {
        key: np.array(rows[key]).reshape(count, *base[key].shape)
        if rows[key]
        else base[key]
        for key in KEYS
    }


def batch_axes(batch: dict) -> tuple:
    """The ``in_axes`` of jax.vmap for a batch: 0 where the array differs per
    problem, None where the batch shares it."""
    core = {"Q": 2, "A": 2, "G": 2}
    return tuple(0 if batch[k].ndim > core.get(k, 1) else None for k in KEYS)


def write_batch(path, batch: dict, count: int) -> None:
    """The first ``count`` problems of ``batch`` in the batch file format of
    ``bench_solvers batch``: four int64 (n, m, p, count), one int64 per array
    (1: per problem, 0: shared), then the arrays as row-major float64."""
    n, m, p = batch["Q"].shape[-1], batch["A"].shape[-2], batch["G"].shape[-2]
    axes = batch_axes(batch)
    with open(path, "wb") as f:
        head = [n, m, p, count] + [int(a == 0) for a in axes]
        np.array(head, dtype=np.int64).tofile(f)
        for key, axis in zip(KEYS, axes):
            data = batch[key][:count] if axis == 0 else batch[key]
            np.ascontiguousarray(data, dtype=np.float64).tofile(f)


def write(path, problem: dict) -> None:
    n, m, p = len(problem["q"]), len(problem["b"]), len(problem["h"])
    with open(path, "wb") as f:
        np.array([n, m, p], dtype=np.int64).tofile(f)
        for key in ("Q", "q", "A", "b", "G", "h", "rho"):
            np.ascontiguousarray(problem[key], dtype=np.float64).tofile(f)


def backward_qp(n: int, seed: int) -> dict:
    """A strictly convex QP built around a known, strictly complementary solution.

    The family of ``bench_solvers backward`` (drawn from NumPy's generator, so
    the instances differ from the C++ ones): m = n/4 equality rows, p = 2n
    inequality rows of weight 1. Row i binds (h_i = G_i x*, 0 < z_i < 1) when
    i % 4 == 0, is violated (h_i below G_i x*, z_i = 1) when i % 4 == 1 and is
    slack (h_i above G_i x*, z_i = 0) otherwise; q makes
    Q x* + q + A'y* + G'z* = 0.
    """
    m, p = n // 4, 2 * n
    rng = np.random.default_rng(seed)
    M = rng.uniform(-1.0, 1.0, (n, n))
    Q = M @ M.T / n + 0.1 * np.eye(n)
    A = rng.uniform(-1.0, 1.0, (m, n))
    G = rng.uniform(-1.0, 1.0, (p, n))
    x_star = rng.uniform(-1.0, 1.0, n)
    y_star = rng.uniform(-1.0, 1.0, m)
    margin = rng.uniform(0.1, 0.9, p)
    kind = np.arange(p) % 4
    z_star = np.where(kind == 0, margin, np.where(kind == 1, 1.0, 0.0))
    h = G @ x_star + np.where(kind == 1, -margin, np.where(kind >= 2, margin, 0.0))
    return {
        "Q": Q,
        "q": -(Q @ x_star + A.T @ y_star + G.T @ z_star),
        "A": A,
        "b": A @ x_star,
        "G": G,
        "h": h,
        "rho": np.ones(p),
    }
