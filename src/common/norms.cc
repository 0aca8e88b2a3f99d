#include "common/norms.h"

#include <algorithm>
#include <cmath>

namespace cordavex {

void fold_max_abs(ConstMatrixRef M, VectorRef col, VectorRef row) {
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

}  // namespace cordavex
