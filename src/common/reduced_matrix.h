// The reduced Newton matrix shared by the augmented-Lagrangian and
// interior-point solvers. Once the multipliers and slacks are eliminated from
// their Newton systems, both solve with
//   K = Q + shift I + (1/delta) A'A + W'W,
// where W holds the inequality rows, each weighted by the square root of its
// curvature, and A'A is kept from setup.
#ifndef CORDAVEX_COMMON_REDUCED_MATRIX_H_
#define CORDAVEX_COMMON_REDUCED_MATRIX_H_

#include <cmath>
#include <limits>

#include "common/dense.h"
#include "common/sparse_products.h"

namespace cordavex {

// The lower triangle of A'A, formed once per scaling; nothing without equality
// rows.
inline void form_gram_lower(ConstMatrixRef A, Matrix& AtA) {
  if (A.rows() == 0) return;
  AtA.setZero(A.cols(), A.cols());
  add_gram_lower_sparse(AtA, A);
}

// Forms the lower triangle of K. AtA holds the lower triangle of A'A, or
// nothing when there are no equality rows.
inline void form_reduced_matrix(ConstMatrixRef Q, double shift, ConstMatrixRef AtA, double delta,
                                ConstMatrixRef W, Matrix& K) {
  K.triangularView<Eigen::Lower>() = Q;
  K.diagonal().array() += shift;
  if (AtA.size() > 0) K.triangularView<Eigen::Lower>() += (1.0 / delta) * AtA;
  add_gram_lower_sparse(K, W);
}

// Cholesky factorisation of K from its lower triangle. A factorisation that
// succeeds on a matrix with an infinite diagonal is not trusted: its factor
// holds inf and NaN.
template <typename LLT>
bool factor_reduced_matrix(const Matrix& K, LLT& llt) {
  llt.compute(K);
  return llt.info() == Eigen::Success &&
         std::abs(K.diagonal().sum()) <= std::numeric_limits<double>::max();
}

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_REDUCED_MATRIX_H_
