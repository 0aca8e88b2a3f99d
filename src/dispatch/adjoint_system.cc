#include "dispatch/adjoint_system.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/norms.h"
#include "common/reduced_matrix.h"

namespace cordavex {
namespace {

// The regularisation relative to the data: gamma = kReg * s_scale and
// delta = kReg * c_scale / s_scale keep the reduced matrix's terms in the
// ratio 1 : 1/kReg whatever the units, so that its condition (about 1/kReg)
// leaves each refinement step a contraction of roughly kReg * cond(K).
constexpr double kReg = 1e-10;
// A failed factorisation is retried with the regularisation this much larger,
// at most this many times.
constexpr double kRegGrowth = 100.0;
constexpr int kMaxRegIncreases = 4;
// Refinement steps; each must halve the residual to continue.
constexpr int kMaxRefinements = 20;
// The residual that counts as a solution: kSolvedResidual of the right-hand
// side plus kRounding of the terms K times the answer, which bounds the
// rounding of a backward-stable solve. Far above what refinement reaches on a
// nonsingular system, far below what is left when the right-hand side has a
// part outside the range of a singular one: that answer grows like 1/delta,
// and its residual stays a fixed part of the right-hand side.
constexpr double kSolvedResidual = 1e-8;
constexpr double kRounding = 1e-13;

// The largest squared norm among the rows of M, 0 without rows.
double max_row_norm2(const Matrix& M) {
  return M.rows() == 0 ? 0.0 : M.rowwise().squaredNorm().maxCoeff<Eigen::PropagateNaN>();
}

}  // namespace

bool AdjointSystem::factor(const Matrix& S, const Matrix& A, const Matrix& G, ConstVectorRef E) {
  S_ = &S;
  A_ = &A;
  G_ = &G;
  E_ = E;
  const Eigen::Index n = S.rows();
  double s_scale = inf_norm(S);
  // Without variables the rows have no entries (and G no storage to take a
  // row of): they add nothing to the scale, nor below to the reduced matrix.
  double c_scale = n > 0 ? max_row_norm2(A) : 0.0;
  for (Eigen::Index i = 0; n > 0 && i < G.rows(); ++i)
    if (E_[i] < std::numeric_limits<double>::infinity())
      c_scale = nan_max(c_scale, G.row(i).squaredNorm());
  if (!(s_scale > 0.0)) s_scale = std::max(c_scale, 1.0);
  if (!(c_scale > 0.0)) c_scale = s_scale;
  scale_ = nan_max({s_scale, std::sqrt(c_scale),
                    inf_norm(E_.unaryExpr([](double e) { return std::isinf(e) ? 0.0 : e; }))});
  gamma_ = kReg * s_scale;
  delta_ = kReg * c_scale / s_scale;
  Matrix AtA;
  form_gram_lower(A, AtA);
  // Only the rows in the system enter the reduced matrix; a nominal point's
  // slack and violated rows cost nothing there.
  std::vector<Eigen::Index> in_system;
  for (Eigen::Index i = 0; i < G.rows(); ++i)
    if (!std::isinf(E_[i])) in_system.push_back(i);
  Matrix weighted(static_cast<Eigen::Index>(in_system.size()), n);
  reduced_.resize(n, n);
  for (int increases = 0;; ++increases) {
    row_weight_ = (E_.array() + delta_).inverse().matrix();
    for (size_t k = 0; n > 0 && k < in_system.size(); ++k)
      weighted.row(k) = std::sqrt(row_weight_[in_system[k]]) * G.row(in_system[k]);
    form_reduced_matrix(S, gamma_, AtA, delta_, weighted, reduced_);
    if (factor_reduced_matrix(reduced_, llt_)) return true;
    if (increases == kMaxRegIncreases) return false;
    gamma_ *= kRegGrowth;
    delta_ *= kRegGrowth;
  }
}

void AdjointSystem::regularised_solve(ConstVectorRef r_x, ConstVectorRef r_y, ConstVectorRef r_z) {
  // A row out of the system has weight 0, so its r_z never enters.
  dnu_ = row_weight_.cwiseProduct(r_z);
  for (Eigen::Index i = 0; i < E_.size(); ++i)
    if (row_weight_[i] == 0.0) dnu_[i] = 0.0;
  du_ = r_x;
  du_.noalias() += G_->transpose() * dnu_;
  if (A_->rows() > 0) du_.noalias() += (1.0 / delta_) * (A_->transpose() * r_y);
  llt_.solveInPlace(du_);
  dmu_.noalias() = *A_ * du_;
  dmu_ = (dmu_ - r_y) / delta_;
  dnu_.noalias() = *G_ * du_;
  dnu_ = row_weight_.cwiseProduct(dnu_ - r_z);
  for (Eigen::Index i = 0; i < E_.size(); ++i)
    if (row_weight_[i] == 0.0) dnu_[i] = 0.0;
}

double AdjointSystem::residual(ConstVectorRef r_x, ConstVectorRef r_y, ConstVectorRef r_z) {
  res_x_ = r_x;
  res_x_.noalias() -= *S_ * u_;
  res_x_.noalias() -= A_->transpose() * mu_;
  res_x_.noalias() -= G_->transpose() * nu_;
  res_y_ = r_y;
  res_y_.noalias() -= *A_ * u_;
  res_z_ = r_z;
  res_z_.noalias() -= *G_ * u_;
  for (Eigen::Index i = 0; i < E_.size(); ++i)
    res_z_[i] = row_weight_[i] == 0.0 ? 0.0 : res_z_[i] + E_[i] * nu_[i];
  return nan_max({inf_norm(res_x_), inf_norm(res_y_), inf_norm(res_z_)});
}

bool AdjointSystem::solve(ConstVectorRef r_x, ConstVectorRef r_y, ConstVectorRef r_z) {
  regularised_solve(r_x, r_y, r_z);
  u_ = du_;
  mu_ = dmu_;
  nu_ = dnu_;
  double res = residual(r_x, r_y, r_z);
  for (int k = 0; k < kMaxRefinements && res > 0.0; ++k) {
    regularised_solve(res_x_, res_y_, res_z_);
    u_ += du_;
    mu_ += dmu_;
    nu_ += dnu_;
    const double previous = res;
    res = residual(r_x, r_y, r_z);
    if (!(res <= 0.5 * previous)) {
      // No further progress: return to the better point.
      if (!(res <= previous)) {
        u_ -= du_;
        mu_ -= dmu_;
        nu_ -= dnu_;
        res = previous;
      }
      break;
    }
  }
  // The residual is judged against the size of the terms that make it up;
  // r_z on a row out of the system is not one of them.
  double rhs = nan_max(inf_norm(r_x), inf_norm(r_y));
  for (Eigen::Index i = 0; i < E_.size(); ++i)
    if (row_weight_[i] != 0.0) rhs = nan_max(rhs, std::abs(r_z[i]));
  const double answer = nan_max({inf_norm(u_), inf_norm(mu_), inf_norm(nu_)});
  return res <= kSolvedResidual * rhs + kRounding * scale_ * answer;
}

}  // namespace cordavex
