// Dense linear-algebra aliases shared by every subsystem.
#ifndef CORDAVEX_COMMON_DENSE_H_
#define CORDAVEX_COMMON_DENSE_H_

#include <Eigen/Dense>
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

// Whether every entry of the square matrix M off its diagonal is zero (a NaN
// there is not).
inline bool is_diagonal(ConstMatrixRef M) {
  for (Eigen::Index j = 0; j < M.cols(); ++j)
    for (Eigen::Index i = 0; i < M.rows(); ++i)
      if (i != j && M(i, j) != 0.0) return false;
  return true;
}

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
