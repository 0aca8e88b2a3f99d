// Norm helpers shared by the equilibration passes and the residual tests.
#ifndef CORDAVEX_COMMON_NORMS_H_
#define CORDAVEX_COMMON_NORMS_H_

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "common/dense.h"

namespace cordavex {

// The larger of a and b, NaN when either is NaN. std::max drops a NaN second
// operand (its comparison is false), which would let a NaN residual pass a
// test; every residual and norm is combined with this instead.
inline double nan_max(double a, double b) {
  return std::isnan(a) ? a : std::isnan(b) ? b : std::max(a, b);
}

inline double nan_max(std::initializer_list<double> values) {
  double r = 0.0;
  for (double v : values) r = nan_max(r, v);
  return r;
}

// Folds the absolute entries of M into running maxima: col[j] grows to the
// largest |M_ij| of column j, row[i] to the largest |M_ij| of row i.
void fold_max_abs(ConstMatrixRef M, VectorRef col, VectorRef row);

// Per row i of M, out_i = max over j of |M_ij| w_j: with a multiplier u_i of
// the row, |u_i| out_i is the largest single term u_i M_ij of M'u in the units
// the weights w bring M'u to. Rows of large multipliers may cancel in M'u (two
// rows at a high price pulling opposite ways), and then this term, not |M'u|,
// sets how small a residual holding M'u can be computed. NaN entries
// propagate.
void row_term_weights(ConstMatrixRef M, ConstVectorRef w, Vector& out);

// The largest entry of an expression of non-negative terms, 0 for an empty
// one, NaN when a term is NaN. The maximum is taken entry by entry: on the
// short vectors of a small problem Eigen's reductions cost more in their
// set-up than the comparisons they make. A maximum does not depend on the
// order it is taken in, so the result is Eigen's; an expression with a NaN
// term is handed to Eigen's reduction, so that even the NaN returned is the
// one it gives.
template <typename T>
double largest_term(const Eigen::MatrixBase<T>& terms) {
  double largest = 0.0;
  for (Eigen::Index j = 0; j < terms.cols(); ++j) {
    for (Eigen::Index i = 0; i < terms.rows(); ++i) {
      const double term = terms.coeff(i, j);
      if (std::isnan(term)) return terms.template maxCoeff<Eigen::PropagateNaN>();
      largest = std::max(largest, term);
    }
  }
  return largest;
}

// max_i |v_i| w_i, 0 for an empty vector. A NaN entry makes the result NaN, so
// that a residual test against it fails instead of passing. Takes expressions
// (for example a difference of two vectors) without forming a temporary.
template <typename V, typename W>
double weighted_inf_norm(const Eigen::MatrixBase<V>& v, const Eigen::MatrixBase<W>& w) {
  return largest_term(v.cwiseAbs().cwiseProduct(w));
}

// max_i |v_i|, 0 for an empty vector (or the largest magnitude of a matrix);
// NaN entries propagate.
template <typename V>
double inf_norm(const Eigen::MatrixBase<V>& v) {
  return largest_term(v.cwiseAbs());
}

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_NORMS_H_
