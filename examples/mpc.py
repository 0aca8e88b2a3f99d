"""Model-predictive control of a point mass in the plane, all inside jax.jit.

The plant is a double integrator in two dimensions, sampled every DT seconds:
the state is (position x, position y, velocity x, velocity y), the input the
acceleration (a_x, a_y). At every step the controller solves

    minimise    sum_k  s_k' W s_k + u_k' R u_k   (k = 1..N, s_N weighted more)
    subject to  s_{k+1} = F s_k + H u_k,   s_0 = the measured state,
                -U_MAX <= u_k <= U_MAX                      (hard bounds)
                -V_MAX <= velocity of s_k <= V_MAX           (soft rows, price RHO)

over the horizon's inputs and states, applies the first input, and solves
again from the state that follows. The speed limit is soft: the mass starts
faster than V_MAX, and no admissible input brings it under the limit in one
step, so hard rows would leave the first problem without a solution. With
the price RHO the controller brakes as hard as the input bounds allow, and
the rows hold exactly once they can.

The closed loop of T steps is one jax.lax.scan under jax.jit, run twice:
every problem solved cold, and, since only b changes along the trajectory,
the problem prepared once (prepare_qp) and every step solved from it with
its new b, warm-started from the previous step's solution (init=). It
prints what it saw and writes a PNG of the trajectory against its bounds.

    .venv/bin/python examples/mpc.py [--out mpc.png] [--horizon 20] [--steps 60]
"""

from __future__ import annotations

import argparse
import pathlib
from typing import NamedTuple

import cordavex
import jax
import jax.numpy as jnp
import numpy as np
from cordavex import Status

jax.config.update("jax_enable_x64", True)  # float64 arrays (float32 works too)

DT = 0.1
F = np.array(
    [
        [1.0, 0.0, DT, 0.0],
        [0.0, 1.0, 0.0, DT],
        [0.0, 0.0, 1.0, 0.0],
        [0.0, 0.0, 0.0, 1.0],
    ]
)
H = np.array([[0.5 * DT**2, 0.0], [0.0, 0.5 * DT**2], [DT, 0.0], [0.0, DT]])
NX, NU = 4, 2
STATE_WEIGHT = np.diag([1.0, 1.0, 0.1, 0.1])
TERMINAL_WEIGHT = 10.0 * STATE_WEIGHT
INPUT_WEIGHT = 0.1 * np.eye(NU)
U_MAX = 1.0
V_MAX = 0.5
RHO = 100.0  # price of one unit of speed above V_MAX, per row
X0 = np.array([-2.0, 1.0, 0.9, 0.0])  # 0.9 > V_MAX: the first rows cannot hold
DEFAULT_OUT = pathlib.Path("build") / "examples" / "mpc.png"


def problem(state, horizon: int, rho=RHO) -> dict:
    """The arguments of cordavex.solve_qp for one step, from the measured state.

    The variables are w = (u_0, ..., u_{N-1}, s_1, ..., s_N). Only b depends
    on the state; everything else is a NumPy constant, so solve_qp leaves out
    the rows of the infinite bounds on the states while tracing."""
    nu, nx = horizon * NU, horizon * NX
    cost = np.zeros((nu + nx, nu + nx))
    cost[:nu, :nu] = np.kron(np.eye(horizon), INPUT_WEIGHT)
    weights = [STATE_WEIGHT] * (horizon - 1) + [TERMINAL_WEIGHT]
    for k, weight in enumerate(weights):
        cost[nu + NX * k : nu + NX * (k + 1), nu + NX * k : nu + NX * (k + 1)] = weight
    # Dynamics: s_{k+1} - F s_k - H u_k = 0, with s_0 on the right-hand side.
    A = np.zeros((nx, nu + nx))
    for k in range(horizon):
        rows = slice(NX * k, NX * (k + 1))
        A[rows, NU * k : NU * (k + 1)] = -H
        A[rows, nu + NX * k : nu + NX * (k + 1)] = np.eye(NX)
        if k > 0:
            A[rows, nu + NX * (k - 1) : nu + NX * k] = -F
    b = jnp.zeros(nx).at[:NX].set(jnp.asarray(F) @ state)
    # Speed rows: the two velocities of every predicted state.
    G = np.zeros((2 * horizon, nu + nx))
    for k in range(horizon):
        G[2 * k : 2 * k + 2, nu + NX * k + 2 : nu + NX * k + 4] = np.eye(2)
    bound = np.concatenate([np.full(nu, U_MAX), np.full(nx, np.inf)])
    return dict(
        Q=2.0 * cost,
        q=np.zeros(nu + nx),
        A=A,
        b=b,
        G=G,
        h=np.full(2 * horizon, V_MAX),
        h_lower=np.full(2 * horizon, -V_MAX),
        lb=-bound,
        ub=bound,
        rho=rho,
    )


class ClosedLoop(NamedTuple):
    """One closed-loop run: T steps, in NumPy."""

    states: np.ndarray  # (T + 1, 4), from X0
    inputs: np.ndarray  # (T, 2), the inputs applied
    status: np.ndarray  # (T,), one per solve
    iterations: np.ndarray  # (T,)


