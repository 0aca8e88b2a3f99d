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
// Measures how far the iterate is from optimality and turns that into right-hand sides for the
// Newton system. update_residuals() stores scaled residuals together with measures and term sizes
// in the caller's units; the tests below only judge those stored values, so they describe the
// point of its last call. update_newton_rhs() then adds the proximal terms, so it must follow
// update_residuals() and be repeated when a centre or regularisation changes.
Measures Solver::measures() const {
  return {state_.primal_res, state_.dual_res, state_.gap, primal_scale, dual_scale, gap_scale};
}

bool Solver::converged() const { return MeetsTolerance(settings.tolerance(), measures()); }

bool Solver::at_rounding_floor() const { return AtRoundingFloor(settings.tolerance(), measures()); }

double Solver::distance_to_tolerance() const {
  return DistanceToTolerance(settings.tolerance(), measures());
}

void Solver::update_residuals() {
  // Saved before being overwritten, since update_centre() compares new with old; a second call at
  // the same point makes both equal.
  state_.prev_primal_res = state_.primal_res;
  state_.prev_dual_res = state_.dual_res;
  q_products.multiply(scaled_.Q(), state_.x, Qx);
  newton.rows().multiply_transpose(state_.z, Gtz);
  // The negated gradient, so it serves directly as a right-hand side: with Qx = 2, q = -3 and G'z
  // = 0 it is 1, which pushes x up.
  state_.res_x = -(Qx + scaled_.q() + Gtz);
  if (m > 0) {
    const SparseProducts& a_products = newton.equality_products();
    a_products.multiply_transpose(scaled_.A(), state_.y, Aty);
    state_.res_x -= Aty;
    a_products.multiply(scaled_.A(), state_.x, Ax);
    state_.res_eq = scaled_.b() - Ax;
  }
  // With rho_i = +inf this gives -inf, which would make dual_res infinite, hence the reset below.
  state_.res_v = state_.w + state_.z - scaled_.rho();
  // A hard row has no elastic residual (and its v - t is 0).
  for (const Eigen::Index i : hard_rows) state_.res_v[i] = 0.0;
  state_.res_t = state_.v - state_.t;
  newton.rows().multiply(state_.x, Gx_v);
  // From here Gx_v holds G x - v; the primal scale below adds v back.
  Gx_v -= state_.v;
  state_.res_s = scaled_.h() - Gx_v - state_.s;

  const double c = scaled_.c();
  // v is 0 on a hard row, so a plain dot product would form inf * 0 = NaN there.
  const double xQx = state_.x.dot(Qx), qx = scaled_.q().dot(state_.x),
               rv = hard_rows.empty() ? scaled_.rho().dot(state_.v)
                                      : elastic_cost(scaled_.rho(), state_.v),
               hz = scaled_.h().dot(state_.z);
  state_.objective = (0.5 * xQx + qx + rv) / c;
  // The dual value once stationarity has eliminated q'x. With xQx = 4, qx = -6, rv = 0, hz = 1, c
  // = 2 and no equality rows, the objective is -2, this is -1.5 and the gap 0.5.
  double dual_objective = (-0.5 * xQx - hz) / c;
  double eq_norm = 0.0, by = 0.0;
  primal_scale = 0.0;
  if (m > 0) {
    by = scaled_.b().dot(state_.y);
    dual_objective -= by / c;
    eq_norm = weighted_inf_norm(state_.res_eq, scaled_.unscale_eq());
    primal_scale = nan_max({weighted_inf_norm(Ax, scaled_.unscale_eq()),
                            weighted_inf_norm(scaled_.b(), scaled_.unscale_eq())});
  }
  state_.gap = std::abs(state_.objective - dual_objective);
  state_.primal_res = nan_max({eq_norm, weighted_inf_norm(state_.res_t, scaled_.unscale_ineq()),
                               weighted_inf_norm(state_.res_s, scaled_.unscale_ineq())});
  state_.dual_res = nan_max({weighted_inf_norm(state_.res_v, scaled_.unscale_z()),
                             weighted_inf_norm(state_.res_x, scaled_.unscale_dual())});

  // The sizes of the terms each measure is made of, in the caller's units
  // (Gx_v + v is G x; v and s are in the units of h). Their rounding
  // bounds how small the measure can be computed.
  primal_scale = nan_max({primal_scale, weighted_inf_norm(Gx_v + state_.v, scaled_.unscale_ineq()),
                          weighted_inf_norm(scaled_.h(), scaled_.unscale_ineq()),
                          weighted_inf_norm(state_.v, scaled_.unscale_ineq()),
                          weighted_inf_norm(state_.s, scaled_.unscale_ineq())});
  // z is also weighed by g_term_weight because large terms can cancel inside G'z and leave its
  // norm small.
  dual_scale = nan_max({weighted_inf_norm(Qx, scaled_.unscale_dual()),
                        weighted_inf_norm(scaled_.q(), scaled_.unscale_dual()),
                        weighted_inf_norm(Gtz, scaled_.unscale_dual()),
                        weighted_inf_norm(state_.z, g_term_weight),
                        weighted_inf_norm(state_.z, scaled_.unscale_z()),
                        weighted_inf_norm(state_.w, scaled_.unscale_z())});
  if (m > 0)
    dual_scale = nan_max({dual_scale, weighted_inf_norm(Aty, scaled_.unscale_dual()),
                          weighted_inf_norm(state_.y, a_term_weight)});
  // Terms are taken singly, before they cancel; by stays 0 without equality rows.
  gap_scale = nan_max({std::abs(xQx), std::abs(qx), std::abs(rv), std::abs(hz), std::abs(by)}) / c;
}

// The primal and dual differences run in opposite directions, matching the signs of rho_p and
// delta in the system. With res_t = 0.5, delta = 0.1, w_prox = 3 and w = 1, rhs_t is 0.3. At the
// centres the right-hand sides equal the residuals.
void Solver::update_newton_rhs() {
  const double rho_p = state_.reg_primal, delta = state_.reg_dual;
  state_.rhs_x = state_.res_x - rho_p * (state_.x - state_.x_prox);
  state_.rhs_v = state_.res_v - rho_p * (state_.v - state_.v_prox);
  state_.rhs_t = state_.res_t - delta * (state_.w_prox - state_.w);
  state_.rhs_s = state_.res_s - delta * (state_.z_prox - state_.z);
  // In solve() this is taken before the step, so move_centres() judges the distance of the point
  // the step started from.
  state_.dual_prox_dist =
      delta * std::max(inf_norm(state_.z_prox - state_.z), inf_norm(state_.w_prox - state_.w));
  if (m > 0) {
    state_.rhs_eq = state_.res_eq - delta * (state_.y_prox - state_.y);
    state_.dual_prox_dist =
        std::max(state_.dual_prox_dist, delta * inf_norm(state_.y_prox - state_.y));
  }
  state_.primal_prox_dist =
      rho_p * std::max(inf_norm(state_.v - state_.v_prox), inf_norm(state_.x - state_.x_prox));
}

}  // namespace ipm
}  // namespace cordavex
