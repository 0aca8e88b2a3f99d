"""Cost per problem of batched solves: jax.vmap on one core and on all, and C++.

    python3 bench/run_batch.py [--build build/bench] [--methods das pdal ipm]
        [--sizes 8 32 100] [--batches 1 16 256 4096] [--budget 5] [--rounds 3]
        [--wait 30] [--distinct] [--tables timing memory]

Problems: the family of run_bench.py (strictly convex, m = n/4 equality rows,
p = 2n inequality rows of weight 1e4, none violated at the solution), in
batches whose problems share Q, A, G and rho and each have their own q, b and
h (around their own x*); with --distinct every array differs per problem.
Problem i of a batch depends on (n, i) alone, so a smaller batch is the first
problems of a larger one. Every time is per problem:

- C++: the problems solved one after another on one thread, cold and
  through the dispatcher, as the batched handler solves each
  (``bench_solvers batch``: the first min(B, 256) problems of the batch,
  median over sweeps). "two C++ processes": the same sweep made by two
  processes at once, one bound to each of two cores; 2 C++ / (their time) is
  the speed-up that the machine gives to two independent single-threaded
  solvers, the ceiling of any batched call.
- loop: a Python loop of calls to one jitted unbatched solve, one call per
  problem, the results waited for at the end (the first min(B, 256)
  problems).
- vmap: one call of jax.jit(jax.vmap(solve)) on the whole batch, median
  over repeated calls, in two set-ups, each a process of its own: "all
  cores" (XLA's defaults: an intra-op pool of one thread per core; the
  handler runs the calling thread and one pool thread fewer than the pool
  has, so two workers here) and "one core" (the process bound to one core
  before JAX starts: XLA sizes its pool from the cores the process may use,
  so the pool has one thread and the calling thread works alone). The
  header lists the pool threads each process has (threads named
  XLAEigen).

Each round times, for every configuration, the C++ sweeps, the two
set-ups and the loop one after another, so that the figures of a round
saw the same machine; the first round goes through the configurations
in order and decides which fit: one whose time on one core, estimated as
B times the C++ time per problem of the next smaller batch, exceeds
``--budget`` seconds is skipped. Times are the median over the
``--rounds`` rounds, ratios the median of the ratios of each round. The
rounds of a configuration are minutes apart, so that a slow spell of the
machine (a neighbour on the host of this virtual machine, which nothing
here can see) spoils few of them. A round during which other processes
here used more than QUIET cores (from /proc/stat) is made again, twice at
most, once the machine is quiet. "others" is the most CPU, in cores, that
other processes used during a kept round; "busy" the all-cores process's
CPU time over its wall time (2 when both cores worked throughout).

The last table gives the growth of the peak resident set during one batched
call (ipm, n = 32, default threads), each point in a fresh process, next to
the size of the inputs and of the results that XLA allocates for the call.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import problems

SIZES = (8, 32, 100)
BATCHES = (1, 16, 256, 4096)
MEMORY_BATCHES = (256, 4096, 16384)
METHODS = {"das": 0, "pdal": 1, "ipm": 2}
# Weights large enough that no row of these problems is violated, as in
# run_bench.py: every method accepts the problem and solves the hard one.
WEIGHT = 1e4
# The most problems the C++ sweep and the loop of calls go through.
SAMPLE = 256
# Other processes using less CPU than this (in cores) leave a measurement
# undisturbed.
QUIET = 0.25
# The set-ups of the vmapped call: name, extra environment, one core.
SETUPS = (
    ("all cores", {}, False),
    ("one core", {}, True),
)
# Every timed figure of a configuration: the C++ sweep and the set-ups.
LABELS = ("C++", "C++ pair") + tuple(name for name, _, _ in SETUPS)


def batch_for(n: int, count: int, distinct: bool) -> dict:
    return problems.random_qp_batch(
        n, n // 4, 2 * n, count, seed=n, weight=WEIGHT, shared=not distinct
    )


def take(batch: dict, count: int) -> dict:
    axes = problems.batch_axes(batch)
    return {
        k: batch[k][:count] if a == 0 else batch[k]
        for k, a in zip(problems.KEYS, axes)
    }


# --- measured in worker processes ---------------------------------------------


def _jax():
    import jax

    jax.config.update("jax_enable_x64", True)
    import cordavex

    return jax, cordavex


def pool_threads() -> int:
    """The threads of XLA's intra-op pool in this process (named XLAEigen)."""
    tasks = pathlib.Path("/proc/self/task")
    return sum("XLAEigen" in (t / "comm").read_text() for t in tasks.iterdir())


