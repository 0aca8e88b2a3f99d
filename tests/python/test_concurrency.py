"""Calls, batches and devices: every problem gets bit for bit the answer it
gets alone.

A call leaves nothing behind for the next one; ``jax.vmap`` solves a batch
through the same handler, one problem after another; two CPU devices under
``jax.pmap`` run the handler on two runtime threads at once. None of these
may change a single bit of any result.
"""

import os
import subprocess
import sys
import textwrap

import cordavex
import jax
import jax.numpy as jnp
import numpy as np
import pytest
from problems import make_problem

BATCH = [make_problem(seed, 12, 3, 20, "elastic") for seed in range(4)]


def stacked(field):
    return jnp.stack([getattr(p, field) for p in BATCH])


def assert_same_bits(a, b):
    for name, u, v in zip(a._fields, a, b):
        u, v = np.asarray(u), np.asarray(v)
        assert u.shape == v.shape and u.tobytes() == v.tobytes(), name


METHODS = pytest.mark.parametrize("method,kappa", [(0, 0.0), (1, 1e-3), (2, 1e-3)])


@METHODS
def test_calls_share_no_state(method, kappa):
    solve = jax.jit(lambda *a: cordavex.solve(*a, method=method, target_kappa=kappa))
    problem = make_problem(5, 30, 5, 60, "feasible")
    other = make_problem(6, 30, 5, 60, "elastic")
    first = solve(*problem.data)
    solve(*other.data)
    for got, want in zip(solve(*problem.data), first):
        assert_same_bits(got, want)


@METHODS
def test_vmap_matches_one_call_per_problem(method, kappa):
    solve = jax.jit(lambda *a: cordavex.solve(*a, method=method, target_kappa=kappa))
    fields = ("Q", "q", "A", "b", "G", "h", "rho")
    batched = jax.vmap(solve)(*(stacked(f) for f in fields))
    for k, problem in enumerate(BATCH):
        alone = solve(*(getattr(problem, f) for f in fields))
        for got, want in zip(batched, alone):
            assert_same_bits(jax.tree.map(lambda v, k=k: v[k], got), want)


def test_vmap_of_warm_starts():
    solve = jax.jit(lambda *a: cordavex.solve_warm(*a, method=1))
    fields = ("Q", "q", "A", "b", "G", "h", "rho")
    starts = [np.full(12, 0.1), np.zeros(3), np.full(20, 0.5)]
    batch_starts = [jnp.stack([s] * len(BATCH)) for s in starts]
    batched = jax.vmap(solve)(*(stacked(f) for f in fields), *batch_starts)
    for k, problem in enumerate(BATCH):
        alone = solve(*(getattr(problem, f) for f in fields), *starts)
        assert_same_bits(jax.tree.map(lambda v, k=k: v[k], batched), alone)


TWO_DEVICES = textwrap.dedent(
    """
    import jax, numpy as np
    jax.config.update("jax_enable_x64", True)
    import cordavex
    from problems import make_problem

    assert jax.local_device_count() == 2, jax.devices()
    fields = ("Q", "q", "A", "b", "G", "h", "rho")
    pair = [make_problem(seed, 16, 4, 30, "elastic") for seed in (7, 8)]
    for method in (0, 1, 2):
        kappa = 0.0 if method == 0 else 1e-3
        solve = lambda *a: cordavex.solve(*a, method=method, target_kappa=kappa)
        both = jax.pmap(solve)(*(np.stack([getattr(p, f) for p in pair]) for f in fields))
        for k, problem in enumerate(pair):
            alone = jax.jit(solve)(*(getattr(problem, f) for f in fields))
            for got, want in zip(both, alone):
                for u, v in zip(got, want):
                    assert np.asarray(u)[k].tobytes() == np.asarray(v).tobytes(), method
    print("ok")
    """
)


def test_two_cpu_devices_match_sequential_calls():
    env = dict(os.environ, XLA_FLAGS="--xla_force_host_platform_device_count=2")
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(__file__), env.get("PYTHONPATH", "")]
    )
    out = subprocess.run(
        [sys.executable, "-c", TWO_DEVICES],
        env=env,
        capture_output=True,
        text=True,
        check=False,
    )
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip().endswith("ok")
