"""Every method on the Maros-Meszaros dense problems, judged from the data.

    python3 bench/maros_meszaros.py DATA_DIR [--methods das pdal ipm auto]
        [--limit 30] [--eps 1e-9] [--eps-rel 0] [--problems NAME ...]
        [--json OUT]

Reads each ``NAME.mat`` in DATA_DIR (MATLAB files of the form: ``P``, ``q``,
``A``, ``l``, ``u``, ``n``, ``m``, ``r``, with the rows l <= A x <= u and the
last n rows of A the identity, carrying the bounds; a side of magnitude
>= 9e19 is absent), and solves it with ``cordavex.solve_qp`` (dense, every
row hard) as:

- a row with u - l < 1e-10: a row of ``A x = b`` (b = l), a bound row included
  (a fixed variable);
- any other row of the constraint matrix: a row of G, with its upper side in
  h and its lower side in h_lower (+-inf where a side is absent);
- any other bound row: lb, ub (+-inf where absent).

Each solve runs in a child process: the child loads the problem, compiles
``jax.jit(solve_qp)`` for it (``lower(...).compile()``, so that neither the
load nor the compilation is timed), then times one call of the compiled
function and sends the point back. A call under 50 ms is made 9 more times
and the median of those is the time, as the first call of an executable
carries 0.1-1 ms of XLA's own start-up. A child that has not answered
``--limit`` seconds after it started the solve is killed, and a solve that
took longer than the limit counts as a timeout too. The solves ask for
eps_abs = --eps, eps_rel = --eps-rel (0 by default: the absolute rule this
set's published results are judged by) and max_iter = 10**6, so that the
limit, not the iteration count, stops them.

The answer is judged here, in NumPy, from the problem as read (not from the
library's own figures), row by row of the original l <= A x <= u with one
signed multiplier per row (y, z or z_bounds from the solution; positive on an
upper side, negative on a lower side):

- primal residual: the largest |a'x - b| over the equality rows and
  max(a'x - u, l - a'x, 0) over the others;
- dual residual: |P x + q + A'w|_inf, and any multiplier whose sign asks for
  a side the row does not have;
- duality gap: |x'Px + q'x + sum_i t_i|, with t_i = b_i w_i on an equality
  row, u_i max(w_i, 0) - l_i max(-w_i, 0) on a two-sided row, and w_i times
  its one finite side on a one-sided row (whatever the sign of w_i: a wrong
  sign is already in the dual residual).

A solve passes when the library reports SOLVED and each of the three is at
most 1e-9 + eps_rel * size, size being the largest of the terms it is made of
(the library's rule): for the primal residual the largest |a'x| and finite
side, for the dual residual the largest of |P x|, |q|, |A'w| and of the single
terms |a_ij w_i|, for the gap the largest of |x'Px|, |q'x| and the sums of
the equality rows' and the other rows' terms. At the default eps_rel = 0 that
is 1e-9 flat. A SOLVED report that fails this is a FALSE SUCCESS; anything
else (ALMOST_SOLVED included) fails.
A false success is marked "at the rounding floor" when every figure is within
1e-9 once the rounding of its own products is taken off (ten rounding units
times the sum of their magnitudes, entry by entry): an answer that double
precision could not have told apart from a passing one, as happens when the
terms of a residual or of the gap reach 1e7 and more.
The summary per method counts the passes and the false successes and gives
the shifted geometric mean of the solve times (shift 10 s), a solve that does
not pass counted at the limit.

To run the whole public dense subset, put all its ``.mat`` files (the
problems with n <= 1000 and at most 1000 constraints) in one directory and
point the script at it; ``--json`` keeps every record, so that two runs can
be compared.
"""

from __future__ import annotations

import argparse
import json
import math
import multiprocessing
import pathlib
import time
import traceback
from typing import NamedTuple, Optional

import numpy as np
import scipy.io
import scipy.sparse

