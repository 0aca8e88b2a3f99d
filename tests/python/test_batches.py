"""Batches: jax.vmap of a solve is one call that solves every problem.

Each problem of a batch must come out exactly as it does alone, bit for bit,
whichever thread solves it, with arguments the batch shares passed once.
"""

from __future__ import annotations

import functools
import os
import pathlib
import subprocess
import sys

import cordavex
import jax
import jax.numpy as jnp
import numpy as np
import pytest
from cordavex import _ffi
from methods import DAS, IPM, NAMES, PDAL
from problems import make_problem, with_box

METHODS = pytest.mark.parametrize("method", [DAS, PDAL, IPM], ids=[NAMES[m] for m in (DAS, PDAL, IPM)])


def _family(seed: int, count: int, n: int = 7, m: int = 2, p: int = 9):
    """One Q, A, G, rho and `count` different (q, b, h): an odd n, so that the
    pieces of a batch sit at every alignment in memory."""
    base = make_problem(seed, n, m, p, "elastic", hard=0.3)
    rng = np.random.default_rng(seed)
    q = base.q + 0.3 * rng.standard_normal((count, n))
    b = base.b + 0.1 * rng.standard_normal((count, m))
    h = base.h + 0.2 * rng.standard_normal((count, p))
    return base, q, b, h


def _solver(method: int, **options):
    kappa = 0.0 if method == DAS else 1e-3
    return functools.partial(
        cordavex.solve, method=method, eps_abs=1e-9, target_kappa=kappa, **options
    )


def _assert_identical(batched, single) -> None:
    for a, b in zip(jax.tree.leaves(batched), jax.tree.leaves(single)):
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b), strict=True)


def _take(tree, index):
    return jax.tree.map(lambda leaf: leaf[index], tree)


@METHODS
def test_batch_equals_single_solves_bit_for_bit(method):
    base, q, b, h = _family(1, 6)
    solve = _solver(method)
    in_axes = (None, 0, None, 0, None, 0, None)
    batched = jax.jit(jax.vmap(solve, in_axes=in_axes))(
        base.Q, q, base.A, b, base.G, h, base.rho
    )
    single = jax.jit(solve)
    for i in range(q.shape[0]):
        alone = single(base.Q, q[i], base.A, b[i], base.G, h[i], base.rho)
        _assert_identical(_take(batched, i), alone)


def _shared_matrices(case: str):
    """One Q, A, G, rho of each kind of structure a solve's set-up treats
    its own way, and three right-hand sides."""
    if case == "bounds, diagonal cost":
        base = with_box(make_problem(4, 6, 1, 0, "feasible"), 10.0, rho=5.0)
        base = base._replace(Q=np.diag(np.arange(1.0, 7.0)))
    elif case == "repeated rows, semidefinite cost":
        base = make_problem(5, 8, 3, 16, "degenerate", hard=0.5)
    elif case == "lp":
        base = make_problem(6, 6, 2, 8, "lp", hard=0.5)
    elif case == "equality rows only":
        base = make_problem(7, 5, 2, 0, "feasible")
    else:  # a dependent equality row: b off its range in one problem
        base = make_problem(8, 6, 2, 7, "elastic")
        base = base._replace(A=np.vstack([base.A, base.A[0]]), b=np.append(base.b, base.b[0]))
    n, m, p = base.sizes
    rng = np.random.default_rng(len(case))
    q = base.q + 0.1 * rng.standard_normal((3, n))
    b = np.tile(base.b, (3, 1))
    h = base.h + 0.05 * rng.standard_normal((3, p))
    if case == "dependent equality row":
        b[1, -1] += 1.0
    return base, q, b, h


