// Regularised Cholesky factorisation of the scaled Hessian and the transformed,
// normalised constraint normals of the least-distance problem.
#include <algorithm>
#include <cmath>
#include <limits>

#include "das/solver.h"

namespace cordavex {
namespace das {

bool Solver::factor(double sigma0) {
  constexpr int kAttempts = 18;
  const double scale = n > 0 ? std::max(1.0, hess_s.diagonal().cwiseAbs().maxCoeff()) : 1.0;
  sigma = sigma0;
  for (int attempt = 1;; ++attempt) {
    chol = hess_s;
    if (sigma > 0.0) chol.diagonal().array() += sigma;
    Eigen::LLT<Eigen::Ref<Matrix>, Eigen::Upper> llt(chol);
    bool ok = llt.info() == Eigen::Success;
    if (ok && n > 0) {
      // A factor whose squared diagonal spreads over more than 1/chol_ratio_tol
      // is too ill-conditioned for the least-distance transformation.
      const Vector a = chol.diagonal().array().square();
      const double amin = a.minCoeff(), amax = a.maxCoeff();
      ok = amin > settings.chol_ratio_tol * amax && amin > 0.0;
    }
    if (ok) break;
    if (settings.reg_init <= 0.0) return false;
    sigma = sigma > 0.0 ? 2.0 * sigma : settings.reg_init * scale;
    if (attempt == kAttempts) return false;
  }
  chol.triangularView<Eigen::StrictlyLower>().setZero();

  // Column i of W is U^-T Cs_i scaled to unit length; its bound is the weight
  // expressed for the normalised multiplier.
  normals = cons_s;
  if (normals.size() > 0) chol.triangularView<Eigen::Upper>().transpose().solveInPlace(normals);
  for (int32_t i = 0; i < mp; ++i) {
    const double len = normals.col(i).norm();
    const double nu = len > 1e-300 ? 1.0 / len : 1.0;
    inv_norm[i] = nu;
    normals.col(i) *= nu;
    if (i < m) {
      upper[i] = std::numeric_limits<double>::infinity();
    } else {
      const double r = rho_s[i - m];
      upper[i] = std::isfinite(r) ? len * r : std::numeric_limits<double>::infinity();
    }
  }
  return true;
}

}  // namespace das
}  // namespace cordavex
