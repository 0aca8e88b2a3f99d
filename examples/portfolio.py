"""A portfolio with a budget that has a price, and its smooth relaxation.

An investor splits her wealth over n assets by solving

    minimise    GAMMA/2 x'Cx - r'x + rho * dist(x_1 + ... + x_n, [1, 1])
    subject to  0 <= x <= CAP

with covariance C and expected returns r. The budget is elastic: each unit
invested beyond her wealth (or left out of it) costs rho, as borrowing at
the rate rho would. It is one row of G with both sides at 1 (h_lower = h = 1)
and the weight rho; the bounds are hard. With rho = 0 she invests as if there
were no budget; as rho grows she borrows less, and once rho exceeds the
multiplier |z*| of the hard budget (rho = inf) the budget holds exactly: the
price of an elastic row is exact beyond that multiplier.

The second part asks the interior-point method for the kappa-relaxed
solution (target_kappa), the point where every complementarity product
equals kappa instead of 0: a smooth function of the data, the one to
differentiate through. As kappa goes to 0 it converges to the solution.

    .venv/bin/python examples/portfolio.py [--out portfolio.png] [--assets 8]
"""

from __future__ import annotations

import argparse
import pathlib
from typing import NamedTuple

import cordavex
import jax
import numpy as np
from cordavex import Status

jax.config.update("jax_enable_x64", True)  # float64 arrays (float32 works too)

GAMMA = 4.0  # risk aversion
CAP = 0.3  # at most this share of the wealth in one asset
PRICES = (0.0, 0.01, 0.02, 0.04, 0.06, 0.08, 0.1, np.inf)
RELAXED_PRICE = 0.04  # the relaxation is shown on a problem that borrows
KAPPAS = tuple(10.0**-k for k in range(1, 8))
DEFAULT_OUT = pathlib.Path("build") / "examples" / "portfolio.png"


def market(assets: int, seed: int = 3):
    """Covariance (three factors and a specific risk) and expected returns."""
    rng = np.random.default_rng(seed)
    loadings = 0.15 * rng.standard_normal((assets, 3))
    covariance = loadings @ loadings.T + np.diag(rng.uniform(0.01, 0.04, assets))
    return covariance, rng.uniform(0.04, 0.14, assets)


def problem(covariance, returns, rho) -> dict:
    """The arguments of cordavex.solve_qp for the price rho."""
    assets = returns.shape[0]
    return dict(
        Q=GAMMA * covariance,
        q=-returns,
        G=np.ones((1, assets)),
        h=np.ones(1),
        h_lower=np.ones(1),
        lb=0.0,
        ub=CAP,
        rho=rho,
    )


class Figures(NamedTuple):
    """What main prints, for the tests."""

    prices: tuple
    by_price: list  # one QPSolution per price
    kappas: tuple
    nominal: cordavex.QPSolution  # ipm at RELAXED_PRICE, with target_kappa = KAPPAS[-1]
    relaxed: list  # one relaxed QPSolution per kappa
    out: pathlib.Path


def plot(figures: Figures, out: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(14, 4.2))
    finite = [(rho, s) for rho, s in zip(figures.prices, figures.by_price) if np.isfinite(rho)]
    threshold = abs(float(figures.by_price[-1].z[0]))
    ax = axes[0]
    ax.plot([rho for rho, _ in finite], [float(s.x.sum()) for _, s in finite], "o-")
    ax.axhline(1.0, color="k", ls="--", lw=1, label="budget")
    ax.axvline(threshold, color="gray", ls=":", label="|z| of the hard budget")
    ax.set_xlabel("price rho of the budget row")
    ax.set_ylabel("invested: sum of x")
    ax.legend()
    kappas = np.asarray(figures.kappas)
    allocations = np.array([np.asarray(r.x) for r in figures.relaxed])
    x = np.asarray(figures.nominal.x)
    ax = axes[1]
    for i in range(allocations.shape[1]):
        (line,) = ax.semilogx(kappas, allocations[:, i], "o-", ms=4)
        ax.plot(kappas[-1] / 3, x[i], "D", ms=8, mec="k", color=line.get_color())
    ax.set_xlabel("kappa")
    ax.set_ylabel("relaxed allocation (diamond: solution)")
    ax.set_title(f"one line per asset, rho = {RELAXED_PRICE:g}")
    ax = axes[2]
    ax.loglog(kappas, np.abs(allocations - x).max(axis=1), "o-")
    ax.set_xlabel("kappa")
    ax.set_ylabel("max |x(kappa) - x|")
    fig.suptitle("portfolio with an elastic budget")
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    plt.close(fig)


def main(assets: int = 8, out=DEFAULT_OUT) -> Figures:
    out = pathlib.Path(out)
    covariance, returns = market(assets)

    print(f"{assets} assets, 0 <= x <= {CAP:g}, elastic budget sum(x) = 1 at the price rho")
    print(f"  {'rho':>6}  {'status':<8}{'sum(x)':>9}{'violation':>11}{'z':>9}{'objective':>11}")
    by_price = [cordavex.solve_qp(**problem(covariance, returns, rho)) for rho in PRICES]
    for rho, s in zip(PRICES, by_price):
        print(
            f"  {rho:>6g}  {Status(int(s.status)).name:<8}{float(s.x.sum()):>9.5f}"
            f"{float(s.violation[0]):>11.2e}{float(s.z[0]):>9.5f}{float(s.objective):>11.5f}"
        )
    threshold = abs(float(by_price[-1].z[0]))
    print(f"  the hard budget's multiplier |z| = {threshold:.5f}: a higher price keeps the budget")

    # Every relaxed solve also returns the nominal solution; the last (the
    # smallest kappa) gives the one they converge to.
    solves = [
        cordavex.solve_qp(
            **problem(covariance, returns, RELAXED_PRICE), method="ipm", target_kappa=kappa
        )
        for kappa in KAPPAS
    ]
    nominal = solves[-1]
    relaxed = [s.relaxed for s in solves]
    print(f"relaxed solutions at rho = {RELAXED_PRICE:g} (ipm), against the solution")
    print(f"  {'kappa':>7}  {'status':<8}{'max |x(kappa) - x|':>20}{'sum(x)':>10}")
    x = np.asarray(nominal.x)
    for kappa, r in zip(KAPPAS, relaxed):
        distance = np.abs(np.asarray(r.x) - x).max()
        print(
            f"  {kappa:>7.0e}  {Status(int(r.status)).name:<8}{distance:>20.2e}"
            f"{float(r.x.sum()):>10.5f}"
        )
    print(f"  solution: sum(x) = {x.sum():.5f}, x = " + " ".join(f"{v:.4f}" for v in x))
    figures = Figures(PRICES, by_price, KAPPAS, nominal, relaxed, out)
    plot(figures, out)
    print(f"plot: {out}")
    return figures


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=DEFAULT_OUT, help="PNG to write")
    parser.add_argument("--assets", type=int, default=8)
    args = parser.parse_args()
    main(args.assets, args.out)