@METHODS
@pytest.mark.parametrize(
    "case",
    [
        "bounds, diagonal cost",
        "repeated rows, semidefinite cost",
        "lp",
        "equality rows only",
        "dependent equality row",
    ],
)
def test_batches_sharing_their_matrices_equal_single_solves(method, case):
    # A batch whose problems share Q, A, G and rho sets up the part of a
    # solve that depends on them once for all of its problems.
    base, q, b, h = _shared_matrices(case)
    solve = _solver(method)
    in_axes = (None, 0, None, 0, None, 0, None)
    batched = jax.jit(jax.vmap(solve, in_axes=in_axes))(
        base.Q, q, base.A, b, base.G, h, base.rho
    )
    warm = functools.partial(cordavex.solve_warm, method=method, eps_abs=1e-9)
    start = batched.solution.x[0], batched.solution.y[0], batched.solution.z[0]
    warm_batched = jax.jit(jax.vmap(warm, in_axes=in_axes + (None,) * 3))(
        base.Q, q, base.A, b, base.G, h, base.rho, *start
    )
    single, single_warm = jax.jit(solve), jax.jit(warm)
    for i in range(q.shape[0]):
        data = base.Q, q[i], base.A, b[i], base.G, h[i], base.rho
        _assert_identical(_take(batched, i), single(*data))
        _assert_identical(_take(warm_batched, i), single_warm(*data, *start))
    if case == "dependent equality row":
        assert np.asarray(batched.solution.solved).tolist() == [True, False, True]


@METHODS
def test_nested_batches_and_a_shared_start(method):
    # A 2 x 3 batch: the outer axis maps h, the inner one q; x0 is shared.
    base, q, _, h = _family(2, 3)
    h = h[:2]
    solve = functools.partial(cordavex.solve_warm, method=method, eps_abs=1e-9)
    n, m, p = base.sizes
    start = (np.zeros(n), np.zeros(m), np.full(p, 0.5))

    def one(q_i, h_j):
        return solve(base.Q, q_i, base.A, base.b, base.G, h_j, base.rho, *start)

    nested = jax.jit(jax.vmap(jax.vmap(one, in_axes=(0, None)), in_axes=(None, 0)))(q, h)
    single = jax.jit(one)
    for j in range(2):
        for i in range(3):
            _assert_identical(_take(nested, (j, i)), single(q[i], h[j]))


@METHODS
def test_a_bad_problem_spoils_only_its_own_results(method):
    base, q, b, h = _family(3, 4)
    q = q.copy()
    q[2, 0] = np.nan
    solve = _solver(method, max_iter=50)
    in_axes = (None, 0, None, 0, None, 0, None)
    batched = jax.jit(jax.vmap(solve, in_axes=in_axes))(
        base.Q, q, base.A, b, base.G, h, base.rho
    )
    assert not bool(batched.solution.solved[2])
    single = jax.jit(solve)
    for i in (0, 1, 3):
        alone = single(base.Q, q[i], base.A, b[i], base.G, h[i], base.rho)
        assert bool(alone.solution.solved)
        _assert_identical(_take(batched, i), alone)


def test_empty_batch():
    base, q, b, h = _family(4, 1)
    solve = jax.vmap(_solver(PDAL), in_axes=(None, 0, None, 0, None, 0, None))
    out = jax.jit(solve)(base.Q, q[:0], base.A, b[:0], base.G, h[:0], base.rho)
    assert out.solution.x.shape == (0, base.sizes[0])


SMALL = make_problem(0, 3, 1, 2, "feasible")


def _raw_batch(data, result_shapes, **extra):
    attrs = {
        "eps_abs": np.float64(1e-9),
        "eps_rel": np.float64(0.0),
        "max_iter": np.int64(100),
        "ruiz": np.int64(1),
        "method": np.int64(0),
        "target_kappa": np.float64(0.0),
        **extra,
    }
    shapes = [jax.ShapeDtypeStruct(s, jnp.float64) for s in result_shapes]
    call = jax.ffi.ffi_call(_ffi.SOLVE_BATCH_TARGET, shapes)
    return jax.jit(lambda *a: call(*a, **attrs))(*(jnp.asarray(v) for v in data))


def _results(batch: tuple[int, ...]):
    n, m, p = SMALL.sizes
    cores = [(n,), (p,), (m,), (p,), (p,)] * 2 + [(2, len(_ffi.STATISTICS))]
    return [batch + c for c in cores]


def _batched_data(**batched):
    """SMALL's data, each argument with one leading dimension: 1 or as given."""
    return [
        np.broadcast_to(v, (batched.get(name, 1),) + v.shape)
        for name, v in zip("Q q A b G h rho".split(), SMALL.data)
    ]


