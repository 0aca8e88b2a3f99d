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
Measures Solver::measures() const {
  return {primal_res, dual_res, gap, primal_scale, dual_scale, gap_scale};
}

bool Solver::converged() const { return MeetsTolerance(settings.tolerance(), measures()); }

bool Solver::at_rounding_floor() const { return AtRoundingFloor(settings.tolerance(), measures()); }

double Solver::distance_to_tolerance() const {
  return DistanceToTolerance(settings.tolerance(), measures());
}

void Solver::update_residuals() {
  prev_primal_res = primal_res;
  prev_dual_res = dual_res;
  q_products.multiply(Q, x, Qx);
  newton.rows().multiply_transpose(z, Gtz);
  res_x = -(Qx + q + Gtz);
  if (m > 0) {
    const SparseProducts& a_products = newton.equality_products();
    a_products.multiply_transpose(A, y, Aty);
    res_x -= Aty;
    a_products.multiply(A, x, Ax);
    res_eq = b - Ax;
  }
  res_v = w + z - rho;
  // A hard row has no elastic residual (and its v - t is 0).
  for (const Eigen::Index i : hard_rows) res_v[i] = 0.0;
  res_t = v - t;
  newton.rows().multiply(x, Gx_v);
  Gx_v -= v;
  res_s = h - Gx_v - s;

  const double c = cost_scale;
  const double xQx = x.dot(Qx), qx = q.dot(x),
               rv = hard_rows.empty() ? rho.dot(v) : elastic_cost(rho, v), hz = h.dot(z);
  objective = (0.5 * xQx + qx + rv) / c;
  double dual_objective = (-0.5 * xQx - hz) / c;
  double eq_norm = 0.0, by = 0.0;
  primal_scale = 0.0;
  if (m > 0) {
    by = b.dot(y);
    dual_objective -= by / c;
    eq_norm = weighted_inf_norm(res_eq, unscale_eq);
    primal_scale = nan_max({weighted_inf_norm(Ax, unscale_eq), weighted_inf_norm(b, unscale_eq)});
  }
  gap = std::abs(objective - dual_objective);
  primal_res = nan_max(
      {eq_norm, weighted_inf_norm(res_t, unscale_ineq), weighted_inf_norm(res_s, unscale_ineq)});
  dual_res = nan_max({weighted_inf_norm(res_v, unscale_z), weighted_inf_norm(res_x, unscale_dual)});

  // The sizes of the terms each measure is made of, in the caller's units
  // (Gx_v + v is G x; v and s are in the units of h). Their rounding
  // bounds how small the measure can be computed.
  primal_scale = nan_max({primal_scale, weighted_inf_norm(Gx_v + v, unscale_ineq),
                          weighted_inf_norm(h, unscale_ineq), weighted_inf_norm(v, unscale_ineq),
                          weighted_inf_norm(s, unscale_ineq)});
  dual_scale = nan_max({weighted_inf_norm(Qx, unscale_dual), weighted_inf_norm(q, unscale_dual),
                        weighted_inf_norm(Gtz, unscale_dual), weighted_inf_norm(z, g_term_weight),
                        weighted_inf_norm(z, unscale_z), weighted_inf_norm(w, unscale_z)});
  if (m > 0)
    dual_scale = nan_max(
        {dual_scale, weighted_inf_norm(Aty, unscale_dual), weighted_inf_norm(y, a_term_weight)});
  gap_scale = nan_max({std::abs(xQx), std::abs(qx), std::abs(rv), std::abs(hz), std::abs(by)}) / c;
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