def busy_seconds() -> float:
    """CPU seconds the whole machine has spent outside idle since boot."""
    fields = [int(v) for v in open("/proc/stat").readline().split()[1:]]
    idle = fields[3] + fields[4]
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def vmapped(jax, cordavex, method: int, axes: tuple):
    def solve(*data):
        return cordavex.solve(*data, method=method).solution

    return jax.jit(jax.vmap(solve, in_axes=axes))


class TimingWorker:
    """The measurements of one set-up, made on request in one process that
    keeps its batches and compiled calls, so that the set-ups can take turns
    configuration by configuration."""

    def __init__(self, distinct: bool) -> None:
        self.jax, self.cordavex = _jax()
        self.distinct = distinct
        self.batches = {}
        self.calls = {}

    def batch(self, n: int, count: int) -> dict:
        # The smaller batches are the first problems of the larger ones.
        if n not in self.batches or len(self.batches[n]["q"]) < count:
            self.batches[n] = batch_for(n, count, self.distinct)
        return take(self.batches[n], count)

    def info(self) -> dict:
        # XLA creates its pool with its client, at the first computation.
        self.jax.block_until_ready(self.jax.numpy.ones(2) + 1.0)
        cores = sorted(os.sched_getaffinity(0))
        return {"pool_threads": pool_threads(), "cores": cores}

    def vmap(self, n: int, method: int, count: int, estimate: float) -> dict:
        """Median seconds per call of the vmapped solve on the batch, with the
        CPU this process and the others used during the timed calls."""
        jax, key = self.jax, (n, method, count)
        if key not in self.calls:
            batch = self.batch(n, count)
            args = tuple(jax.numpy.asarray(batch[k]) for k in problems.KEYS)
            fn = vmapped(jax, self.cordavex, method, problems.batch_axes(batch))
            if estimate < 1.0:
                jax.block_until_ready(fn(*args))  # compiles; a warm-up call as well
            else:
                # A long call needs no warm-up: compile it without running it.
                fn = fn.lower(*args).compile()
            self.calls[key] = (fn, args)
        fn, args = self.calls[key]
        times, own, machine = [], 0.0, 0.0
        # A call of seconds is timed once: the rounds repeat it.
        least = 3 if estimate < 2.0 else 1
        while len(times) < least or (sum(times) < 0.3 and len(times) < 10000):
            c0, b0, t0 = time.process_time(), busy_seconds(), time.perf_counter()
            out = jax.block_until_ready(fn(*args))
            times.append(time.perf_counter() - t0)
            own += time.process_time() - c0
            machine += busy_seconds() - b0
        wall = sum(times)
        return {
            "seconds": statistics.median(times),
            "busy": own / wall,
            "others": max(0.0, machine - own) / wall,
            "solved": int(np.sum(np.asarray(out.solved))),
        }

    def loop(self, n: int, method: int, count: int) -> dict:
        """Median seconds of a Python loop of calls to one jitted unbatched
        solve, one call per problem, the results waited for at the end."""
        jax, key = self.jax, ("loop", n, method, count)
        if key not in self.calls:
            batch = self.batch(n, count)
            axes = problems.batch_axes(batch)
            calls = [
                tuple(
                    jax.numpy.asarray(batch[k][i] if a == 0 else batch[k])
                    for k, a in zip(problems.KEYS, axes)
                )
                for i in range(count)
            ]
            cordavex = self.cordavex
            fn = jax.jit(lambda *data: cordavex.solve(*data, method=method).solution)
            jax.block_until_ready(fn(*calls[0]))
            self.calls[key] = (fn, calls)
        fn, calls = self.calls[key]
        times = []
        while len(times) < 3 or (sum(times) < 0.5 and len(times) < 2000):
            t0 = time.perf_counter()
            jax.block_until_ready([fn(*c) for c in calls])
            times.append(time.perf_counter() - t0)
        return {"seconds": statistics.median(times)}


