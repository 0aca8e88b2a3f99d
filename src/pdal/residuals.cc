// Residuals, objective and duality gap of the elastic problem at the current
// iterate, measured in the caller's units through the unscale weights.
#include <algorithm>
#include <cmath>

#include "common/elastic.h"
#include "common/norms.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {
namespace {

// Divides by the scale only when it exceeds 1, so small data is judged in
// absolute terms.
double relative(double value, double scale) { return scale > 1.0 ? value / scale : value; }

}  // namespace

bool Solver::converged() const {
  const bool primal = settings.eps_abs > r_prim || settings.eps_rel > r_prim_rel;
  const bool dual = settings.eps_abs > r_dual || settings.eps_rel > r_dual_rel;
  const bool gap_ok =
      !settings.check_gap || settings.eps_gap_abs > gap || settings.eps_gap_rel > gap_rel;
  return primal && dual && gap_ok;
}

void Solver::update_residuals() {
  Gx.noalias() = G * x;
  ineq_res = Gx - h;
  Qx.noalias() = Q * x;
  Gtz.noalias() = G.transpose() * z;
  grad = q + Qx + Gtz;
  if (m > 0) {
    Aty.noalias() = A.transpose() * y;
    grad += Aty;
  }
  r_dual = weighted_inf_norm(grad, unscale_dual);
  double dual_scale =
      std::max({weighted_inf_norm(Qx, unscale_dual), weighted_inf_norm(q, unscale_dual),
                weighted_inf_norm(Gtz, unscale_dual), weighted_inf_norm(rho, unscale_z)});
  if (m > 0) dual_scale = std::max(dual_scale, weighted_inf_norm(Aty, unscale_dual));
  r_dual_rel = relative(r_dual, dual_scale);

  // A row whose multiplier has reached rho may stay violated: only the part of
  // G x - h beyond the elastic slack counts as primal infeasibility. A hard row
  // (rho = inf) gets slack max(-inf, 0) = 0.
  r_in = 0.0;
  for (Eigen::Index k = 0; k < p; ++k) {
    slack[k] = std::max(ineq_res[k] + mu_in * (z[k] - rho[k]), 0.0);
    slack_excess[k] = std::max(slack[k] - ineq_res[k], 0.0);
    const double v = (ineq_res[k] - slack[k]) * unscale_ineq[k];
    r_in = std::isnan(v) ? v : std::max(r_in, v);
  }
  double primal_scale = std::max(
      {weighted_inf_norm(Gx - slack, unscale_ineq), weighted_inf_norm(h, unscale_ineq),
       weighted_inf_norm(slack_excess, unscale_ineq), weighted_inf_norm(slack, unscale_ineq)});
  if (m > 0) {
    Ax.noalias() = A * x;
    r_eq = weighted_inf_norm(Ax - b, unscale_eq);
    primal_scale = std::max(
        {primal_scale, weighted_inf_norm(Ax, unscale_eq), weighted_inf_norm(b, unscale_eq)});
  } else {
    r_eq = 0.0;
  }
  r_prim = std::isnan(r_in) || std::isnan(r_eq) ? NAN : std::max(r_in, r_eq);
  r_prim_rel = relative(r_prim, primal_scale);

  // rho'slack over the priced rows; a hard row adds nothing.
  const double c = cost_scale;
  const double xQx = x.dot(Qx), qx = q.dot(x), hz = h.dot(z);
  const double rs = elastic_cost(rho, slack);
  objective = (0.5 * xQx + qx + rs) / c;
  double dual_objective = (-0.5 * xQx - hz) / c;
  double gap_scale = std::max({std::abs(xQx), std::abs(qx), std::abs(rs), std::abs(hz)}) / c;
  if (m > 0) {
    const double by = b.dot(y);
    dual_objective -= by / c;
    gap_scale = std::max(gap_scale, std::abs(by) / c);
  }
  gap = std::abs(objective - dual_objective);
  gap_rel = relative(gap, gap_scale);
}

}  // namespace pdal
}  // namespace cordavex
