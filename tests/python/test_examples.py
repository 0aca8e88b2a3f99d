"""The examples run and do what their docstrings say.

Each runs at a small size into a temporary directory; the figures it prints
are checked against recomputations here (the plant's response, the
optimality conditions of the problems it solves), not taken from it.
"""

from __future__ import annotations

import importlib.util
import pathlib
from types import SimpleNamespace

import cordavex
import numpy as np
import pytest
from cordavex import Status
from kkt import user_kkt_report

ROOT = pathlib.Path(__file__).parents[2]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
BLOCKS = ("A", "b", "G", "h", "h_lower", "lb", "ub", "rho")


def _load(name: str, directory: str = "examples"):
    spec = importlib.util.spec_from_file_location(name, ROOT / directory / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _assert_png(path: pathlib.Path) -> None:
    assert path.read_bytes()[:8] == PNG_SIGNATURE


def _assert_optimal(arguments: dict, solution, tol: float = 1e-6) -> None:
    """The optimality conditions of the problem given as solve_qp's keyword
    arguments, recomputed in NumPy at ``solution``."""
    assert int(solution.status) == Status.SOLVED
    blocks = {name: None for name in BLOCKS}
    blocks.update({name: np.asarray(value) for name, value in arguments.items()})
    report = user_kkt_report(SimpleNamespace(**blocks), solution)
    failed = {name: value for name, value in report.items() if not value <= tol}
    assert not failed, failed


def test_qp_layer_learns_the_returns(capsys):
    example = _load("learn_qp_layer")
    assert example.main() < 1e-5
    lines = capsys.readouterr().out.splitlines()
    # A header, seven reports of the loss, the true returns.
    assert len(lines) == 9
    first, last = float(lines[1].split()[1]), float(lines[-2].split()[1])
    assert last < 1e-5 * first


def test_two_processes_solve_their_halves_of_a_sharded_batch():
    # Two real processes joined by jax.distributed; each compares its own
    # shard of the solutions and of their gradients with single solves.
    lines = _load("distributed_batch").main(batch=6)
    assert lines == [
        "process 0: problems 0..2: x equal, dx/dq equal",
        "process 1: problems 3..5: x equal, dx/dq equal",
    ]


def test_mpc_holds_the_input_bounds_and_regains_the_speed_limit(tmp_path, capsys):
    example = _load("mpc")
    horizon, steps = 8, 25
    figures = example.main(horizon=horizon, steps=steps, out=tmp_path / "mpc.png")
    out = capsys.readouterr().out
    # Hard speed rows: the mass cannot brake from 0.9 to 0.5 in one step.
    assert figures.hard_status == Status.PRIMAL_INFEASIBLE
    assert "first problem with hard speed rows: PRIMAL_INFEASIBLE" in out
    assert out.count(f"{steps}/{steps} SOLVED") == 2

    # The first input is the solution of the first problem, which satisfies
    # the optimality conditions recomputed here.
    arguments = example.problem(example.X0, horizon)
    first = cordavex.solve_qp(**arguments, method="das")
    _assert_optimal(arguments, first)
    np.testing.assert_allclose(figures.cold.inputs[0], np.asarray(first.x[:2]), atol=1e-12)

    for loop in (figures.cold, figures.warm):
        assert np.all(loop.status == Status.SOLVED)
        np.testing.assert_allclose(
            loop.states[1:], loop.states[:-1] @ example.F.T + loop.inputs @ example.H.T, atol=1e-14
        )
        assert np.abs(loop.inputs).max() <= example.U_MAX + 1e-9
        # Full braking takes 0.1 off the speed per step: four steps above the
        # limit, then the soft rows hold.
        excess = example.speed_excess(loop.states)
        np.testing.assert_allclose(excess[:4], [0.4, 0.3, 0.2, 0.1], atol=1e-9)
        assert excess[4:].max() <= 1e-9
    assert "within the bound from step 4 on" in out
    np.testing.assert_allclose(figures.warm.states, figures.cold.states, atol=1e-8)
    assert figures.warm.iterations[1:].mean() <= figures.cold.iterations[1:].mean()
    assert f"plot: {tmp_path / 'mpc.png'}" in out
    _assert_png(tmp_path / "mpc.png")


def test_portfolio_budget_price_and_relaxation(tmp_path, capsys):
    example = _load("portfolio")
    assets = 6
    figures = example.main(assets=assets, out=tmp_path / "portfolio.png")
    out = capsys.readouterr().out
    covariance, returns = example.market(assets)

    hard = figures.by_price[-1]
    threshold = abs(float(hard.z[0]))
    prices = np.array(figures.prices)
    # The sweep has prices on both sides of the hard budget's multiplier.
    assert np.any(prices < threshold) and np.any(np.isfinite(prices) & (prices > threshold))
    for rho, solution in zip(figures.prices, figures.by_price):
        _assert_optimal(example.problem(covariance, returns, rho), solution)
        if rho > threshold:  # the price is exact: the budget holds
            assert float(solution.violation[0]) <= 1e-9
            np.testing.assert_allclose(solution.x, hard.x, atol=1e-7)
        else:  # the budget is left, and its multiplier sits at the price
            assert float(solution.violation[0]) > 1e-3
            assert float(solution.z[0]) == pytest.approx(rho, abs=1e-9)
    assert out.count("SOLVED") == len(figures.prices) + len(figures.kappas)

    nominal = figures.nominal
    _assert_optimal(example.problem(covariance, returns, example.RELAXED_PRICE), nominal)
    S = example.GAMMA * covariance
    distances = []
    for kappa, relaxed in zip(figures.kappas, figures.relaxed):
        assert int(relaxed.status) == Status.SOLVED
        x, z, zb = (np.asarray(a) for a in (relaxed.x, relaxed.z, relaxed.z_bounds))
        np.testing.assert_allclose(S @ x - returns + z[0] + zb, 0.0, atol=1e-8)
        # Both bounds of every asset carry the product kappa: the multiplier
        # kappa / x of x >= 0 and kappa / (CAP - x) of x <= CAP, met to the
        # tolerance of a product (eps_abs = 1e-9).
        expected = kappa / (example.CAP - x) - kappa / x
        assert np.max(np.abs(zb - expected) * np.minimum(x, example.CAP - x)) <= 2e-9
        distances.append(np.abs(x - np.asarray(nominal.x)).max())
    # The relaxed solutions converge to the solution as kappa goes to 0.
    assert np.all(np.diff(distances) < 0)
    assert distances[-1] < 1e-3
    assert f"plot: {tmp_path / 'portfolio.png'}" in out
    _assert_png(tmp_path / "portfolio.png")


def test_benchmark_plot_of_a_table(tmp_path):
    # The plot of the benchmark's headline table, from a table made up here:
    # the benchmark itself never runs in the tests.
    plot = _load("median_plot", "bench")
    rows = [
        plot.Median(method, n, scale * n**2 * 1e-7, scale * n**2 * 1.2e-7)
        for method, scale in (("das", 1.0), ("pdal", 2.0), ("ipm", 3.0))
        for n in (10, 50)
    ]
    path = tmp_path / "plots" / "times.png"
    plot.plot_medians(rows, path)
    _assert_png(path)
