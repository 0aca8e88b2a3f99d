"""Prints a digest of every output of the three methods on a fixed table of
problems: cold with a relaxation request, and warm. Two builds whose digests
agree line for line give bit-for-bit the same results on the table, which is
what a change that only reshapes the code must show.

    .venv/bin/python scripts/output_digest.py > before.txt
    (change, reinstall)
    .venv/bin/python scripts/output_digest.py | diff before.txt -
"""

from __future__ import annotations

import hashlib
import sys
from pathlib import Path

import jax
import numpy as np

jax.config.update("jax_enable_x64", True)

import cordavex  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from problems import make_problem, with_box  # noqa: E402

METHODS = {0: "das", 1: "pdal", 2: "ipm"}


def _cases():
    """(name, problem, options) triples; the same on every run."""
    sizes = [(8, 2, 16), (12, 3, 20), (25, 5, 40)]
    for kind in ("feasible", "elastic", "lp", "degenerate", "random"):
        for seed, (n, m, p) in enumerate(sizes):
            yield f"{kind}-{n}-{m}-{p}", make_problem(seed, n, m, p, kind), {}
    yield "hard-box", with_box(make_problem(7, 10, 2, 12, "feasible", hard=0.5), 5.0), {}
    yield "asymmetric", make_problem(8, 10, 2, 12, "feasible", asymmetric=True), {}
    yield "no-inequalities", make_problem(9, 10, 3, 0, "feasible"), {}
    yield "no-equalities", make_problem(10, 10, 0, 12, "feasible"), {}
    yield "empty", make_problem(11, 5, 0, 0, "feasible"), {}
    inconsistent = make_problem(12, 8, 2, 6, "feasible")
    inconsistent = inconsistent._replace(
        A=np.vstack([inconsistent.A, inconsistent.A[:1]]),
        b=np.concatenate([inconsistent.b, inconsistent.b[:1] + 1.0]),
    )
    yield "inconsistent-equalities", inconsistent, {}
    dependent = inconsistent._replace(
        b=np.concatenate([inconsistent.b[:-1], inconsistent.b[:1]])
    )
    yield "dependent-equalities", dependent, {}
    nan = make_problem(13, 6, 1, 6, "feasible")
    nan.q[2] = np.nan
    yield "nan-q", nan, {}
    yield "iteration-limit", make_problem(14, 20, 4, 30, "elastic"), {"max_iter": 3}
    yield "no-ruiz", make_problem(15, 12, 3, 20, "elastic"), {"ruiz": 0}
    yield "eps-zero", make_problem(16, 6, 1, 8, "feasible"), {"eps_abs": 0.0}
    yield "loose", make_problem(17, 12, 3, 20, "degenerate"), {"eps_abs": 1e-5}
    indefinite = make_problem(18, 6, 1, 6, "feasible")
    indefinite = indefinite._replace(Q=-np.eye(6))
    yield "indefinite", indefinite, {}


def _hash(h, arrays) -> None:
    for a in arrays:
        h.update(np.ascontiguousarray(np.asarray(a, dtype=np.float64)).tobytes())


def main() -> None:
    total = hashlib.sha256()
    for name, pr, options in _cases():
        for method, method_name in METHODS.items():
            rho = pr.rho
            if method == 2:
                rho = np.where(np.isinf(rho), 1e6, rho)
            data = (pr.Q, pr.q, pr.A, pr.b, pr.G, pr.h, rho)
            kappa = 0.0 if method == 0 else 1e-4
            h = hashlib.sha256()
            cold = cordavex.solve(*data, method=method, target_kappa=kappa, **options)
            _hash(h, [*cold.solution, *cold.relaxed])
            n, m, p = pr.q.shape[0], pr.b.shape[0], pr.h.shape[0]
            rng = np.random.default_rng(n + 10 * m + 100 * p)
            x0 = (pr.x if pr.x is not None else np.zeros(n)) + 1e-3 * rng.standard_normal(n)
            y0 = pr.y if pr.y is not None else np.zeros(m)
            z0 = pr.z if pr.z is not None else np.zeros(p)
            y0, z0 = np.resize(y0, m), np.resize(z0, p)
            warm = cordavex.solve_warm(*data, x0, y0, z0, method=method, **options)
            _hash(h, warm)
            total.update(h.digest())
            status = (
                int(cold.solution.solved),
                int(cold.relaxed.solved),
                int(warm.solved),
            )
            print(f"{name:26s} {method_name:5s} solved={status} {h.hexdigest()[:16]}")
    print(f"total {total.hexdigest()}")


if __name__ == "__main__":
    main()
