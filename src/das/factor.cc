// Regularised Cholesky factorisation of the scaled Hessian and the transformed,
// normalised constraint normals of the least-distance problem.
#include "das/factor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "das/constants.h"
#include "das/solver.h"

namespace cordavex {
namespace das {

bool FactorShifted(ConstMatrixRef H, double sigma0, bool diagonal_allowed, Matrix& chol,
                   double& sigma, bool& diagonal) {
  const Eigen::Index n = H.rows();
  const double scale = n > 0 ? std::max(1.0, H.diagonal().cwiseAbs().maxCoeff()) : 1.0;
  // A diagonal H (a common cost: weights on each variable) has the diagonal
  // factor U = sqrt(H + sigma I) and W = U^-1 Cs, which need n and n (m + p)
  // operations instead of a factorisation and a triangular solve with n^3/3
  // and n^2 (m + p). Both are what the general path computes when H + sigma I
  // is positive and finite; otherwise it takes the general path and fails
  // as before.
  const bool diagonal_H = is_diagonal(H) && diagonal_allowed;
  // Factors H + sigma I into chol; false when it fails or is too ill-conditioned.
  auto try_factor = [&] {
    chol = H;
    if (sigma > 0.0) chol.diagonal().array() += sigma;
    auto d = chol.diagonal();
    diagonal = diagonal_H && (d.array() > 0.0).all() && d.allFinite();
    if (diagonal) {
      d = d.cwiseSqrt();
    } else {
      Eigen::LLT<Eigen::Ref<Matrix>, Eigen::Upper> llt(chol);
      if (llt.info() != Eigen::Success) return false;
    }
    if (n == 0) return true;
    // A factor whose squared diagonal spreads over more than 1/kCholRatioTol
    // is too ill-conditioned for the least-distance transformation.
    const Vector a = chol.diagonal().array().square();
    const double amin = a.minCoeff(), amax = a.maxCoeff();
    return amin > kCholRatioTol * amax && amin > 0.0;
  };
  // sigma grows after every failure; when the factorisation gives up, sigma
  // holds the shift that would have come next.
  sigma = sigma0;
  for (int32_t increases = 0; !try_factor(); ++increases) {
    sigma = sigma > 0.0 ? kRegGrowth * sigma : kRegInit * scale;
    if (increases == kMaxRegIncreases) return false;
  }
  chol.triangularView<Eigen::StrictlyLower>().setZero();
  return true;
}

void FormNormals(ConstMatrixRef chol, bool diagonal, ConstMatrixRef C, ConstVectorRef rho,
                 Matrix& W, Vector& inv_norm, Vector& upper) {
  const Eigen::Index m = C.cols() - rho.size();
  inv_norm.resize(C.cols());
  upper.resize(C.cols());
  // Column i of W is U^-T C_i scaled to unit length; its bound is the weight
  // expressed for the normalised multiplier.
  if (diagonal) {
    // The inverse of the diagonal in contiguous storage: read in place, the
    // diagonal's stride of n + 1 would cost a scattered load per entry of W.
    const Vector inv_d = chol.diagonal().cwiseInverse();
    W = inv_d.asDiagonal() * C;
  } else {
    W = C;
    if (W.size() > 0) chol.transpose().triangularView<Eigen::Lower>().solveInPlace(W);
  }
  for (Eigen::Index i = 0; i < C.cols(); ++i) {
    const double len = W.col(i).norm();
    const double nu = len > kMinNormalLength ? 1.0 / len : 1.0;
    inv_norm[i] = nu;
    W.col(i) *= nu;
    if (i < m) {
      upper[i] = std::numeric_limits<double>::infinity();
    } else {
      const double r = rho[i - m];
      upper[i] = std::isfinite(r) ? len * r : std::numeric_limits<double>::infinity();
    }
  }
}

bool Solver::factor(double sigma0) {
  // New normals: the prepared equality rows' factors no longer hold.
  eq_rows_ready = false;
  const bool factored_now =
      FactorShifted(hess_s, sigma0, all_finite(cons_s), chol_store, sigma, diagonal_factor);
  view(chol, chol_store);
  if (!factored_now) return false;
  // Formed in the solver's own storage, then viewed by normals.
  FormNormals(chol, diagonal_factor, cons_s, rho_s, normals_store, inv_norm, upper);
  view(normals, normals_store);
  normal_products.read(normals);
  return true;
}

void Solver::chol_solve(Eigen::Ref<Vector> v) const {
  if (diagonal_factor) {
    v.array() /= chol.diagonal().array();
  } else {
    chol.triangularView<Eigen::Upper>().solveInPlace(v);
  }
}

void Solver::chol_solve_transpose(Eigen::Ref<Vector> v) const {
  if (diagonal_factor) {
    v.array() /= chol.diagonal().array();
  } else {
    chol.transpose().triangularView<Eigen::Lower>().solveInPlace(v);
  }
}

}  // namespace das
}  // namespace cordavex
