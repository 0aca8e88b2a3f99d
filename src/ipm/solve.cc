// The interior-point iteration: Mehrotra-type predictor-corrector steps on the
// elastic problem, regularised around proximal centres that move only when the
// residual they influence has fallen enough (a proximal method of multipliers).
#include <algorithm>
#include <cmath>

#include "ipm/solver.h"

namespace cordavex {
namespace ipm {
const Solution& Solver::solve(const StartPoint* start) {
  const bool warm = start != nullptr;
  if (warm) warm_start_from(start->x, start->y, start->z);

  // The equality rows are provably inconsistent.
  if (cert_bound > settings.eps_abs) {
    if (!warm) {
      x.setZero();
      v.setZero();
      y.setZero();
      for (Vector* vec : {&t, &s, &w, &z}) vec->setOnes();
    }
    update_residuals();
    return finish(Status::PrimalInfeasible, 0);
  }

  primal_stall = dual_stall = 0;
  reg_floor = kRegFloorInit;
  if (!warm) {
    reg_primal = kRegPrimalInit;
    reg_dual = kRegDualInit;
    if (!init_cold()) return finish(Status::NumericalError, 0);
  }
  const double two_p = 2.0 * static_cast<double>(p);
  mu = (t.dot(w) + s.dot(z)) / two_p;
  x_prox = x;
  v_prox = v;
  w_prox = w;
  z_prox = z;
  if (m > 0) y_prox = y;
  update_residuals();
  prev_primal_res = primal_res;
  prev_dual_res = dual_res;
  if (settings.max_iter <= 0) return finish(Status::MaxIterations, 0);

  for (int32_t k = 0;;) {
    if (converged()) return finish(Status::Solved, k);
    ++k;
    update_newton_rhs();

    // Keep every multiplier away from zero so the scalings stay finite.
    bool floored = false;
    for (Eigen::Index i = 0; i < p; ++i) {
      if (w[i] < kMultiplierFloor) w[i] += kMultiplierFloor, floored = true;
      if (z[i] < kMultiplierFloor) z[i] += kMultiplierFloor, floored = true;
    }
    if (floored) mu = (t.dot(w) + s.dot(z)) / two_p;

    // After repeated stalls near a centre, let the regularisations go lower.
    if (((primal_stall > kStallLimit && reg_floor == reg_primal) ||
         (dual_stall > kStallLimit && reg_floor == reg_dual)) &&
        reg_floor != kRegFloorMin && primal_prox_dist < kProxStallTol &&
        dual_prox_dist < kProxStallTol) {
      primal_stall = dual_stall = 0;
      reg_floor = kRegFloorMin;
    }

    update_scalings();
    bool retried = false;
    if (!factor_with_retries(retried)) return finish(Status::NumericalError, k);
    // The proximal terms of the right-hand side depend on the regularisations.
    if (retried) update_newton_rhs();

    // Predictor: the affine-scaling direction.
    double alpha_p, alpha_d;
    rhs_tw = -t.cwiseProduct(w);
    rhs_sz = -s.cwiseProduct(z);
    kkt_solve(rhs_x, rhs_eq, rhs_v, rhs_t, rhs_s, rhs_tw, rhs_sz);
    calculate_step(alpha_p, alpha_d);
    alpha_p *= kStepFraction;
    alpha_d *= kStepFraction;
    const double mu_aff = ((t + alpha_p * dt).cwiseProduct(w + alpha_d * dw) +
                           (s + alpha_p * ds).cwiseProduct(z + alpha_d * dz))
                              .sum();
    const double ratio = mu_aff / (two_p * mu);
    const double centering = ratio >= 1.0 ? 1.0 : ratio <= 0.0 ? 0.0 : ratio * ratio * ratio;

    // Corrector: centring towards centering * mu plus the second-order term.
    rhs_tw = (centering * mu - t.cwiseProduct(w).array() - dt.cwiseProduct(dw).array()).matrix();
    rhs_sz = (centering * mu - s.cwiseProduct(z).array() - ds.cwiseProduct(dz).array()).matrix();
    kkt_solve(rhs_x, rhs_eq, rhs_v, rhs_t, rhs_s, rhs_tw, rhs_sz);
    calculate_step(alpha_p, alpha_d);
    alpha_p *= kStepFraction;
    alpha_d *= kStepFraction;

    take_step(alpha_p, alpha_d);

    const double mu_old = mu;
    mu = (t.dot(w) + s.dot(z)) / two_p;
    double mu_rate = (mu_old - mu) / mu_old;
    if (!(mu_rate > 0.0)) mu_rate = 0.0;
    update_residuals();

    // The primal centre moves when the dual residual (which the primal
    // proximal term enters) fell enough; the dual centre likewise with the
    // primal residual.
    if (dual_res < kCentreResidualDecrease * prev_dual_res || dual_res < settings.eps_abs ||
        (reg_primal == kRegFloorMin && primal_prox_dist < kProxStallTol)) {
      x_prox = x;
      v_prox = v;
      reg_primal = std::max(reg_floor, (1.0 - mu_rate) * reg_primal);
    } else {
      ++primal_stall;
      if (k <= kEarlyIterations || primal_prox_dist < kProxStallTol)
        reg_primal = std::max(reg_floor, (1.0 - kStalledRegRate * mu_rate) * reg_primal);
    }
    if (primal_res < kCentreResidualDecrease * prev_primal_res || primal_res < settings.eps_abs ||
        (reg_dual == kRegFloorMin && dual_prox_dist < kProxStallTol)) {
      if (m > 0) y_prox = y;
      w_prox = w;
      z_prox = z;
      reg_dual = std::max(reg_floor, (1.0 - mu_rate) * reg_dual);
    } else {
      ++dual_stall;
      if (k <= kEarlyIterations || dual_prox_dist < kProxStallTol)
        reg_dual = std::max(reg_floor, (1.0 - kStalledRegRate * mu_rate) * reg_dual);
    }
    if (k >= settings.max_iter) return finish(Status::MaxIterations, k);
  }
}

}  // namespace ipm
}  // namespace cordavex
