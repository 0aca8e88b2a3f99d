// The regularised Newton system of the interior-point iteration,
//   (Q + rho_p I) dx + A'dy + G'dz = rhs_x
//   A dx - delta dy                 = rhs_eq
//   rho_p dv - dw - dz              = rhs_v
//   dv - dt + delta dw              = -rhs_t
//   G dx - dv + ds - delta dz       = rhs_s
//   w dt + t dw                     = rhs_tw
//   z ds + s dz                     = rhs_sz,
// solved by eliminating the slack and multiplier directions row by row, which
// leaves kkt_mat = Q + rho_p I + (1/delta) A'A + G' diag(row_weight) G.
#include <algorithm>

#include "common/reduced_matrix.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

void Solver::update_scalings() {
  const double delta = reg_dual, rho_p = reg_primal;
  d_t = t.cwiseQuotient(w).array() + delta;
  d_s = s.cwiseQuotient(z).array() + delta;
  theta_t = d_t.cwiseInverse();
  theta_s = d_s.cwiseInverse();
  v_pivot = ((theta_s + theta_t).array() + rho_p).inverse().matrix();
  row_weight = ((theta_t.array() + rho_p) * theta_s.array() * v_pivot.array()).matrix();
}

bool Solver::factor() {
  g_weighted = row_weight.cwiseSqrt().asDiagonal() * G;
  form_reduced_matrix(Q, reg_primal, AtA, reg_dual, g_weighted, kkt_mat);
  return factor_reduced_matrix(kkt_mat, kkt_chol);
}

bool Solver::factor_with_retries(bool& retried) {
  retried = false;
  for (int32_t increases = 0; !factor(); ++increases) {
    if (increases == kMaxRegIncreases) return false;
    reg_primal *= kRegGrowth;
    reg_dual *= kRegGrowth;
    reg_floor = std::min(settings.eps_abs, kRegFloorGrowth * reg_floor);
    update_scalings();
    retried = true;
  }
  return true;
}

void Solver::kkt_solve(ConstVectorRef rhs_x_in, ConstVectorRef rhs_eq_in, ConstVectorRef rhs_v_in,
                       ConstVectorRef rhs_t_in, ConstVectorRef rhs_s_in, ConstVectorRef rhs_tw_in,
                       ConstVectorRef rhs_sz_in) {
  const double delta = reg_dual;
  u_t = rhs_t_in - rhs_tw_in.cwiseQuotient(w);
  u_s = rhs_s_in - rhs_sz_in.cwiseQuotient(z);
  r_v = rhs_v_in - theta_t.cwiseProduct(u_t) - theta_s.cwiseProduct(u_s);
  q_s = theta_s.cwiseProduct(u_s + v_pivot.cwiseProduct(r_v));
  b_x = rhs_x_in;
  b_x.noalias() += G.transpose() * q_s;
  if (m > 0) b_x.noalias() += (1.0 / delta) * (A.transpose() * rhs_eq_in);
  dx = b_x;
  kkt_chol.solveInPlace(dx);
  if (m > 0) {
    dy.noalias() = A * dx;
    dy = (dy - rhs_eq_in) / delta;
  }
  g_dx.noalias() = G * dx;
  dv = v_pivot.cwiseProduct(theta_s.cwiseProduct(g_dx) + r_v);
  dz = theta_s.cwiseProduct(g_dx - dv - u_s);
  dw = -theta_t.cwiseProduct(dv + u_t);
  dt = (rhs_tw_in - t.cwiseProduct(dw)).cwiseQuotient(w);
  ds = (rhs_sz_in - s.cwiseProduct(dz)).cwiseQuotient(z);
}

}  // namespace ipm
}  // namespace cordavex