def timing_worker(request: dict) -> None:
    """Answers one JSON request per line of stdin with one JSON line."""
    worker = TimingWorker(request["distinct"])
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        query = json.loads(line)
        print(json.dumps(getattr(worker, query["op"])(**query["args"])), flush=True)


def status_bytes(field: str) -> int:
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    return -1


def memory_worker(request: dict) -> None:
    jax, cordavex = _jax()
    import gc

    n, count, method = request["n"], request["B"], request["method"]
    batch = batch_for(n, count, request["distinct"])
    # The copies into XLA's buffers may still be on their way: wait for them,
    # so that they are not counted as the call's.
    args = tuple(jax.numpy.asarray(batch[k]) for k in problems.KEYS)
    jax.block_until_ready(args)
    fn = vmapped(jax, cordavex, method, problems.batch_axes(batch))
    compiled = fn.lower(*args).compile()
    del batch
    gc.collect()
    # Reset the peak to the current resident set, so that the peak read after
    # the call is the call's own (as bench_solvers memory does).
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_bytes("VmRSS")
    out = jax.block_until_ready(compiled(*args))
    growth = status_bytes("VmHWM") - before
    print(
        json.dumps(
            {
                "input": sum(a.nbytes for a in args),
                "growth": growth,
                "solved": int(np.sum(np.asarray(out.solved))),
            }
        )
    )


# --- the driver ---------------------------------------------------------------


def write_batches(directory: str, args) -> dict:
    """The batch files of the C++ sweeps, by (n, problems swept)."""
    paths = {}
    for n in args.sizes:
        batch = batch_for(n, SAMPLE, args.distinct)
        for count in sorted({min(b, SAMPLE) for b in args.batches}):
            paths[(n, count)] = pathlib.Path(directory) / f"n{n}_{count}.bin"
            problems.write_batch(paths[(n, count)], batch, count)
    return paths


def children_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def cpp_sweeps(binary: pathlib.Path, method: int, path: pathlib.Path, cores) -> dict:
    """Seconds per problem of the C++ sweep through one batch file, made by
    one process bound to each of ``cores`` at the same time (their mean),
    and the CPU other processes used meanwhile."""
    c0, b0, t0 = children_seconds(), busy_seconds(), time.perf_counter()
    runs = [
        subprocess.Popen(
            [str(binary), "batch", str(method), str(path)],
            preexec_fn=lambda core=core: os.sched_setaffinity(0, {core}),
            stdout=subprocess.PIPE,
            text=True,
        )
        for core in cores
    ]
    outs = [run.communicate()[0] for run in runs]
    if any(run.returncode for run in runs):
        sys.exit(f"{binary} batch {method} {path} failed")
    wall = time.perf_counter() - t0
    own = children_seconds() - c0
    fields = [out.split() for out in outs]
    return {
        "seconds": statistics.mean(float(f[6]) * 1e-6 for f in fields),
        "iterations": float(fields[0][7]),
        "solved": int(fields[0][8]),
        "others": max(0.0, busy_seconds() - b0 - own) / wall,
    }


def wait_for_quiet(longest: float) -> None:
    """Wait (at most ``longest`` seconds) until other processes use less than
    QUIET cores over half a second: on a shared machine a measurement
    taken beside someone else's build tells little about the second core."""
    deadline = time.monotonic() + longest
    while True:
        b0 = busy_seconds()
        time.sleep(0.5)
        if busy_seconds() - b0 < 0.5 * QUIET or time.monotonic() > deadline:
            return


def start_worker(kind: str, env: dict, one_core: bool) -> subprocess.Popen:
    core = min(os.sched_getaffinity(0))
    return subprocess.Popen(
        [sys.executable, __file__, "--worker", kind],
        env={**os.environ, **env},
        # Bound before the interpreter starts, so before XLA sizes its pool.
        preexec_fn=(lambda: os.sched_setaffinity(0, {core})) if one_core else None,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )


