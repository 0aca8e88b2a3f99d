"""A batch of QPs solved and differentiated by two processes under plain jax.jit.

Run without arguments, it starts two processes of itself on this machine.
Each joins the same JAX runtime (jax.distributed.initialize, coordinator on
localhost), holds half of a batch of problems on its own CPU device, and
calls an ordinary jax.jit of a vmapped solve_qp and of its gradient on the
global, sharded batch: each process solves only its own half, nothing is
gathered. Each then checks its half, bit for bit, against solves of its
problems one at a time, and prints what it found.

    .venv/bin/python examples/distributed_batch.py [--batch 8]
"""

from __future__ import annotations

import argparse
import os
import socket
import subprocess
import sys

PROCESSES = 2


def _problem(k: int, n: int = 6, m: int = 2, p: int = 8):
    import numpy as np

    rng = np.random.default_rng(k)
    root = rng.standard_normal((n, n))
    return dict(
        Q=root @ root.T + np.eye(n),
        q=rng.standard_normal(n),
        A=rng.standard_normal((m, n)),
        b=rng.standard_normal(m),
        G=rng.standard_normal((p, n)),
        h=rng.random(p) + 0.5,
    )


def worker(process: int, port: int, batch: int) -> str:
    """One process's part: joins the runtime, solves the sharded batch and
    returns a line saying whether its half equals the single solves."""
    os.environ["XLA_FLAGS"] = "--xla_force_host_platform_device_count=1"
    import jax
    import numpy as np

    jax.config.update("jax_enable_x64", True)
    jax.distributed.initialize(f"localhost:{port}", num_processes=PROCESSES, process_id=process)
    import cordavex
    from jax.sharding import NamedSharding, PartitionSpec

    def solve(Q, q, A, b, G, h):
        return cordavex.solve_qp(Q, q, A=A, b=b, G=G, h=h).x

    def gradient(Q, q, A, b, G, h):
        return jax.grad(lambda *args: solve(*args).sum(), argnums=1)(Q, q, A, b, G, h)

    problems = [_problem(k) for k in range(batch)]
    mine = range(process * batch // PROCESSES, (process + 1) * batch // PROCESSES)
    mesh = jax.make_mesh((PROCESSES,), ("batch",))
    sharding = NamedSharding(mesh, PartitionSpec("batch"))
    # Each process hands over only its own problems of the global batch.
    arrays = [
        jax.make_array_from_process_local_data(
            sharding, np.stack([problems[k][name] for k in mine]), (batch, *problems[0][name].shape)
        )
        for name in ("Q", "q", "A", "b", "G", "h")
    ]
    checks = []
    for name, function in (("x", solve), ("dx/dq", gradient)):
        result = jax.jit(jax.vmap(function))(*arrays)
        (shard,) = result.addressable_shards
        single = np.stack([np.asarray(jax.jit(function)(**problems[k])) for k in mine])
        same = np.array_equal(np.asarray(shard.data), single)
        checks.append(f"{name} {'equal' if same else 'DIFFERENT'}")
    return f"process {process}: problems {mine.start}..{mine.stop - 1}: " + ", ".join(checks)


def main(batch: int = 8) -> list[str]:
    """Starts the processes and returns their lines, in process order."""
    with socket.socket() as probe:
        probe.bind(("localhost", 0))
        port = probe.getsockname()[1]
    command = [sys.executable, __file__, "--batch", str(batch), "--port", str(port), "--process"]
    runs = [
        subprocess.Popen(
            [*command, str(k)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        for k in range(PROCESSES)
    ]
    lines = []
    for k, run in enumerate(runs):
        out, err = run.communicate(timeout=300)
        if run.returncode != 0:
            raise RuntimeError(f"process {k} failed:\n{err[-3000:]}")
        lines.append(out.strip().splitlines()[-1])
    return lines


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", type=int, default=8, help="problems in the batch (even)")
    parser.add_argument("--process", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.process is None:
        print("\n".join(main(args.batch)))
    else:
        print(worker(args.process, args.port, args.batch))
