// KKT residuals of an equality-constrained QP.
#ifndef CORDAVEX_EQUALITY_EQUALITY_KKT_H_
#define CORDAVEX_EQUALITY_EQUALITY_KKT_H_

#include "common/dense.h"

namespace cordavex {

// How well (x, y) satisfies the KKT conditions of
//   minimise 1/2 x'Qx + q'x  subject to  A x = b,
// namely Q x + q + A'y = 0 and A x = b, in the caller's units. Each relative
// field divides its absolute field by the magnitude of the terms it is made of,
// but only when that magnitude exceeds 1, so that small data is judged in
// absolute terms. NaN anywhere in the inputs propagates into the fields.
struct EqualityKKT {
  double primal_res = 0.0;      // max_i |(A x - b)_i|, 0 when m = 0
  double primal_res_rel = 0.0;  // scaled by max(|b|, |A x|)
  double dual_res = 0.0;        // max_j |(Q x + q + A'y)_j|
  double dual_res_rel = 0.0;    // scaled by max(|q|, |Q x|, |A'y|)
  double objective = 0.0;       // 1/2 x'Qx + q'x
  double gap = 0.0;             // |x'Qx + q'x + b'y|: primal minus dual objective
  double gap_rel = 0.0;         // scaled by max(|q'x|, |x'Qx|, |b'y|)
};

// Q (n x n), q (n), A (m x n), b (m), x (n), y (m); m is the size of b.
EqualityKKT ComputeEqualityKKT(ConstMatrixRef Q, ConstVectorRef q, ConstMatrixRef A,
                               ConstVectorRef b, ConstVectorRef x, ConstVectorRef y);

}  // namespace cordavex

#endif  // CORDAVEX_EQUALITY_EQUALITY_KKT_H_