def ask(worker: subprocess.Popen, request: dict) -> dict:
    worker.stdin.write(json.dumps(request) + "\n")
    worker.stdin.flush()
    line = worker.stdout.readline()
    if not line:
        sys.exit(f"a worker stopped (exit status {worker.wait()})")
    return json.loads(line)


def measure_round(binary, path, workers, call: dict, wait: float) -> dict:
    """One turn of every timed figure of a configuration, in seconds per
    problem, with the most CPU other processes used meanwhile; a turn that
    they disturbed is made again (twice at most) once the machine is quiet."""
    cores = sorted(os.sched_getaffinity(0))
    method, count = call["method"], call["count"]
    for _ in range(3):
        turn = {
            "C++": cpp_sweeps(binary, method, path, cores[:1]),
            "C++ pair": cpp_sweeps(binary, method, path, cores[:2]),
        }
        for setup, worker in workers.items():
            turn[setup] = ask(worker, {"op": "vmap", "args": call})
        loop = {"n": call["n"], "method": method, "count": min(count, SAMPLE)}
        turn["loop"] = ask(workers["all cores"], {"op": "loop", "args": loop})
        others = max(r.get("others", 0.0) for r in turn.values())
        if others < QUIET:
            break
        wait_for_quiet(wait)
    row = {
        label: turn[label]["seconds"] / (count if label in workers else 1)
        for label in turn
    }
    row["loop"] /= loop["count"]
    row.update(
        others=others,
        busy=turn["all cores"]["busy"],
        iterations=turn["C++"]["iterations"],
        solved=min(turn[setup]["solved"] for setup in workers),
    )
    return row


def measure(binary: pathlib.Path, args) -> tuple:
    """The pool each set-up has, the configurations skipped (with their
    estimated seconds) and the rounds of every other one by (n, method, B)."""
    workers = {
        name: start_worker("timing", env, one_core) for name, env, one_core in SETUPS
    }
    for worker in workers.values():
        ask(worker, {"distinct": args.distinct})
    seen = {name: ask(w, {"op": "info", "args": {}}) for name, w in workers.items()}
    skipped, rounds = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        paths = write_batches(tmp, args)

        def measure_one(n: int, method: int, count: int, estimate: float) -> dict:
            wait_for_quiet(args.wait)
            call = {"n": n, "method": method, "count": count, "estimate": estimate}
            path = paths[(n, min(count, SAMPLE))]
            row = measure_round(binary, path, workers, call, args.wait)
            rounds.setdefault((n, method, count), []).append(row)
            return row

        # The first round decides which configurations fit the budget: one
        # call on one core takes about B times the C++ time per problem of
        # the next smaller batch.
        estimates = {}
        for n, name in ((n, name) for n in args.sizes for name in args.methods):
            method, cpp = METHODS[name], None
            for count in sorted(args.batches):
                estimate = count * cpp if cpp else 0.0
                if estimate > args.budget:
                    skipped[(n, method, count)] = estimate
                    continue
                estimates[(n, method, count)] = estimate
                cpp = measure_one(n, method, count, estimate)["C++"]
        # The other rounds go through every configuration again, so that a
        # configuration's rounds are minutes apart: a slow spell of the
        # machine (a neighbour on the host that no process here can see)
        # then spoils few of them.
        for _ in range(args.rounds - 1):
            for key, estimate in estimates.items():
                measure_one(*key, estimate)
    for worker in workers.values():
        worker.stdin.close()
        worker.wait()
    return seen, skipped, rounds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/dev", help="CMake build directory")
    parser.add_argument("--methods", nargs="+", default=list(METHODS), choices=METHODS)
    parser.add_argument(
        "--budget", type=float, default=5.0, help="most seconds per call on one core"
    )
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--batches", type=int, nargs="+", default=BATCHES)
    parser.add_argument(
        "--distinct", action="store_true", help="every array differs per problem"
    )
    parser.add_argument(
        "--wait",
        type=float,
        default=30.0,
        help="most seconds to wait for a quiet machine before each configuration",
    )
    tables = ["timing", "memory"]
    parser.add_argument("--tables", nargs="+", default=tables, choices=tables)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        request = json.loads(sys.stdin.readline())
        (timing_worker if args.worker == "timing" else memory_worker)(request)
        return
    binary = pathlib.Path(args.build) / "bench" / "bench_solvers"
    if not binary.exists():
        sys.exit(f"{binary} not found: configure and build the project first")

    family = (
        "every array per problem"
        if args.distinct
        else "Q, A, G, rho shared; q, b, h per problem"
    )
    print(f"Batches: {family}.")
    if "timing" in args.tables:
        seen, skipped, rounds = measure(binary, args)
        print("Set-ups of the vmapped call:")
        for name, env, one_core in SETUPS:
            flags = " ".join(f"{k}={v}" for k, v in env.items()) or "XLA's defaults"
            bound = ", bound to one core" if one_core else ""
            s = seen[name]
            print(
                f"- {name}: {flags}{bound}; threads in XLA's intra-op pool:"
                f" {s['pool_threads']}, cores the process may use: {s['cores']}"
            )
        print()
        timing_table(skipped, rounds, args)
    if "memory" in args.tables:
        print()
        memory_table(args)


