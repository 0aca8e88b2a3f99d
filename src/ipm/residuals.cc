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
  q_products.multiply(scaled_.Q(), x, Qx);
  newton.rows().multiply_transpose(z, Gtz);
  res_x = -(Qx + scaled_.q() + Gtz);
  if (m > 0) {
    const SparseProducts& a_products = newton.equality_products();
    a_products.multiply_transpose(scaled_.A(), y, Aty);
    res_x -= Aty;
    a_products.multiply(scaled_.A(), x, Ax);
    res_eq = scaled_.b() - Ax;
  }
  res_v = w + z - scaled_.rho();
  // A hard row has no elastic residual (and its v - t is 0).
  for (const Eigen::Index i : hard_rows) res_v[i] = 0.0;
  res_t = v - t;
  newton.rows().multiply(x, Gx_v);
  Gx_v -= v;
  res_s = scaled_.h() - Gx_v - s;

  const double c = scaled_.c();
  const double xQx = x.dot(Qx), qx = scaled_.q().dot(x),
               rv = hard_rows.empty() ? scaled_.rho().dot(v) : elastic_cost(scaled_.rho(), v),
               hz = scaled_.h().dot(z);
  objective = (0.5 * xQx + qx + rv) / c;
  double dual_objective = (-0.5 * xQx - hz) / c;
  double eq_norm = 0.0, by = 0.0;
  primal_scale = 0.0;
  if (m > 0) {
    by = scaled_.b().dot(y);
    dual_objective -= by / c;
    eq_norm = weighted_inf_norm(res_eq, scaled_.unscale_eq());
    primal_scale = nan_max({weighted_inf_norm(Ax, scaled_.unscale_eq()),
                            weighted_inf_norm(scaled_.b(), scaled_.unscale_eq())});
  }
  gap = std::abs(objective - dual_objective);
  primal_res = nan_max({eq_norm, weighted_inf_norm(res_t, scaled_.unscale_ineq()),
                        weighted_inf_norm(res_s, scaled_.unscale_ineq())});
  dual_res = nan_max({weighted_inf_norm(res_v, scaled_.unscale_z()),
                      weighted_inf_norm(res_x, scaled_.unscale_dual())});

  // The sizes of the terms each measure is made of, in the caller's units
  // (Gx_v + v is G x; v and s are in the units of h). Their rounding
  // bounds how small the measure can be computed.
  primal_scale = nan_max({primal_scale, weighted_inf_norm(Gx_v + v, scaled_.unscale_ineq()),
                          weighted_inf_norm(scaled_.h(), scaled_.unscale_ineq()),
                          weighted_inf_norm(v, scaled_.unscale_ineq()),
                          weighted_inf_norm(s, scaled_.unscale_ineq())});
  dual_scale = nan_max(
      {weighted_inf_norm(Qx, scaled_.unscale_dual()),
       weighted_inf_norm(scaled_.q(), scaled_.unscale_dual()),
       weighted_inf_norm(Gtz, scaled_.unscale_dual()), weighted_inf_norm(z, g_term_weight),
       weighted_inf_norm(z, scaled_.unscale_z()), weighted_inf_norm(w, scaled_.unscale_z())});
  if (m > 0)
    dual_scale = nan_max({dual_scale, weighted_inf_norm(Aty, scaled_.unscale_dual()),
                          weighted_inf_norm(y, a_term_weight)});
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
