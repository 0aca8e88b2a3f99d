"""Quadratic programs solved by cordavex under jax.jit.

The first two are solved by the dual active-set method; the third compares the
three methods on one problem and shows the smooth (kappa-relaxed) solution
that the augmented-Lagrangian and interior-point methods return for
differentiation.

Each problem is

    minimise 1/2 x'Qx + q'x + sum_i rho_i max(0, (Gx - h)_i)  subject to  Ax = b:

an inequality row i may be violated at the price rho_i per unit, and
rho_i = inf makes it a hard constraint. The multipliers satisfy
Qx + q + A'y + G'z = 0 with 0 <= z <= rho; a violated row's multiplier sits
at its weight, and violation_dual = rho - z is then 0.
"""

import argparse
import functools

import cordavex
import jax
import numpy as np

jax.config.update("jax_enable_x64", True)  # float64 arrays (float32 works too)

# method=0 is the dual active-set method (das).
solve = jax.jit(functools.partial(cordavex.solve, method=0, eps_abs=1e-9))
INF = np.inf


def portfolio():
    """Four assets: least risk minus return, fully invested, 0 <= x_i <= 0.4."""
    cov = np.array(
        [
            [0.10, 0.02, 0.04, 0.00],
            [0.02, 0.08, 0.01, 0.02],
            [0.04, 0.01, 0.12, 0.03],
            [0.00, 0.02, 0.03, 0.05],
        ]
    )
    mean_return = np.array([0.12, 0.10, 0.15, 0.06])
    problem = {
        "Q": 2.0 * cov,
        "q": -mean_return,
        "A": np.ones((1, 4)),  # x1 + x2 + x3 + x4 = 1
        "b": np.array([1.0]),
        "G": np.vstack([-np.eye(4), np.eye(4)]),
        "h": np.concatenate([np.zeros(4), np.full(4, 0.4)]),
        "rho": np.full(8, INF),  # every row is hard
    }
    labels = [f"x{i} >= 0" for i in range(1, 5)] + [f"x{i} <= 0.4" for i in range(1, 5)]
    return problem, labels


def targets():
    """Get close to (3, 1) under rows that cannot all hold; each has a price."""
    problem = {
        "Q": np.eye(2),
        "q": np.array([-3.0, -1.0]),
        "A": np.zeros((0, 2)),  # no equality rows
        "b": np.zeros(0),
        "G": np.array([[1.0, 1.0], [-1.0, -1.0], [1.0, 0.0], [0.0, 1.0]]),
        "h": np.array([2.0, -3.0, 1.0, 5.0]),
        "rho": np.array([1.0, 4.0, 0.5, 10.0]),
    }
    labels = ["x1 + x2 <= 2", "x1 + x2 >= 3", "x1 <= 1", "x2 <= 5"]
    return problem, labels


# One column per row of the table: header and format of its values.
COLUMNS = [
    ("row", "<14"),
    ("Gx - h", ">10.5f"),
    ("violation", ">11.5f"),
    ("z", ">10.5f"),
    ("rho", ">8.2f"),
    ("violation_dual", ">16.5f"),
    ("state", ">10"),
]


def table_line(values, formats):
    return "  " + "".join(f"{v:{fmt}}" for v, fmt in zip(values, formats))


def row_state(violation, z, tol=1e-9):
    if violation > tol:
        return "violated"
    return "active" if z > tol else "inactive"


def report(title, problem, labels):
    s = solve(**problem).solution
    x, y, z = (np.asarray(v) for v in (s.x, s.y, s.z))
    violation, violation_dual = np.asarray(s.violation), np.asarray(s.violation_dual)
    Q, q, A, b, G, h, rho = problem.values()

    status = "solved" if bool(s.solved) else "NOT solved"
    print(f"{title}\n  {status} in {int(s.iterations)} iterations")
    print("  x = " + " ".join(f"{v:9.5f}" for v in x))
    if y.size:
        print("  y = " + " ".join(f"{v:9.5f}" for v in y))
    headers, formats = zip(*COLUMNS)
    print(table_line(headers, [fmt.split(".")[0] for fmt in formats]))
    for i, label in enumerate(labels):
        state = row_state(violation[i], z[i])
        gap = G[i] @ x - h[i]
        values = (label, gap, violation[i], z[i], rho[i], violation_dual[i], state)
        print(table_line(values, formats))

    stationarity = np.abs(Q @ x + q + A.T @ y + G.T @ z).max()
    equality = np.abs(A @ x - b).max(initial=0.0)
    print(f"  residuals: stationarity {stationarity:.1e}, equality {equality:.1e}")
    violated = violation > 1e-9
    if violated.any():
        names = ", ".join(label for label, v in zip(labels, violated) if v)
        at_weight = bool(np.all(z[violated] == rho[violated]))
        print(f"  violated rows: {names}; their z equal their weights rho: {at_weight}")
    print()


METHODS = {0: "das", 1: "pdal", 2: "ipm"}


def compare_methods(problem):
    """Every method on one problem, then the relaxed solutions of pdal and ipm."""
    print("Targets again, by each method (eps_abs = 1e-9)")
    print(f"  {'method':<8}{'solved':>8}{'iterations':>12}   x")
    for method, name in METHODS.items():
        s = jax.jit(functools.partial(cordavex.solve, method=method, eps_abs=1e-9))(
            **problem
        )
        x = " ".join(f"{v:11.8f}" for v in np.asarray(s.solution.x))
        print(
            f"  {name:<8}{bool(s.solution.solved)!s:>8}{int(s.solution.iterations):>12}   {x}"
        )

    print("\n  relaxed solution: every product z_i s_i and w_i t_i equals kappa")
    print(
        f"  {'method':<8}{'kappa':>8}   {'x':<24}{'max |z s - kappa|':>19}{'max |w t - kappa|':>19}"
    )
    G, h = problem["G"], problem["h"]
    for method in (1, 2):
        for kappa in (1e-2, 1e-4):
            relaxed = jax.jit(
                functools.partial(
                    cordavex.solve, method=method, eps_abs=1e-9, target_kappa=kappa
                )
            )(**problem).relaxed
            x, z = np.asarray(relaxed.x), np.asarray(relaxed.z)
            t, w = np.asarray(relaxed.violation), np.asarray(relaxed.violation_dual)
            s = t - (G @ x - h)  # slack of each row
            print(
                f"  {METHODS[method]:<8}{kappa:>8.0e}   {x[0]:10.7f} {x[1]:10.7f}   "
                f"{np.abs(z * s - kappa).max():>19.1e}{np.abs(w * t - kappa).max():>19.1e}"
            )
    print()


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__.splitlines()[0]).parse_args()
    report("Portfolio: one equality row, hard bounds (rho = inf)", *portfolio())
    elastic, labels = targets()
    report("Targets: elastic rows that cannot all hold", elastic, labels)
    compare_methods(elastic)
