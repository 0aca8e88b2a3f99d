// Dense linear-algebra aliases shared by every subsystem.
#ifndef CORDAVEX_COMMON_DENSE_H_
#define CORDAVEX_COMMON_DENSE_H_

#include <Eigen/Dense>
#include <cstdint>
#include <cstring>
#include <new>

namespace cordavex {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;
using MatrixRef = Eigen::Ref<Matrix>;
using VectorRef = Eigen::Ref<Vector>;
using ConstMatrixRef = const Eigen::Ref<const Matrix>&;
using ConstVectorRef = const Eigen::Ref<const Vector>&;
using ConstMatrixMap = Eigen::Map<const Matrix>;

// Points `view` at `store`.
inline void view(ConstMatrixMap& view, const Matrix& store) {
  new (&view) ConstMatrixMap(store.data(), store.rows(), store.cols());
}

// Makes `store` hold what `view` shows and points the view at it, so that the
// matrix can be changed in place: a copy when the view shows data outside the
// store (read in place from prepared data), nothing otherwise.
inline Matrix& own(ConstMatrixMap& view_of, Matrix& store) {
  if (view_of.data() != store.data()) {
    store = view_of;
    view(view_of, store);
  }
  return store;
}

// out = (Q + Q')/2: only the symmetric part of a quadratic form matters.
template <typename Derived>
void symmetric_part(const Eigen::MatrixBase<Derived>& Q, Matrix& out) {
  out.resize(Q.rows(), Q.cols());
  for (Eigen::Index j = 0; j < Q.cols(); ++j)
    for (Eigen::Index i = 0; i < Q.rows(); ++i) out(i, j) = 0.5 * (Q(i, j) + Q(j, i));
}

// Calls visit(i) for each entry of values[0, size) that is not zero (NaN
// included), in order, while visit returns true; false when a call returned
// false. Runs of zeros, common in the data this scans, pass eight entries at a
// time: a double is +-0 exactly when its bits without the sign are all zero.
template <typename Visit>
bool for_each_nonzero(const double* values, Eigen::Index size, Visit&& visit) {
  Eigen::Index i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t bits[8], any = 0;
    std::memcpy(bits, values + i, sizeof bits);
    for (uint64_t b : bits) any |= b << 1;
    if (any == 0) continue;
    for (Eigen::Index k = i; k < i + 8; ++k)
      if (values[k] != 0.0 && !visit(k)) return false;
  }
  for (; i < size; ++i)
    if (values[i] != 0.0 && !visit(i)) return false;
  return true;
}

// Whether every entry of the square matrix M off its diagonal is zero (a NaN
// there is not).
inline bool is_diagonal(ConstMatrixRef M) {
  for (Eigen::Index j = 0; j < M.cols(); ++j)
    if (!for_each_nonzero(M.col(j).data(), M.rows(), [j](Eigen::Index i) { return i == j; }))
      return false;
  return true;
}

// Whether every entry of M is finite, in one vectorised pass: x * 0 is +-0
// for a finite x and NaN for an infinite or NaN one.
inline bool all_finite(ConstMatrixRef M) { return (M.array() * 0.0).sum() == 0.0; }

// Adds alpha M'M to the lower triangle of K (a symmetric rank-k update with the
// rows of M). A product with no rows or no columns adds nothing, and is skipped
// rather than handed to the kernels with empty storage.
template <typename Derived>
void add_gram_lower(Matrix& K, const Eigen::MatrixBase<Derived>& M, double alpha = 1.0) {
  if (M.rows() == 0 || M.cols() == 0) return;
  K.selfadjointView<Eigen::Lower>().rankUpdate(M.transpose(), alpha);
}

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_DENSE_H_