METHODS = ("das", "pdal", "ipm", "auto")
INFINITY = 9e19  # sides of at least this magnitude are absent
EQUALITY_WIDTH = 1e-10  # rows with u - l below this are equalities
TOLERANCE = 1e-9  # the judge's bound on each residual and the gap
ROUNDING = 10 * np.finfo(np.float64).eps  # ten rounding units, for beyond_rounding
SHIFT = 10.0  # seconds, for the shifted geometric mean
MAX_ITER = 10**6
SETUP_LIMIT = 600.0  # seconds a child may take to load and compile
REPEAT_BELOW = 0.05  # seconds: a solve faster than this is timed again
REPEATS = 9
GRACE = 2.0  # seconds beyond the limit for the child's answer to arrive


class Problem(NamedTuple):
    """A problem as read: 1/2 x'Px + q'x + r subject to l <= A x <= u, the
    last n rows of A being the bounds; dense float64, absent sides +-inf."""

    name: str
    P: np.ndarray
    q: np.ndarray
    A: np.ndarray
    l: np.ndarray
    u: np.ndarray
    r: float

    @property
    def n(self) -> int:
        return self.q.shape[0]

    @property
    def equality(self) -> np.ndarray:
        return self.u - self.l < EQUALITY_WIDTH

    @property
    def bound(self) -> np.ndarray:
        rows = self.A.shape[0]
        return np.arange(rows) >= rows - self.n


class Converted(NamedTuple):
    """solve_qp's keyword arguments for a problem, and where each of its
    rows came from: ``equality_rows[j]`` is the row of A behind b[j],
    ``inequality_rows[j]`` the one behind h[j]; the bounds are the last n."""

    arguments: dict
    equality_rows: np.ndarray
    inequality_rows: np.ndarray


def _dense(value) -> np.ndarray:
    if scipy.sparse.issparse(value):
        value = value.toarray()
    return np.asarray(value, dtype=np.float64)


def load(path) -> Optional[Problem]:
    """The problem in a .mat file, or None when the file holds no problem."""
    path = pathlib.Path(path)
    data = scipy.io.loadmat(path)
    if not {"P", "q", "A", "l", "u"} <= data.keys():
        return None
    P = _dense(data["P"])
    q = _dense(data["q"]).ravel()
    A = _dense(data["A"])
    n = q.shape[0]
    if P.shape != (n, n) or A.ndim != 2 or A.shape[1] != n or A.shape[0] < n:
        raise ValueError(f"{path.name}: P is {P.shape}, q ({n},), A {A.shape}")
    if not np.array_equal(A[-n:], np.eye(n)):
        raise ValueError(f"{path.name}: the last {n} rows of A are not the identity")
    l = _dense(data["l"]).ravel()
    u = _dense(data["u"]).ravel()
    l[l <= -INFINITY] = -np.inf
    u[u >= INFINITY] = np.inf
    r = float(_dense(data["r"]).ravel()[0]) if "r" in data else 0.0
    return Problem(path.stem, 0.5 * (P + P.T), q, A, l, u, r)


def convert(problem: Problem) -> Converted:
    """solve_qp's arguments: equality rows (bounds included) in A x = b, the
    other rows of the constraint matrix in h_lower <= G x <= h, the other
    bounds in lb <= x <= ub."""
    n, equality, bound = problem.n, problem.equality, problem.bound
    l, u = problem.l, problem.u
    free = ~np.isfinite(l) & ~np.isfinite(u)
    equality_rows = np.flatnonzero(equality)
    inequality_rows = np.flatnonzero(~equality & ~bound & ~free)
    arguments = dict(Q=problem.P, q=problem.q)
    if equality_rows.size:
        arguments.update(A=problem.A[equality_rows], b=l[equality_rows])
    if inequality_rows.size:
        arguments.update(
            G=problem.A[inequality_rows], h=u[inequality_rows], h_lower=l[inequality_rows]
        )
    fixed = equality[-n:]
    lb = np.where(fixed, -np.inf, l[-n:])
    ub = np.where(fixed, np.inf, u[-n:])
    if np.isfinite(lb).any():
        arguments["lb"] = lb
    if np.isfinite(ub).any():
        arguments["ub"] = ub
    return Converted(arguments, equality_rows, inequality_rows)


