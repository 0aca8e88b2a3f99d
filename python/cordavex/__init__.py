"""Dense convex QP solvers for JAX, called through XLA FFI.

``solve_qp`` takes the problem as people write it (optional blocks,
two-sided rows, bounds, a method by name, a warm start) and returns a
``QPSolution`` with a ``Status``; ``solve`` and ``solve_warm`` take the
library's own form below and return its records.

cordavex solves, for x in R^n, the elastic quadratic program

    minimise    1/2 x'Qx + q'x + sum_i rho_i max(0, (Gx - h)_i)
    subject to  Ax = b,

whose inequality rows may be violated at the price rho_i (rho_i = inf makes
row i a hard inequality). Multipliers follow Qx + q + A'y + G'z = 0 with
0 <= z <= rho; ``violation_dual`` is the multiplier of the violation's bound
v >= 0 (rho - z at an optimum).

The library computes in float64 whatever the caller's arrays are. A call
takes its arrays in the floating type JAX gives their mix: float64 arrays
(with ``jax_enable_x64`` on) are solved and returned as they are; float32
arrays (and every array where 64-bit types are off) are widened to float64
inside the library, solved there, and the results rounded to float32. The
package does not change JAX's configuration. A float32 call's status and
figures are those of the float64 point the library computed; the arrays
returned are that point rounded to float32.

Importing the package loads ``libcordavex_jax_ffi`` from the package's own
directory and registers its handlers as XLA FFI targets for the CPU. Every
function works under ``jax.jit``; its keyword options are static.

Both solves can be differentiated in reverse mode (``jax.grad``, ``jax.vjp``,
``jax.jacrev``) with respect to Q, q, A, b, G, h and the finite weights in
rho, under ``jax.jit`` and ``jax.vmap``. The relaxed record is differentiated
exactly (the implicit function theorem on its smoothed conditions); the
nominal record through the optimality conditions with the rows it holds
active, which at a degenerate point gives one element of the generalised
Jacobian. The library computes the backward pass with the handler
``CordavexSolveBackward``. Gradients are NaN where no derivative exists (a
loss on a multiplier that the solution does not determine, a relaxed record
that is not a relaxed point); forward mode (``jax.jvp``) raises ``TypeError``.
"""

from importlib.metadata import version

from cordavex._arguments import DEFAULT_EPS_ABS, DEFAULT_EPS_REL
from cordavex._library_calls import prepare, solve, solve_prepared, solve_warm
from cordavex._prepared_qp import prepare_qp, solve_prepared_qp
from cordavex._records import Prepared, PreparedQP, QPSolution, Solution, SolveResult, Status
from cordavex._solve_qp import solve_qp

__version__ = version("cordavex")

__all__ = [
    "DEFAULT_EPS_ABS",
    "DEFAULT_EPS_REL",
    "Prepared",
    "PreparedQP",
    "QPSolution",
    "Solution",
    "SolveResult",
    "Status",
    "prepare",
    "prepare_qp",
    "solve",
    "solve_prepared",
    "solve_prepared_qp",
    "solve_qp",
    "solve_warm",
]
