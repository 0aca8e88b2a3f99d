#include "common/norms.h"

#include <algorithm>
#include <cmath>

namespace cordavex {

void fold_max_abs(ConstMatrixRef M, VectorRef col, VectorRef row) {
  // Without NaNs a maximum is exact whatever the order: the columns fold
  // into the row maxima as whole vectors, which the compiler vectorises. A
  // sum of magnitudes is NaN exactly when an entry is, and unlike a search
  // that stops at the first NaN it vectorises too.
  if (!std::isnan(M.cwiseAbs().sum()) && !row.hasNaN()) {
    for (Eigen::Index j = 0; j < M.cols(); ++j) {
      const auto a = M.col(j).cwiseAbs();
      col[j] = nan_max(col[j], a.maxCoeff());
      row = row.cwiseMax(a);
    }
    return;
  }
  // NaNs propagate entry by entry.
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    double cmax = col[j];
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
      const double a = std::abs(M(i, j));
      cmax = nan_max(cmax, a);
      row[i] = nan_max(row[i], a);
    }
    col[j] = cmax;
  }
}

void row_term_weights(ConstMatrixRef M, ConstVectorRef w, Vector& out) {
  out.setZero(M.rows());
  for (Eigen::Index j = 0; j < M.cols(); ++j)
    for (Eigen::Index i = 0; i < M.rows(); ++i) out[i] = nan_max(out[i], std::abs(M(i, j)) * w[j]);
}

}  // namespace cordavex