def row_multipliers(problem: Problem, converted: Converted, y, z, z_bounds) -> np.ndarray:
    """One signed multiplier per row of the problem's A, from solve_qp's y,
    z and z_bounds (those of fixed variables are in y)."""
    n = problem.n
    w = np.zeros(problem.A.shape[0])
    w[-n:] = z_bounds
    w[converted.inequality_rows] = z
    w[converted.equality_rows] = y
    return w


def _residuals(problem: Problem, x, w) -> tuple:
    """For the primal residual, the dual residual and the gap: the entries
    each is the largest magnitude of, beside each entry the sum of the
    magnitudes of the products it is made of (what rounding can reach), and
    the size of the figure's terms (the relative part's measure)."""
    x, w = np.asarray(x, dtype=np.float64), np.asarray(w, dtype=np.float64)
    P, q, A, l, u = problem.P, problem.q, problem.A, problem.l, problem.u
    equality = problem.equality
    Ax, Ax_scale = A @ x, np.abs(A) @ np.abs(x)
    with np.errstate(invalid="ignore"):
        row_violation = np.where(
            equality, np.abs(Ax - l), np.maximum(np.maximum(Ax - u, l - Ax), 0.0)
        )
        row_side = np.where(equality | (Ax - u > l - Ax), u, l)
        row_scale = Ax_scale + np.where(np.isfinite(row_side), np.abs(row_side), 0.0)
        # A multiplier that holds a side the row does not have.
        no_side = ((w > 0) & np.isposinf(u)) | ((w < 0) & np.isneginf(l))
        wrong_sign = np.where(~equality & no_side, np.abs(w), 0.0)
        # The dual term of a row is its multiplier times the side it holds:
        # on a two-sided row the side its sign names, on a one-sided row the
        # one side there is (a multiplier of the wrong sign there counts in
        # the dual residual above, not as an infinite term).
        upper = np.isfinite(u) & ((w > 0) | ~np.isfinite(l))
        side = np.where(equality, l, np.where(upper, u, l))
        terms = np.where(np.isfinite(side), side * w, 0.0)
        terms = np.where(np.isnan(w), np.nan, terms)
    Px, Px_scale = P @ x, np.abs(P) @ np.abs(x)
    Atw = A.T @ w
    stationarity = Px + q + Atw
    stationarity_scale = Px_scale + np.abs(q) + np.abs(A.T) @ np.abs(w)
    xPx, qx = x @ Px, q @ x
    gap = xPx + qx + terms.sum()
    gap_scale = np.abs(x) @ Px_scale + np.abs(q) @ np.abs(x) + np.abs(terms).sum()
    finite_sides = np.concatenate([l[np.isfinite(l)], u[np.isfinite(u)]])
    primal_size = _max(np.concatenate([Ax, finite_sides]))
    dual_size = _max(np.concatenate([Px, q, Atw, [_max(np.abs(A) * np.abs(w)[:, None])]]))
    gap_size = _max([xPx, qx, terms[equality].sum(), terms[~equality].sum()])
    return (
        (row_violation, row_scale, primal_size),
        (np.concatenate([np.abs(stationarity), wrong_sign]),
         np.concatenate([stationarity_scale, np.zeros_like(wrong_sign)]), dual_size),
        (np.array([abs(gap)]), np.array([gap_scale]), gap_size),
    )


def judge(problem: Problem, x, w) -> tuple:
    """(primal residual, dual residual, duality gap) of the point x with the
    row multipliers w, on the problem in its own units; NaN propagates."""
    return tuple(_max(values) for values, _, _ in _residuals(problem, x, w))


def allowances(problem: Problem, x, w, eps_rel: float = 0.0) -> tuple:
    """What each figure of judge() may be for a pass: TOLERANCE + eps_rel *
    size (TOLERANCE alone at eps_rel = 0)."""
    if eps_rel == 0.0:
        return (TOLERANCE,) * 3
    return tuple(TOLERANCE + eps_rel * size for _, _, size in _residuals(problem, x, w))


