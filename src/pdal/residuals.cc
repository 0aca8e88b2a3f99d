// Residuals of the optimality conditions of the elastic problem at the current
// iterate, its objective and duality gap, measured in the caller's units
// through the unscale weights.
#include <algorithm>
#include <cmath>

#include "common/elastic.h"
#include "common/norms.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

bool Solver::residuals_converged() const {
  const Tolerance tol = settings.tolerance();
  return tol.met_by(r_prim, prim_size) && tol.met_by(r_dual, dual_size);
}

Measures Solver::measures() const { return {r_prim, r_dual, gap, prim_size, dual_size, gap_size}; }

bool Solver::converged() const { return MeetsTolerance(settings.tolerance(), measures()); }

bool Solver::at_rounding_floor() const { return AtRoundingFloor(settings.tolerance(), measures()); }

double Solver::distance_to_tolerance() const {
  return DistanceToTolerance(settings.tolerance(), measures());
}

void Solver::update_residuals() {
  g_rows.multiply(state_.x, Gx);
  ineq_res = Gx - scaled_.h();
  q_products.multiply(scaled_.Q(), state_.x, Qx);
  g_rows.multiply_transpose(state_.z, Gtz);
  grad = scaled_.q() + Qx + Gtz;
  if (m > 0) {
    a_products.multiply_transpose(scaled_.A(), state_.y, Aty);
    grad += Aty;
  }
  r_dual = weighted_inf_norm(grad, scaled_.unscale_dual());

  // A row whose multiplier has reached rho may stay violated: only the part of
  // G x - h beyond the elastic slack counts as primal infeasibility. A hard row
  // (rho = inf) gets slack max(-inf, 0) = 0.
  r_in = 0.0;
  for (Eigen::Index k = 0; k < p; ++k) {
    slack[k] =
        std::max(ineq_res[k] + state_.penalties.mu_in * (state_.z[k] - scaled_.rho()[k]), 0.0);
    const double v = (ineq_res[k] - slack[k]) * scaled_.unscale_ineq()[k];
    r_in = std::isnan(v) ? v : std::max(r_in, v);
  }
  if (m > 0) {
    a_products.multiply(scaled_.A(), state_.x, Ax);
    r_eq = weighted_inf_norm(Ax - scaled_.b(), scaled_.unscale_eq());
  } else {
    r_eq = 0.0;
  }
  r_prim = std::isnan(r_in) || std::isnan(r_eq) ? NAN : std::max(r_in, r_eq);

  // rho'slack over the priced rows; a hard row adds nothing.
  const double c = scaled_.c();
  const double xQx = state_.x.dot(Qx), qx = scaled_.q().dot(state_.x),
               hz = scaled_.h().dot(state_.z);
  const double rs = elastic_cost(scaled_.rho(), slack);
  objective = (0.5 * xQx + qx + rs) / c;
  double dual_objective = (-0.5 * xQx - hz) / c;
  const double by = m > 0 ? scaled_.b().dot(state_.y) : 0.0;
  if (m > 0) dual_objective -= by / c;
  gap = std::abs(objective - dual_objective);

  // The sizes of the terms each measure is made of, in the caller's units.
  prim_size = nan_max(weighted_inf_norm(Gx, scaled_.unscale_ineq()),
                      weighted_inf_norm(scaled_.h(), scaled_.unscale_ineq()));
  dual_size = nan_max({weighted_inf_norm(Qx, scaled_.unscale_dual()),
                       weighted_inf_norm(scaled_.q(), scaled_.unscale_dual()),
                       weighted_inf_norm(Gtz, scaled_.unscale_dual()),
                       weighted_inf_norm(state_.z, g_term_weight)});
  if (m > 0) {
    prim_size = nan_max({prim_size, weighted_inf_norm(Ax, scaled_.unscale_eq()),
                         weighted_inf_norm(scaled_.b(), scaled_.unscale_eq())});
    dual_size = nan_max({dual_size, weighted_inf_norm(Aty, scaled_.unscale_dual()),
                         weighted_inf_norm(state_.y, a_term_weight)});
  }
  gap_size = nan_max({std::abs(xQx), std::abs(qx), std::abs(hz), std::abs(by), std::abs(rs)}) / c;
}

}  // namespace pdal
}  // namespace cordavex
