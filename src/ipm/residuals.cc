// Residuals of the elastic problem's optimality conditions, measured in the
// caller's units, their regularised (proximal) forms, and the step to the
// boundary of the positive orthant.
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {
namespace {

double relative(double value, double scale) { return scale > 1.0 ? value / scale : value; }

}  // namespace

bool Solver::converged() const {
  return (primal_res < settings.eps_abs || primal_res_rel < settings.eps_rel) &&
         (dual_res < settings.eps_abs || dual_res_rel < settings.eps_rel) &&
         (!settings.check_gap || gap < settings.eps_gap_abs || gap_rel < settings.eps_gap_rel);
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
  res_t = v - t;
  Gx_v.noalias() = G * x;
  Gx_v -= v;
  res_s = h - Gx_v - s;

  const Vector& ud = unscale_dual;
  double dual_scale =
      std::max({weighted_inf_norm(Qx, ud), weighted_inf_norm(q, ud), weighted_inf_norm(Gtz, ud),
                weighted_inf_norm(w + z, unscale_z), weighted_inf_norm(rho, unscale_z)});
  const Vector& ui = unscale_ineq;
  double primal_scale =
      std::max({weighted_inf_norm(Gx_v, ui), weighted_inf_norm(h, ui), weighted_inf_norm(s, ui),
                weighted_inf_norm(v, ui), weighted_inf_norm(t, ui)});
  const double c = cost_scale;
  const double xQx = x.dot(Qx), qx = q.dot(x), rv = rho.dot(v), hz = h.dot(z);
  objective = (0.5 * xQx + qx + rv) / c;
  double dual_objective = (-0.5 * xQx - hz) / c;
  double gap_scale = std::max({std::abs(xQx), std::abs(qx), std::abs(rv), std::abs(hz)}) / c;
  double eq_norm = 0.0;
  if (m > 0) {
    dual_scale = std::max(dual_scale, weighted_inf_norm(Aty, ud));
    primal_scale = std::max(
        {primal_scale, weighted_inf_norm(Ax, unscale_eq), weighted_inf_norm(b, unscale_eq)});
    const double by = b.dot(y);
    dual_objective -= by / c;
    gap_scale = std::max(gap_scale, std::abs(by) / c);
    eq_norm = weighted_inf_norm(res_eq, unscale_eq);
  }
  gap = std::abs(objective - dual_objective);
  gap_rel = relative(gap, gap_scale);
  primal_res = nan_max({eq_norm, weighted_inf_norm(res_t, ui), weighted_inf_norm(res_s, ui)});
  primal_res_rel = relative(primal_res, primal_scale);
  dual_res = nan_max({weighted_inf_norm(res_v, unscale_z), weighted_inf_norm(res_x, ud)});
  dual_res_rel = relative(dual_res, dual_scale);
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

void Solver::calculate_step(double& alpha_p, double& alpha_d) const {
  alpha_p = 1.0;
  alpha_d = 1.0;
  for (Eigen::Index i = 0; i < p; ++i) {
    if (dt[i] < 0.0) alpha_p = std::min(-t[i] / dt[i], alpha_p);
    if (ds[i] < 0.0) alpha_p = std::min(-s[i] / ds[i], alpha_p);
    if (dw[i] < 0.0) alpha_d = std::min(-w[i] / dw[i], alpha_d);
    if (dz[i] < 0.0) alpha_d = std::min(-z[i] / dz[i], alpha_d);
  }
}

void Solver::take_step(double alpha_p, double alpha_d) {
  x += alpha_p * dx;
  v += alpha_p * dv;
  t += alpha_p * dt;
  s += alpha_p * ds;
  if (m > 0) y += alpha_d * dy;
  w += alpha_d * dw;
  z += alpha_d * dz;
}

}  // namespace ipm
}  // namespace cordavex