def timing_table(skipped, rounds, args) -> None:
    print(
        "| n | method | B | C++ (us) | loop (us) | vmap one core (us)"
        " | vmap all cores (us) | speed-up all / one core"
        " | speed-up two C++ processes"
        " | all cores / C++ | one core / C++"
        " | loop / all cores | busy | others | iterations | solved |"
    )
    print("|" + "---:|" * 16)
    for n in args.sizes:
        for name in args.methods:
            method = METHODS[name]
            for count in sorted(args.batches):
                if (n, method, count) in skipped:
                    print(
                        f"| {n} | {name} | {count} | skipped: about"
                        f" {skipped[(n, method, count)]:.0f} s per call on one core |"
                        + " |" * 12
                    )
                    continue
                rows = rounds[(n, method, count)]

                def med(figure) -> float:
                    # Times and ratios alike: the median over the rounds of
                    # the figure each round gives.
                    return statistics.median(figure(r) for r in rows)

                us = {k: med(lambda r: r[k]) * 1e6 for k in LABELS + ("loop",)}
                print(
                    f"| {n} | {name} | {count} | {us['C++']:.1f} | {us['loop']:.1f}"
                    f" | {us['one core']:.1f} | {us['all cores']:.1f}"
                    f" | {med(lambda r: r['one core'] / r['all cores']):.2f}"
                    f" | {med(lambda r: 2 * r['C++'] / r['C++ pair']):.2f}"
                    f" | {med(lambda r: r['all cores'] / r['C++']):.2f}"
                    f" | {med(lambda r: r['one core'] / r['C++']):.2f}"
                    f" | {med(lambda r: r['loop'] / r['all cores']):.2f}"
                    f" | {med(lambda r: r['busy']):.2f}"
                    f" | {max(r['others'] for r in rows):.2f}"
                    f" | {rows[0]['iterations']:.1f}"
                    f" | {min(r['solved'] for r in rows)} of {count} |"
                )


def memory_table(args, n: int = 32, method: str = "ipm") -> None:
    m, p = n // 4, 2 * n
    print(
        "| n | B | input (MiB) | results (MiB) | peak growth (MiB)"
        " | growth - results (MiB) | growth per problem (KiB) | growth / results"
        " | solved |"
    )
    print("|" + "---:|" * 9)
    for count in MEMORY_BATCHES:
        request = {"n": n, "B": count, "method": METHODS[method]}
        request["distinct"] = args.distinct
        wait_for_quiet(args.wait)
        worker = start_worker("memory", {}, False)
        r = ask(worker, request)
        worker.wait()
        # Two records (x, violation, y, violation_dual, z) and the statistics.
        results = 8 * count * (2 * (n + m + 3 * p) + 3)
        print(
            f"| {n} | {count} | {r['input'] / 2**20:.2f} | {results / 2**20:.2f}"
            f" | {r['growth'] / 2**20:.2f} | {(r['growth'] - results) / 2**20:.2f}"
            f" | {r['growth'] / count / 1024:.2f}"
            f" | {r['growth'] / results:.2f} | {r['solved']} of {count} |"
        )


if __name__ == "__main__":
    main()
