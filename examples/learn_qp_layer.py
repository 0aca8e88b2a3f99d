"""A QP layer trained by gradient descent: learning a cost from its answers.

An investor allocates a budget over five assets by solving

    minimise    1/2 x'Qx - r'x
    subject to  x1 + ... + x5 = 1,   0 <= x <= cap

with a known risk matrix Q but expected returns r that nobody wrote down.
We watch the allocations x*_k she chose under eight different caps and learn
r from them: the model is the QP itself, a layer whose parameter is r, and
the loss is the squared distance between its allocations and the observed
ones, summed over the eight scenarios.

The layer solves with the interior-point method (method="ipm") and is
differentiated through its relaxed solution (target_kappa > 0), a smooth
function of r, so plain gradient descent works; jax.vmap solves the eight
scenarios at once and jax.grad differentiates through all of them. Adding a
constant to r moves no allocation (the budget row absorbs it), so r is
learnt up to that constant; the allocations are what the loss can see.

    .venv/bin/python examples/learn_qp_layer.py
"""

import argparse

import cordavex
import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)  # float64 arrays (float32 works too)

N = 5
COV = np.array(
    [
        [0.10, 0.02, 0.04, 0.00, 0.01],
        [0.02, 0.08, 0.01, 0.02, 0.00],
        [0.04, 0.01, 0.12, 0.03, 0.02],
        [0.00, 0.02, 0.03, 0.05, 0.01],
        [0.01, 0.00, 0.02, 0.01, 0.07],
    ]
)
TRUE_RETURN = np.array([0.12, 0.10, 0.15, 0.06, 0.09])
CAPS = np.linspace(0.25, 0.6, 8)  # one scenario per cap
KAPPA = 1e-6  # the relaxation's products: small, so the layer tracks the QP closely


def allocation(expected_return, cap, *, target_kappa=KAPPA):
    """The investor's QP: budget x1 + ... + x5 = 1 and hard bounds 0 <= x <= cap."""
    result = cordavex.solve_qp(
        2.0 * COV,
        -expected_return,
        jnp.ones((1, N)),
        jnp.ones(1),
        lb=0.0,
        ub=cap,
        method="ipm",
        eps_abs=1e-10,
        target_kappa=target_kappa,
    )
    return result.relaxed.x


def loss(expected_return, observed):
    predicted = jax.vmap(allocation, in_axes=(None, 0))(expected_return, CAPS)
    return jnp.sum((predicted - observed) ** 2)


def main() -> float:
    """Trains the layer, printing the loss as it falls; returns the last loss."""
    # What we observe: the allocations under the true returns.
    observed = jax.jit(jax.vmap(allocation, in_axes=(None, 0)))(TRUE_RETURN, CAPS)

    step = jax.jit(jax.value_and_grad(loss))
    guess = jnp.full(N, 0.10)  # every asset looks alike at first
    learning_rate = 1e-3  # below 2 / the loss's largest curvature
    print(f"{'step':>5}  {'loss':>10}  expected returns (shifted to the true mean)")
    for k in range(301):
        value, gradient = step(guess, observed)
        if k % 50 == 0:
            shown = guess - guess.mean() + TRUE_RETURN.mean()
            print(f"{k:5d}  {float(value):10.3e}  {np.round(np.asarray(shown), 4)}")
        guess = guess - learning_rate * gradient
    print(f"true returns                    {TRUE_RETURN}")
    return float(value)


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__.splitlines()[0]).parse_args()
    main()