def beyond_rounding(problem: Problem, x, w) -> tuple:
    """The three figures of judge() with the rounding of each entry's own
    products taken off (ROUNDING times their magnitudes): what double
    precision could have resolved. A false success whose figures all fall
    to TOLERANCE here lies at the rounding floor of the data."""
    return tuple(
        _max(np.maximum(values - ROUNDING * scale, 0.0))
        for values, scale, _ in _residuals(problem, x, w)
    )


def _max(values) -> float:
    """The largest magnitude, NaN if any entry is NaN, 0 for no entries."""
    values = np.abs(np.asarray(values))
    return float(values.max()) if values.size else 0.0


def objective(problem: Problem, x) -> float:
    x = np.asarray(x, dtype=np.float64)
    return float(0.5 * x @ problem.P @ x + problem.q @ x + problem.r)


def verdict(status: str, figures, allowed=(TOLERANCE,) * 3) -> str:
    met = all(value <= bound for value, bound in zip(figures, allowed))  # False for NaN
    if status == "SOLVED":
        return "pass" if met else "FALSE SUCCESS"
    return "fail"


def shifted_geometric_mean(seconds, shift: float = SHIFT) -> float:
    return math.exp(sum(math.log(s + shift) for s in seconds) / len(seconds)) - shift


# ---------------------------------------------------------------------------
# The child process: load, compile, time one solve


def _serve(connection) -> None:
    """Answers jobs (path, method, eps_abs, eps_rel) until it receives None: sends
    ("ready",) once the solve is compiled, then ("done", record) with the
    point and the solve time, or ("error", text)."""
    import jax

    jax.config.update("jax_enable_x64", True)
    import cordavex

    while True:
        job = connection.recv()
        if job is None:
            return
        path, method, eps_abs, eps_rel = job
        try:
            converted = convert(load(path))
            # The matrices are arguments of the compiled function; the sides
            # are constants, known while tracing, so that an absent side has
            # no row in the library's problem.
            arguments = converted.arguments
            matrices = {k: v for k, v in arguments.items() if k in ("Q", "q", "A", "b", "G")}
            sides = {k: v for k, v in arguments.items() if k not in matrices}

            def solve(matrices):
                return cordavex.solve_qp(
                    **matrices, **sides, method=method, eps_abs=eps_abs, eps_rel=eps_rel,
                    max_iter=MAX_ITER,
                )

            matrices = jax.device_put(matrices)
            compiled = jax.jit(solve).lower(matrices).compile()
        except Exception:
            connection.send(("error", traceback.format_exc()))
            continue
        connection.send(("ready",))
        try:
            start = time.perf_counter()
            solution = jax.block_until_ready(compiled(matrices))
            first = time.perf_counter() - start
            # The first call of an executable carries XLA's own start-up
            # (0.1-1 ms here), which would swamp the smallest problems: a
            # short solve is timed again, and the median of the repeats kept.
            repeats = []
            while first < REPEAT_BELOW and len(repeats) < REPEATS:
                start = time.perf_counter()
                jax.block_until_ready(compiled(matrices))
                repeats.append(time.perf_counter() - start)
            record = dict(
                seconds=float(np.median(repeats)) if repeats else first,
                first_call_seconds=first,
                calls=1 + len(repeats),
                status=cordavex.Status(int(solution.status)).name,
                iterations=int(solution.iterations),
                x=np.asarray(solution.x),
                y=np.asarray(solution.y),
                z=np.asarray(solution.z),
                z_bounds=np.asarray(solution.z_bounds),
                library=dict(
                    primal=float(solution.primal_residual),
                    dual=float(solution.dual_residual),
                    gap=float(solution.gap),
                ),
            )
        except Exception:
            connection.send(("error", traceback.format_exc()))
            continue
        connection.send(("done", record))


