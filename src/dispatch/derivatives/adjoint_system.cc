#include "dispatch/derivatives/adjoint_system.h"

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
// Refinement steps; each must halve the residual to continue, and none is
// taken once the residual is down to a few roundings of the terms it is made
// of (kNegligible of them).
constexpr int kMaxRefinements = 20;
constexpr double kNegligible = 1e-15;
// The residual that counts as a solution, equation by equation:
// kSolvedResidual of its right-hand side plus kRounding of the terms of K
// times the answer in it, which bounds the rounding of a backward-stable
// solve. Far above what refinement reaches on a nonsingular system, far below
// what is left when the right-hand side has a part outside the range of a
// singular one: that answer grows like 1/delta, and the residual of the
// equations it cannot meet stays a fixed part of their right-hand side.
constexpr double kSolvedResidual = 1e-8;
constexpr double kRounding = 1e-13;

// The largest squared norm among the rows of M, 0 without rows.
template <typename Derived>
double max_row_norm2(const Eigen::MatrixBase<Derived>& M) {
  return M.rows() == 0 ? 0.0 : inf_norm(M.rowwise().squaredNorm());
}

}  // namespace

bool AdjointSystem::factor(const Matrix& S, const ConstRowMajorMap& A, const ConstRowMajorMap& G,
                           ConstVectorRef E) {
  S_ = &S;
  A_ = &A;
  G_ = &G;
  E_ = E;
  const Eigen::Index n = S.rows();
  double s_scale = inf_norm(S);
  // Without variables the rows have no entries: they add nothing to the
  // scale, nor below to the reduced matrix.
  double c_scale = n > 0 ? max_row_norm2(A) : 0.0;
  for (Eigen::Index i = 0; n > 0 && i < G.rows(); ++i)
    if (E_[i] < std::numeric_limits<double>::infinity())
      c_scale = nan_max(c_scale, G.row(i).squaredNorm());
  if (!(s_scale > 0.0)) s_scale = std::max(c_scale, 1.0);
  if (!(c_scale > 0.0)) c_scale = s_scale;
  s_scale_ = s_scale;
  row_scale_ = std::sqrt(c_scale);
  a_norms_ = A.rowwise().norm();
  g_norms_ = G.rowwise().norm();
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

bool AdjointSystem::within(double relative, double rounding, ConstVectorRef r_x, ConstVectorRef r_y,
                           ConstVectorRef r_z) const {
  // Each equation's residual is judged against its right-hand side and the
  // terms of K times the answer that make it up, which bound its rounding.
  // A row's terms take the answer's x part at no less than what the
  // rounding of the x equation moves it by (x_terms / s_scale): where the
  // exact x part is 0 (as many binding rows as variables), the computed one
  // is that rounding, and so is the row's residual.
  const double u = inf_norm(u_);
  const double x_terms = s_scale_ * u + row_scale_ * (inf_norm(mu_) + inf_norm(nu_));
  if (!(inf_norm(res_x_) <= relative * inf_norm(r_x) + rounding * x_terms)) return false;
  const double u_reach = u + x_terms / s_scale_;
  for (Eigen::Index j = 0; j < res_y_.size(); ++j)
    if (!(std::abs(res_y_[j]) <= relative * std::abs(r_y[j]) + rounding * a_norms_[j] * u_reach))
      return false;
  for (Eigen::Index i = 0; i < res_z_.size(); ++i) {
    if (row_weight_[i] == 0.0) continue;  // out of the system
    const double terms = g_norms_[i] * u_reach + E_[i] * std::abs(nu_[i]);
    if (!(std::abs(res_z_[i]) <= relative * std::abs(r_z[i]) + rounding * terms)) return false;
  }
  return true;
}

bool AdjointSystem::solve(ConstVectorRef r_x, ConstVectorRef r_y, ConstVectorRef r_z) {
  regularised_solve(r_x, r_y, r_z);
  u_ = du_;
  mu_ = dmu_;
  nu_ = dnu_;
  double res = residual(r_x, r_y, r_z);
  for (int k = 0; k < kMaxRefinements; ++k) {
    if (within(kNegligible, kNegligible, r_x, r_y, r_z)) break;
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
        residual(r_x, r_y, r_z);
      }
      break;
    }
  }
  return within(kSolvedResidual, kRounding, r_x, r_y, r_z);
}

}  // namespace cordavex
