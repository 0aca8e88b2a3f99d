// Norm helpers shared by the equilibration passes and the residual tests.
#ifndef CORDAVEX_COMMON_NORMS_H_
#define CORDAVEX_COMMON_NORMS_H_

#include "common/dense.h"

namespace cordavex {

// Folds the absolute entries of M into running maxima: col[j] grows to the
// largest |M_ij| of column j, row[i] to the largest |M_ij| of row i.
void fold_max_abs(ConstMatrixRef M, VectorRef col, VectorRef row);

// max_i |v_i| w_i, 0 for an empty vector. A NaN entry makes the result NaN, so
// that a residual test against it fails instead of passing.
double weighted_inf_norm(ConstVectorRef v, ConstVectorRef w);

// max_i |v_i|, 0 for an empty vector; NaN entries propagate.
inline double inf_norm(ConstVectorRef v) {
  return v.size() == 0 ? 0.0 : v.cwiseAbs().maxCoeff<Eigen::PropagateNaN>();
}

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_NORMS_H_