class _Child:
    """A child process that solves one job at a time; killed when a solve
    overruns its limit, and started again for the next job."""

    def __init__(self):
        self.context = multiprocessing.get_context("spawn")
        self.process = None
        self.connection = None

    def _start(self) -> None:
        self.connection, child_end = self.context.Pipe()
        self.process = self.context.Process(target=_serve, args=(child_end,), daemon=True)
        self.process.start()
        child_end.close()

    def kill(self) -> None:
        if self.process is not None:
            self.process.kill()
            self.process.join()
            self.connection.close()
        self.process = self.connection = None

    def close(self) -> None:
        if self.process is not None and self.process.is_alive():
            self.connection.send(None)
            self.process.join(10)
        self.kill()

    def _receive(self, timeout: float):
        """The child's next message, ("timeout",) if none came in time, or
        ("error", ...) if the child died."""
        try:
            if not self.connection.poll(timeout):
                self.kill()
                return ("timeout",)
            return self.connection.recv()
        except (EOFError, OSError):
            code = self.process.exitcode
            self.kill()
            return ("error", f"the child process died (exit code {code})")

    def run(self, path, method: str, eps_abs: float, eps_rel: float, limit: float) -> tuple:
        if self.process is None or not self.process.is_alive():
            self._start()
        self.connection.send((str(path), method, eps_abs, eps_rel))
        message = self._receive(SETUP_LIMIT)
        if message[0] == "timeout":
            return ("error", f"no compiled solve within {SETUP_LIMIT:g} s")
        if message[0] != "ready":
            return message
        return self._receive(limit + GRACE)


# ---------------------------------------------------------------------------
# The table


HEADER = (
    f"{'method':<7} {'status':<18} {'iters':>7} {'time':>11} {'primal':>9} {'dual':>9}"
    f" {'gap':>9} {'objective':>15}  verdict"
)


def _seconds_text(seconds: float) -> str:
    if seconds < 1.0:
        return f"{seconds * 1e3:8.3f} ms"
    return f"{seconds:8.3f} s "


def _line(record: dict) -> str:
    if record["verdict"] == "timeout":
        return f"{record['method']:<7} {'-':<18} {'-':>7} {'> limit':>11}" + " " * 46 + "  timeout"
    if record["status"] == "ERROR":
        return f"{record['method']:<7} {'ERROR':<18}" + " " * 65 + "  fail"
    return (
        f"{record['method']:<7} {record['status']:<18} {record['iterations']:>7}"
        f" {_seconds_text(record['seconds']):>11} {record['primal']:9.1e} {record['dual']:9.1e}"
        f" {record['gap']:9.1e} {record['objective']:15.8e}  {record['verdict']}"
        + (" (at the rounding floor)" if record.get("at_rounding_floor") else "")
    )


def _describe(problem: Problem, converted: Converted) -> str:
    arguments = converted.arguments
    rows = sum(int(np.isfinite(arguments[k]).sum()) for k in ("h", "h_lower") if k in arguments)
    bounds = sum(int(np.isfinite(arguments[k]).sum()) for k in ("lb", "ub") if k in arguments)
    return (
        f"{problem.name}: n = {problem.n}; equality rows {converted.equality_rows.size}, "
        f"rows of G {converted.inequality_rows.size} (finite sides {rows}), finite bounds {bounds}"
    )


def solve_and_judge(child: _Child, path, problem, converted, method, eps_abs, eps_rel,
                    limit) -> dict:
    record = dict(problem=problem.name, n=problem.n, method=method)
    message = child.run(path, method, eps_abs, eps_rel, limit)
    if message[0] == "timeout" or (message[0] == "done" and message[1]["seconds"] > limit):
        return dict(record, status="TIMEOUT", verdict="timeout", seconds=limit)
    if message[0] == "error":
        return dict(record, status="ERROR", verdict="fail", seconds=limit, error=message[1])
    answer = message[1]
    w = row_multipliers(problem, converted, answer["y"], answer["z"], answer["z_bounds"])
    primal, dual, gap = judge(problem, answer["x"], w)
    allowed = allowances(problem, answer["x"], w, eps_rel)
    figure_verdict = verdict(answer["status"], (primal, dual, gap), allowed)
    at_rounding_floor = figure_verdict == "FALSE SUCCESS" and all(
        value <= bound for value, bound in zip(beyond_rounding(problem, answer["x"], w), allowed)
    )
    return dict(
        record,
        status=answer["status"],
        iterations=answer["iterations"],
        seconds=answer["seconds"],
        first_call_seconds=answer["first_call_seconds"],
        calls=answer["calls"],
        primal=primal,
        dual=dual,
        gap=gap,
        objective=objective(problem, answer["x"]),
        verdict=figure_verdict,
        at_rounding_floor=at_rounding_floor,
        library=answer["library"],
    )


