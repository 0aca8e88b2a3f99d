#include "common/norms.h"

#include <algorithm>
#include <cmath>

namespace cordavex {

void fold_max_abs(ConstMatrixRef M, VectorRef col, VectorRef row) {
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    double cmax = col[j];
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
      const double a = std::abs(M(i, j));
      cmax = std::max(cmax, a);
      row[i] = std::max(row[i], a);
    }
    col[j] = cmax;
  }
}

double weighted_inf_norm(ConstVectorRef v, ConstVectorRef w) {
  double r = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double a = std::abs(v[i]) * w[i];
    if (std::isnan(a)) return a;
    r = std::max(r, a);
  }
  return r;
}

}  // namespace cordavex
