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
  g_rows.multiply(x, Gx);
  ineq_res = Gx - h;
  q_products.multiply(Q, x, Qx);
  g_rows.multiply_transpose(z, Gtz);
  grad = q + Qx + Gtz;
  if (m > 0) {
    a_products.multiply_transpose(A, y, Aty);
    grad += Aty;
  }
  r_dual = weighted_inf_norm(grad, unscale_dual);

  // A row whose multiplier has reached rho may stay violated: only the part of
  // G x - h beyond the elastic slack counts as primal infeasibility. A hard row
  // (rho = inf) gets slack max(-inf, 0) = 0.
  r_in = 0.0;
  for (Eigen::Index k = 0; k < p; ++k) {
    slack[k] = std::max(ineq_res[k] + mu_in * (z[k] - rho[k]), 0.0);
    const double v = (ineq_res[k] - slack[k]) * unscale_ineq[k];
    r_in = std::isnan(v) ? v : std::max(r_in, v);
  }
  if (m > 0) {
    a_products.multiply(A, x, Ax);
    r_eq = weighted_inf_norm(Ax - b, unscale_eq);
  } else {
    r_eq = 0.0;
  }
  r_prim = std::isnan(r_in) || std::isnan(r_eq) ? NAN : std::max(r_in, r_eq);

  // rho'slack over the priced rows; a hard row adds nothing.
  const double c = cost_scale;
  const double xQx = x.dot(Qx), qx = q.dot(x), hz = h.dot(z);
  const double rs = elastic_cost(rho, slack);
  objective = (0.5 * xQx + qx + rs) / c;
  double dual_objective = (-0.5 * xQx - hz) / c;
  const double by = m > 0 ? b.dot(y) : 0.0;
  if (m > 0) dual_objective -= by / c;
  gap = std::abs(objective - dual_objective);

  // The sizes of the terms each measure is made of, in the caller's units.
  prim_size = nan_max(weighted_inf_norm(Gx, unscale_ineq), weighted_inf_norm(h, unscale_ineq));
  dual_size = nan_max({weighted_inf_norm(Qx, unscale_dual), weighted_inf_norm(q, unscale_dual),
                       weighted_inf_norm(Gtz, unscale_dual), weighted_inf_norm(z, g_term_weight)});
  if (m > 0) {
    prim_size =
        nan_max({prim_size, weighted_inf_norm(Ax, unscale_eq), weighted_inf_norm(b, unscale_eq)});
    dual_size = nan_max(
        {dual_size, weighted_inf_norm(Aty, unscale_dual), weighted_inf_norm(y, a_term_weight)});
  }
  gap_size = nan_max({std::abs(xQx), std::abs(qx), std::abs(hz), std::abs(by), std::abs(rs)}) / c;
}

}  // namespace pdal
}  // namespace cordavex
