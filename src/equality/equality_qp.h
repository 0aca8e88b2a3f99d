// Direct solvers for the equality-constrained QP
//   minimise 1/2 x'Qx + q'x  subject to  A x = b,
// whose KKT conditions are Q x + q + A'y = 0 and A x = b (the library's sign
// convention for multipliers). Q is symmetric; only its lower triangle enters
// the factorisations, the full matrix enters the residuals.
#ifndef CORDAVEX_EQUALITY_EQUALITY_QP_H_
#define CORDAVEX_EQUALITY_EQUALITY_QP_H_

#include <cstdint>

#include "common/dense.h"

namespace cordavex {

// Range-space (Schur-complement) method. Factors H = Q + reg I by Cholesky and
// the Schur complement S = A H^-1 A' (shifted by w I when needed, from the first
// attempt when `rank_deficient`), then refines the solution against the
// unregularised, unshifted KKT system with at most `max_refine` corrections.
// Returns true and overwrites x (size n) and y (size m) on success; returns
// false and leaves both untouched when H is not numerically positive definite,
// S cannot be factored, or a residual or the answer is not finite.
bool RangeSpaceEqualityQP(ConstMatrixRef Q, ConstVectorRef q, ConstMatrixRef A, ConstVectorRef b,
                          double reg, bool rank_deficient, Vector& x, Vector& y,
                          int32_t max_refine);

// Always answers: the range-space method first; if it declines, a pivoted LDL'
// solve of Q x = -q for m = 0 (components on vanishing pivots set to 0, y left
// alone) or a column-pivoting QR least-squares solve of the full KKT system for
// m > 0. Whether the answer is acceptable is for the caller to judge from its
// KKT residuals.
void SolveEqualityQP(ConstMatrixRef Q, ConstVectorRef q, ConstMatrixRef A, ConstVectorRef b,
                     double reg, bool rank_deficient, Vector& x, Vector& y);

}  // namespace cordavex

#endif  // CORDAVEX_EQUALITY_EQUALITY_QP_H_