def closed_loop(horizon: int, steps: int, method: str, warm: bool) -> ClosedLoop:
    """Runs the controller for ``steps`` steps from X0 in one jitted scan.

    Cold: every problem is built and solved from scratch. Warm: Q, A, G and
    the weights never change along the trajectory, so the problem is
    prepared once (prepare_qp: the equilibration, and for das the factors)
    and every step solves it with its new b, started from the previous
    step's solution."""

    def apply(state, solution):
        u = solution.x[:NU]
        return jnp.asarray(F) @ state + jnp.asarray(H) @ u, u

    @jax.jit
    def run(x0):
        if warm:
            prepared = cordavex.prepare_qp(**problem(x0, horizon), method=method)
            # The first problem has no predecessor: it is solved cold, and
            # every later one starts from the solution of the step before.
            first = cordavex.solve_prepared_qp(prepared)
            x1, u0 = apply(x0, first)

            def step(carry, _):
                state, previous = carry
                b = problem(state, horizon)["b"]
                solution = cordavex.solve_prepared_qp(prepared, b=b, init=previous)
                following, u = apply(state, solution)
                return (following, solution), (following, u, solution.status, solution.iterations)

            _, rest = jax.lax.scan(step, (x1, first), None, length=steps - 1)
            head = (x1[None], u0[None], first.status[None], first.iterations[None])
            return tuple(jnp.concatenate([a, b]) for a, b in zip(head, rest))

        def step(state, _):
            solution = cordavex.solve_qp(**problem(state, horizon), method=method)
            following, u = apply(state, solution)
            return following, (following, u, solution.status, solution.iterations)

        return jax.lax.scan(step, x0, None, length=steps)[1]

    states, inputs, status, iterations = (np.asarray(a) for a in run(jnp.asarray(X0)))
    return ClosedLoop(np.vstack([X0, states]), inputs, status, iterations)


def speed_excess(states: np.ndarray) -> np.ndarray:
    """How far each state's velocities are outside [-V_MAX, V_MAX] (0 inside)."""
    return np.maximum(np.abs(states[:, 2:]) - V_MAX, 0.0).max(axis=1)


def plot(loop: ClosedLoop, out: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = DT * np.arange(loop.states.shape[0])
    fig, axes = plt.subplots(3, 1, figsize=(7, 8), sharex=True)
    for i, name in enumerate(("position x", "position y")):
        axes[0].plot(t, loop.states[:, i], label=name)
    axes[0].axhline(0.0, color="gray", lw=0.5)
    axes[0].set_ylabel("position")
    for i, name in enumerate(("velocity x", "velocity y")):
        axes[1].plot(t, loop.states[:, 2 + i], label=name)
    for side in (-V_MAX, V_MAX):
        axes[1].axhline(side, color="k", ls="--", lw=1)
    axes[1].set_ylabel(f"velocity (soft |v| <= {V_MAX:g})")
    for i, name in enumerate(("a_x", "a_y")):
        axes[2].step(t[:-1], loop.inputs[:, i], where="post", label=name)
    for side in (-U_MAX, U_MAX):
        axes[2].axhline(side, color="k", ls="--", lw=1)
    axes[2].set_ylabel(f"input (hard |u| <= {U_MAX:g})")
    axes[2].set_xlabel("time")
    for ax in axes:
        ax.legend(loc="best")
    fig.suptitle("closed-loop MPC: state and input against their bounds")
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    plt.close(fig)


class Figures(NamedTuple):
    """What main prints, for the tests."""

    cold: ClosedLoop
    warm: ClosedLoop
    hard_status: int  # the first problem with hard speed rows
    out: pathlib.Path


def main(horizon: int = 20, steps: int = 60, method: str = "das", out=DEFAULT_OUT) -> Figures:
    out = pathlib.Path(out)
    hard = cordavex.solve_qp(**problem(jnp.asarray(X0), horizon, rho=np.inf), method=method)
    print(f"first problem with hard speed rows: {Status(int(hard.status)).name}")

    cold = closed_loop(horizon, steps, method, warm=False)
    warm = closed_loop(horizon, steps, method, warm=True)
    print(f"closed loop: {steps} steps, horizon {horizon}, method {method}, soft speed rows")
    # Both runs solve the first problem cold; the means compare the others.
    for name, loop in (("cold", cold), ("prepared + warm", warm)):
        solved = int(np.sum(loop.status == Status.SOLVED))
        print(
            f"  {name}: {solved}/{steps} SOLVED, iterations after the first step: "
            f"mean {loop.iterations[1:].mean():.2f}, max {loop.iterations[1:].max()}"
        )
    gap = np.abs(cold.states - warm.states).max()
    print(f"  largest difference between the cold and warm trajectories: {gap:.1e}")
    final = warm.states[-1]
    print("  final state: " + " ".join(f"{v:.2e}" for v in final))
    input_excess = max(np.abs(warm.inputs).max() - U_MAX, 0.0)
    print(f"  largest input beyond |u| <= {U_MAX:g}: {input_excess:.1e}")
    excess = speed_excess(warm.states)
    held = int(np.argmax(excess <= 1e-9))
    print(
        f"  speed above {V_MAX:g}: {excess[0]:.3f} at the start, "
        f"within the bound from step {held} on (largest after: {excess[held:].max():.1e})"
    )
    plot(warm, out)
    print(f"plot: {out}")
    return Figures(cold, warm, int(hard.status), out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=DEFAULT_OUT, help="PNG to write")
    parser.add_argument("--horizon", type=int, default=20)
    parser.add_argument("--steps", type=int, default=60)
    parser.add_argument("--method", default="das", choices=("das", "pdal", "ipm", "auto"))
    args = parser.parse_args()
    main(args.horizon, args.steps, args.method, args.out)
