// Residuals of the elastic problem's optimality conditions, measured in the
// caller's units, and their regularised (proximal) forms, the right-hand sides
// of the Newton system.
#include <algorithm>
#include <cmath>

#include "common/elastic.h"
#include "common/norms.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {
bool Solver::converged() const {
  return primal_res < settings.eps_abs && dual_res < settings.eps_abs && gap < settings.eps_abs;
}

void Solver::update_residuals() {
  prev_primal_res = primal_res;
  prev_dual_res = dual_res;
  Qx.noalias() = Q * x;
  Gtz.noalias() = G.transpose() * z;
  res_x = -(Qx + q + Gtz);
  if (m > 0) {
    Aty.noalias() = A.transpose() * y;
    res_x -= Aty;
    Ax.noalias() = A * x;
    res_eq = b - Ax;
  }
  res_v = w + z - rho;
  // A hard row has no elastic residual (and its v - t is 0).
  for (const Eigen::Index i : hard_rows) res_v[i] = 0.0;
  res_t = v - t;
  Gx_v.noalias() = G * x;
  Gx_v -= v;
  res_s = h - Gx_v - s;

  const double c = cost_scale;
  const double xQx = x.dot(Qx), qx = q.dot(x),
               rv = hard_rows.empty() ? rho.dot(v) : elastic_cost(rho, v), hz = h.dot(z);
  objective = (0.5 * xQx + qx + rv) / c;
  double dual_objective = (-0.5 * xQx - hz) / c;
  double eq_norm = 0.0;
  if (m > 0) {
    dual_objective -= b.dot(y) / c;
    eq_norm = weighted_inf_norm(res_eq, unscale_eq);
  }
  gap = std::abs(objective - dual_objective);
  primal_res = nan_max(
      {eq_norm, weighted_inf_norm(res_t, unscale_ineq), weighted_inf_norm(res_s, unscale_ineq)});
  dual_res = nan_max({weighted_inf_norm(res_v, unscale_z), weighted_inf_norm(res_x, unscale_dual)});
}

void Solver::update_newton_rhs() {
  const double rho_p = reg_primal, delta = reg_dual;
  rhs_x = res_x - rho_p * (x - x_prox);
  rhs_v = res_v - rho_p * (v - v_prox);
  rhs_t = res_t - delta * (w_prox - w);
  rhs_s = res_s - delta * (z_prox - z);
  dual_prox_dist = delta * std::max(inf_norm(z_prox - z), inf_norm(w_prox - w));
  if (m > 0) {
    rhs_eq = res_eq - delta * (y_prox - y);
    dual_prox_dist = std::max(dual_prox_dist, delta * inf_norm(y_prox - y));
  }
  primal_prox_dist = rho_p * std::max(inf_norm(v - v_prox), inf_norm(x - x_prox));
}

}  // namespace ipm
}  // namespace cordavex