MALFORMED = {
    "q and h disagree": (
        _batched_data(q=3, h=4),
        _results((3,)),
        "h has batch dimensions (4,), which do not match the batch (3,) "
        "(an argument may have 1 where the batch has any size)",
    ),
    "missing batch dimension": (
        list(SMALL.data),
        _results((3,)),
        "Q must have shape (3,) + (n, n) = (3,) + (3, 3), got (3, 3)",
    ),
    "wrong core": (
        [np.ones((1, 3, 4))] + _batched_data()[1:],
        _results((2,)),
        "Q must end in (n, n) = (3, 3), got shape (1, 3, 4)",
    ),
    "result not the batch": (
        _batched_data(q=2),
        [(1, 3)] + _results((2,))[1:],
        "result 1 (x) has batch dimensions (1,), which do not match the batch (2,)",
    ),
    "weight in one problem": (
        [np.stack([SMALL.rho, [1.0, -1.0]]) if k == 6 else v for k, v in enumerate(_batched_data())],
        _results((2,)),
        "rho must hold non-negative weights (+inf for a hard row), got rho[1] = -1 "
        "(problem 1 of the batch)",
    ),
}


@pytest.mark.parametrize("case", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_batch_is_refused(case):
    data, shapes, message = case
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        _raw_batch(data, shapes)
    assert str(info.value) == f"INVALID_ARGUMENT: {message}"


SHARDED = """
import functools, sys
import jax, jax.numpy as jnp, numpy as np
jax.config.update("jax_enable_x64", True)
sys.path.insert(0, {tests!r})
import cordavex
from jax.sharding import AxisType, NamedSharding, PartitionSpec as P
from test_batches import _assert_identical, _family, _solver

assert len(jax.devices()) == 2
base, q, b, h = _family(5, 8)
solve = jax.vmap(_solver({method}), in_axes=(None, 0, None, 0, None, 0, None))
forward = lambda q, b, h: solve(base.Q, q, base.A, b, base.G, h, base.rho)
loss = lambda q, b, h: jnp.sum(forward(q, b, h).solution.x ** 2)
backward = jax.grad(loss, argnums=(0, 1, 2))
zeros = [np.zeros(len(v)) for v in (base.q, base.b, base.h)]
warm = jax.vmap(lambda q, b, h: cordavex.solve_warm(
    base.Q, q, base.A, b, base.G, h, base.rho, *zeros, method={method}, eps_abs=1e-9))
prepared_data = cordavex.prepare(base.Q, base.A, base.G, base.rho, method={method})
prepared = jax.vmap(lambda q, b, h: cordavex.solve_prepared(prepared_data, q, b, h))
functions = [forward, backward, warm, prepared]
references = [jax.jit(f)(q, b, h) for f in functions]
for kind in (AxisType.Auto, AxisType.Explicit):
    mesh = jax.make_mesh((2,), ("batch",), axis_types=(kind,))
    args = [jax.device_put(v, NamedSharding(mesh, P("batch"))) for v in (q, b, h)]
    in_shard_map = jax.shard_map(forward, mesh=mesh, in_specs=(P("batch"),) * 3, out_specs=P("batch"))
    for f, reference in zip(functions + [in_shard_map], references + references[:1]):
        compiled = jax.jit(f).lower(*args).compile()
        # Each device solves its own shard: nothing of the batch is gathered.
        assert not any(op in compiled.as_text() for op in ("all-gather", "all-to-all")), kind
        result = compiled(*args)
        _assert_identical(result, reference)
        assert all(len(leaf.sharding.device_set) == 2 for leaf in jax.tree.leaves(result))
print("ok")
"""


@pytest.mark.parametrize("method", [DAS, IPM], ids=[NAMES[DAS], NAMES[IPM]])
def test_batch_sharded_over_two_devices(method):
    tests = str(pathlib.Path(__file__).parent)
    env = {**os.environ, "XLA_FLAGS": "--xla_force_host_platform_device_count=2"}
    run = subprocess.run(
        [sys.executable, "-c", SHARDED.format(tests=tests, method=method)],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip().endswith("ok")
