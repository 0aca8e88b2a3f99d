"""bench/maros_meszaros.py reads, converts and judges a problem as the data's
format says: a three-variable problem written here in that format (no real
data), with an equality row, a two-sided row whose lower side binds, a row
without an upper side, a fixed variable and a bound given as -9.99...e19."""

from __future__ import annotations

import pathlib

import numpy as np
import pytest
import scipy.io
import scipy.sparse

BENCH = pathlib.Path(__file__).parents[2] / "bench"

# minimise 1/2 |x|^2 - 2 x1 + 2 x2 + 5 subject to
#   x1 + x2 + x3 = 1,  -0.5 <= x2 - x1 <= 1,  x2 + x3 >= 0.2,
#   0 <= x1 <= 2,  x2 <= 0.3,  x3 = 0.1.
# Solution x = (0.7, 0.2, 0.1): the lower side of the second row binds;
# row multipliers w = (-0.45, -1.75, 0, 0, 0, 0.35) (P x + q + A'w = 0).
ROWS = [[1, 1, 1], [-1, 1, 0], [0, 1, 1], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
LOWER = [1.0, -0.5, 0.2, 0.0, -9.999999999999998e19, 0.1]
UPPER = [1.0, 1.0, 1e20, 2.0, 0.3, 0.1]
X = np.array([0.7, 0.2, 0.1])
W = np.array([-0.45, -1.75, 0.0, 0.0, 0.0, 0.35])


@pytest.fixture
def bench(monkeypatch):
    # On the path, so that the child processes it starts can import it.
    monkeypatch.syspath_prepend(str(BENCH))
    import maros_meszaros

    return maros_meszaros


@pytest.fixture
def data_dir(tmp_path):
    scipy.io.savemat(
        tmp_path / "TINY.mat",
        dict(
            P=scipy.sparse.csc_matrix(np.eye(3)),
            q=np.array([[-2], [2], [0]], dtype=np.int16),
            A=scipy.sparse.csc_matrix(np.array(ROWS, dtype=np.float64)),
            l=np.array(LOWER)[:, None],
            u=np.array(UPPER)[:, None],
            n=np.array([[3]], dtype=np.uint8),
            m=np.array([[6]], dtype=np.uint8),
            r=np.array([[5]], dtype=np.uint8),
        ),
    )
    return tmp_path


def test_conversion_and_judge_of_a_hand_solved_problem(bench, data_dir):
    problem = bench.load(data_dir / "TINY.mat")
    converted = bench.convert(problem)
    arguments = converted.arguments
    inf = np.inf
    np.testing.assert_array_equal(arguments["A"], [[1, 1, 1], [0, 0, 1]])
    np.testing.assert_array_equal(arguments["b"], [1.0, 0.1])
    np.testing.assert_array_equal(arguments["G"], [[-1, 1, 0], [0, 1, 1]])
    np.testing.assert_array_equal(arguments["h"], [1.0, inf])
    np.testing.assert_array_equal(arguments["h_lower"], [-0.5, 0.2])
    np.testing.assert_array_equal(arguments["lb"], [0.0, -inf, -inf])
    np.testing.assert_array_equal(arguments["ub"], [2.0, 0.3, inf])
    # solve_qp's multipliers of the hand solution, mapped back to the rows.
    w = bench.row_multipliers(problem, converted, [-0.45, 0.35], [-1.75, 0.0], [0.0, 0.0, 0.0])
    np.testing.assert_array_equal(w, W)
    assert bench.objective(problem, X) == pytest.approx(-0.73 + 5)

    def verdict(x, w):
        return bench.verdict("SOLVED", bench.judge(problem, x, w))

    assert max(bench.judge(problem, X, W)) < 1e-15
    assert verdict(X, W) == "pass"
    # Each fault fails the rule: a lower-side multiplier with the sign of an
    # upper one; a multiplier of the wrong sign on the one-sided third row,
    # with stationarity kept (row 3 = row 1 - row 4), whose dual term takes
    # the lower side the row has (0.2 * 0.1, and 2 * 0.1 for the bound of
    # x1, which does not bind); a violated lower side; a NaN.
    flipped = W.copy()
    flipped[1] = 1.75
    assert bench.judge(problem, X, flipped)[1] == pytest.approx(3.5)
    wrong = W + np.array([-0.1, 0.0, 0.1, 0.1, 0.0, 0.0])
    primal, dual, gap = bench.judge(problem, X, wrong)
    assert primal < 1e-15 and dual == pytest.approx(0.1) and gap == pytest.approx(0.12)
    shifted = X + np.array([1e-6, -1e-6, 0.0])  # x2 - x1 below -0.5, x1 + x2 + x3 still 1
    assert bench.judge(problem, shifted, W)[0] == pytest.approx(2e-6)
    assert verdict(shifted, W) == "FALSE SUCCESS"
    assert all(np.isnan(bench.judge(problem, np.full(3, np.nan), W)))
    assert verdict(np.full(3, np.nan), W) == "FALSE SUCCESS"
    assert bench.verdict("MAX_ITERATIONS", (0.0, 0.0, 0.0)) == "fail"


def test_benchmark_solves_and_passes_the_problem(bench, data_dir, tmp_path, capsys):
    out = tmp_path / "records.json"
    records = bench.main([str(data_dir), "--methods", "das", "ipm", "--json", str(out)])
    assert [(r["problem"], r["method"], r["verdict"]) for r in records] == [
        ("TINY", "das", "pass"),
        ("TINY", "ipm", "pass"),
    ]
    for record in records:
        assert record["objective"] == pytest.approx(4.27, abs=1e-9)
    assert out.exists()
    assert "das       1/1 (100%)" in capsys.readouterr().out


def test_rounding_floor_separates_rounding_from_an_error(bench, data_dir):
    # Scaled by 1e10, the cost's products reach 1e10: x moved by one rounding
    # unit leaves residuals far above 1e-9 that no double-precision answer
    # could avoid, while a multiplier off by 1e-3 stays an error.
    problem = bench.load(data_dir / "TINY.mat")
    scaled = problem._replace(P=problem.P * 1e10, q=problem.q * 1e10)
    x = np.nextafter(X, np.inf)
    assert max(bench.judge(scaled, x, W * 1e10)) > 1e-7
    assert max(bench.beyond_rounding(scaled, x, W * 1e10)) <= 1e-9
    # The relative rule judges the same point by the size of its terms.
    figures = bench.judge(scaled, x, W * 1e10)
    assert bench.verdict("SOLVED", figures) == "FALSE SUCCESS"
    assert bench.verdict("SOLVED", figures, bench.allowances(scaled, x, W * 1e10, 1e-9)) == "pass"
    assert bench.verdict("SOLVED", figures, bench.allowances(scaled, x, W * 1e10, 1e-17)) == (
        "FALSE SUCCESS"
    )
    off = W * 1e10
    off[0] += 1e-3
    assert bench.beyond_rounding(scaled, x, off)[1] == pytest.approx(1e-3, rel=0.1)
