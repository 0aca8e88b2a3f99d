"""Cost per problem of a batch sharded over two devices: plain jax.jit, shard_map, one device.

    python3 bench/run_sharding.py [--methods das pdal ipm] [--sizes 8 32]
        [--batch 1024] [--repeats 7] [--axis-type explicit|auto]

The process has two host CPU devices (XLA_FLAGS, set before JAX starts). The
batch is run_batch.py's family (one Q, A, G and rho; each problem its own q,
b, h) and is solved three ways, each timed in this process, one after
another, median over --repeats calls:

- "one device": the whole batch on one device, one batched call (which
  spreads the problems over the cores itself);
- "plain jit": q, b and h placed with a NamedSharding over a mesh of both
  devices, the same jax.jit(jax.vmap(solve)): each device solves its half;
- "shard_map": the same placement, the solve inside jax.shard_map.

The mesh's axis is explicit (jax.make_mesh's default) or automatic
(--axis-type). The columns give microseconds per problem and the ratio of each sharded way
to one device; "gathers" says whether the compiled plain-jit program holds
an all-gather (it should not).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

os.environ["XLA_FLAGS"] = "--xla_force_host_platform_device_count=2"

import jax  # noqa: E402
import numpy as np  # noqa: E402
from jax.sharding import NamedSharding, PartitionSpec  # noqa: E402

jax.config.update("jax_enable_x64", True)

import cordavex  # noqa: E402
import problems  # noqa: E402

METHODS = {"das": 0, "pdal": 1, "ipm": 2}


def median_seconds(function, args, repeats: int) -> float:
    jax.block_until_ready(function(*args))  # compiled and warmed up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        jax.block_until_ready(function(*args))
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def row(method: str, n: int, count: int, repeats: int, axis_type) -> str:
    batch = problems.random_qp_batch(n, n // 4, 2 * n, count, seed=n, weight=1e4)
    shared = {k: batch[k] for k in ("Q", "A", "G", "rho")}

    def forward(q, b, h):
        solve = lambda q, b, h: cordavex.solve(  # noqa: E731
            shared["Q"], q, shared["A"], b, shared["G"], h, shared["rho"], method=METHODS[method]
        ).solution.x
        return jax.vmap(solve)(q, b, h)

    mesh = jax.make_mesh((2,), ("batch",), axis_types=(axis_type,))
    spec = PartitionSpec("batch")
    local = [jax.device_put(batch[k], jax.devices()[0]) for k in ("q", "b", "h")]
    sharded = [jax.device_put(batch[k], NamedSharding(mesh, spec)) for k in ("q", "b", "h")]
    plain = jax.jit(forward)
    mapped = jax.jit(jax.shard_map(forward, mesh=mesh, in_specs=(spec,) * 3, out_specs=spec))
    gathers = "all-gather" in plain.lower(*sharded).compile().as_text()
    one = median_seconds(plain, local, repeats)
    split = median_seconds(plain, sharded, repeats)
    in_map = median_seconds(mapped, sharded, repeats)
    us = lambda seconds: f"{1e6 * seconds / count:10.2f}"  # noqa: E731
    return (
        f"{method:5} {n:4} {count:6} {us(one)} {us(split)} {us(in_map)}"
        f" {one / split:9.2f} {one / in_map:9.2f} {'yes' if gathers else 'no':>8}"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--methods", nargs="+", default=list(METHODS), choices=METHODS)
    parser.add_argument("--sizes", type=int, nargs="+", default=[8, 32])
    parser.add_argument("--batch", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--axis-type", choices=("explicit", "auto"), default="explicit")
    args = parser.parse_args()
    axis_type = getattr(jax.sharding.AxisType, args.axis_type.capitalize())
    print("                      us per problem                  one device / ")
    print(
        "method    n  batch one device  plain jit  shard_map plain jit shard_map  gathers"
    )
    for method in args.methods:
        for n in args.sizes:
            print(row(method, n, args.batch, args.repeats, axis_type), flush=True)


if __name__ == "__main__":
    main()