def summary(records, methods, limit: float) -> str:
    lines = [
        f"{'method':<7} {'passed':>12} {'false successes (at floor)':>27} {'failed':>7}"
        f" {'timeouts':>9}"
        f" {'shifted geo. mean time':>23}"
    ]
    for method in methods:
        own = [r for r in records if r["method"] == method]
        if not own:
            continue
        passed = sum(r["verdict"] == "pass" for r in own)
        false = sum(r["verdict"] == "FALSE SUCCESS" for r in own)
        floor = sum(bool(r.get("at_rounding_floor")) for r in own)
        failed = sum(r["verdict"] == "fail" for r in own)
        timeouts = sum(r["verdict"] == "timeout" for r in own)
        times = [r["seconds"] if r["verdict"] == "pass" else limit for r in own]
        share = f"{passed}/{len(own)} ({100.0 * passed / len(own):.0f}%)"
        lines.append(
            f"{method:<7} {share:>12} {f'{false} ({floor})':>27} {failed:>7} {timeouts:>9}"
            f" {shifted_geometric_mean(times):21.4f} s"
        )
    return "\n".join(lines)


def main(argv=None) -> list:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data_dir", type=pathlib.Path)
    parser.add_argument("--methods", nargs="+", default=list(METHODS), choices=METHODS)
    parser.add_argument("--limit", type=float, default=30.0, help="seconds per solve")
    parser.add_argument("--eps", type=float, default=1e-9, help="eps_abs of the solves")
    parser.add_argument("--eps-rel", type=float, default=0.0,
                        help="eps_rel of the solves and of the judge's rule")
    parser.add_argument("--problems", nargs="+", help="names (without .mat); default all")
    parser.add_argument("--json", type=pathlib.Path, help="write every record here")
    args = parser.parse_args(argv)

    paths = sorted(args.data_dir.glob("*.mat"))
    if args.problems:
        by_name = {path.stem: path for path in paths}
        unknown = [name for name in args.problems if name not in by_name]
        if unknown:
            parser.error(f"no {', '.join(unknown)} in {args.data_dir}")
        paths = [by_name[name] for name in args.problems]

    import build_info

    print(f"instruction set: {build_info.instruction_set(build_info.package_library())}")
    print(
        f"eps_abs = {args.eps:g}, eps_rel = {args.eps_rel:g}, max_iter = {MAX_ITER}, "
        f"limit {args.limit:g} s per solve; pass: SOLVED with primal, dual residual and gap "
        f"<= {TOLERANCE:g}" + (f" + {args.eps_rel:g} * size" if args.eps_rel else "")
    )
    records = []
    child = _Child()
    try:
        for path in paths:
            problem = load(path)
            if problem is None:
                print(f"\n{path.name}: no problem in it, skipped")
                continue
            converted = convert(problem)
            print(f"\n{_describe(problem, converted)}\n{HEADER}", flush=True)
            for method in args.methods:
                record = solve_and_judge(
                    child, path, problem, converted, method, args.eps, args.eps_rel, args.limit
                )
                records.append(record)
                print(_line(record), flush=True)
                if "error" in record:
                    print("  " + record["error"].strip().replace("\n", "\n  "), flush=True)
    finally:
        child.close()

    print(f"\nSummary ({len({r['problem'] for r in records})} problems, limit {args.limit:g} s)")
    print(summary(records, args.methods, args.limit))
    if args.json:
        settings = dict(limit=args.limit, eps_abs=args.eps, eps_rel=args.eps_rel,
                        max_iter=MAX_ITER, tolerance=TOLERANCE)
        args.json.write_text(json.dumps(dict(settings=settings, records=records), indent=1))
        print(f"records written to {args.json}")
    return records


if __name__ == "__main__":
    main()
