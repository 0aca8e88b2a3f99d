// The interior-point iteration: Mehrotra-type predictor-corrector steps on the
// elastic problem, regularised around proximal centres that move only when the
// residual they influence has fallen enough (a proximal method of multipliers).
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

const Solution& Solver::solve(const StartPoint* start) {
  const bool warm = start != nullptr;
  if (warm) warm_start_from(start->x, start->y, start->z);

  // The equality rows are provably inconsistent.
  if (equality_inconsistency > settings.eps_abs) {
    if (!warm) set_unit_point();
    update_residuals();
    return finish(Status::PrimalInfeasible, 0);
  }

  if (warm && state_.start_solved) return finish(Status::Solved, 0);
  if (!start_iterations(warm)) return finish(Status::NumericalError, 0);
  if (settings.max_iter <= 0) return finish(Status::MaxIterations, 0);

  for (int32_t k = 0;;) {
    if (converged()) return finish(Status::Solved, k);
    if (k > 0) {
      const Status certified = certificate_found();
      if (certified != Status::Unsolved) return finish(certified, k);
    }
    ++k;
    update_newton_rhs();
    keep_multipliers_positive();
    lower_floor_after_stalls();
    update_scalings();
    bool retried = false;
    if (!factor_with_retries(retried)) return finish(Status::NumericalError, k);
    // The proximal terms of the right-hand side depend on the regularisations.
    if (retried) update_newton_rhs();

    const bool negligible = predictor_corrector_step();
    const double mu_old = mu;
    mu = mean_product();
    double mu_rate = (mu_old - mu) / mu_old;
    if (!(mu_rate > 0.0)) mu_rate = 0.0;
    update_residuals();
    move_centres(mu_rate, k);
    if (negligible) restart_stalled_centres();
    if (k >= settings.max_iter) return finish(Status::MaxIterations, k);
    const Status stalled = stall_outcome(k);
    if (stalled != Status::Unsolved) return finish(stalled, k);
  }
}

bool Solver::start_iterations(bool warm) {
  primal_stall = dual_stall = 0;
  state_.reg_floor = kRegFloorInit;
  if (!warm) {
    state_.reg_primal = kRegPrimalInit;
    state_.reg_dual = kRegDualInit;
    if (!init_cold()) return false;
  }
  mu = mean_product();
  centre_at_point();
  update_residuals();
  state_.prev_primal_res = state_.primal_res;
  state_.prev_dual_res = state_.dual_res;
  best_distance = distance_to_tolerance();
  last_progress = 0;
  return true;
}

void Solver::keep_multipliers_positive() {
  bool floored = false;
  for (Eigen::Index i = 0; i < p; ++i) {
    if (state_.w[i] < kMultiplierFloor && !std::isinf(scaled_.rho()[i]))
      state_.w[i] += kMultiplierFloor, floored = true;
    if (state_.z[i] < kMultiplierFloor) state_.z[i] += kMultiplierFloor, floored = true;
  }
  if (floored) mu = mean_product();
}

void Solver::lower_floor_after_stalls() {
  if (((primal_stall > kStallLimit && state_.reg_floor == state_.reg_primal) ||
       (dual_stall > kStallLimit && state_.reg_floor == state_.reg_dual)) &&
      state_.reg_floor != kRegFloorMin && state_.primal_prox_dist < kProxStallTol &&
      state_.dual_prox_dist < kProxStallTol) {
    primal_stall = dual_stall = 0;
    state_.reg_floor = kRegFloorMin;
  }
}

bool Solver::predictor_corrector_step() {
  // Predictor: the affine-scaling direction.
  const Direction& d = newton.direction();
  double alpha_p, alpha_d;
  rhs_tw = -state_.t.cwiseProduct(state_.w);
  rhs_sz = -state_.s.cwiseProduct(state_.z);
  kkt_solve(
      {state_.rhs_x, state_.rhs_eq, state_.rhs_v, state_.rhs_t, state_.rhs_s, rhs_tw, rhs_sz});
  step_lengths(alpha_p, alpha_d);
  const double mu_aff = ((state_.t + alpha_p * d.t).cwiseProduct(state_.w + alpha_d * d.w) +
                         (state_.s + alpha_p * d.s).cwiseProduct(state_.z + alpha_d * d.z))
                            .sum();
  // Mehrotra's centring weight (mu_aff / mu)^3, within [0, 1]: little
  // centring where the affine step alone reduces mu well.
  const double ratio = mu_aff / (pair_count * mu);
  const double centering = ratio >= 1.0 ? 1.0 : ratio <= 0.0 ? 0.0 : ratio * ratio * ratio;

  // Corrector: centring towards centering * mu plus the second-order term.
  rhs_tw =
      (centering * mu - state_.t.cwiseProduct(state_.w).array() - d.t.cwiseProduct(d.w).array())
          .matrix();
  rhs_sz =
      (centering * mu - state_.s.cwiseProduct(state_.z).array() - d.s.cwiseProduct(d.z).array())
          .matrix();
  kkt_solve(
      {state_.rhs_x, state_.rhs_eq, state_.rhs_v, state_.rhs_t, state_.rhs_s, rhs_tw, rhs_sz});
  step_lengths(alpha_p, alpha_d);
  take_step(alpha_p, alpha_d);
  return alpha_p * inf_norm(d.x) <= kNegligibleStep * (1.0 + inf_norm(state_.x)) &&
         alpha_d * inf_norm(d.z) <= kNegligibleStep * (1.0 + inf_norm(state_.z)) &&
         (m == 0 || alpha_d * inf_norm(d.y) <= kNegligibleStep * (1.0 + inf_norm(state_.y)));
}

void Solver::move_centres(double mu_rate, int32_t k) {
  // The residuals of the proximal subproblems (the Newton right-hand sides'
  // measure): when one is a small part of the true residual, the rest is
  // the proximal term's own, which only a move of the centre removes.
  const double primal_sub =
      nan_max({weighted_inf_norm(state_.res_x - state_.reg_primal * (state_.x - state_.x_prox),
                                 scaled_.unscale_dual()),
               weighted_inf_norm(state_.res_v - state_.reg_primal * (state_.v - state_.v_prox),
                                 scaled_.unscale_z())});
  double dual_sub =
      nan_max({weighted_inf_norm(state_.res_t - state_.reg_dual * (state_.w_prox - state_.w),
                                 scaled_.unscale_ineq()),
               weighted_inf_norm(state_.res_s - state_.reg_dual * (state_.z_prox - state_.z),
                                 scaled_.unscale_ineq())});
  if (m > 0)
    dual_sub = nan_max(
        {dual_sub, weighted_inf_norm(state_.res_eq - state_.reg_dual * (state_.y_prox - state_.y),
                                     scaled_.unscale_eq())});
  const bool primal_own = primal_sub <= kSubproblemFraction * state_.dual_res;
  const bool dual_own = dual_sub <= kSubproblemFraction * state_.primal_res;
  // The primal centre moves when the dual residual (which the primal
  // proximal term enters) fell enough; the dual centre likewise with the
  // primal residual.
  if (update_centre(state_.dual_res, state_.prev_dual_res, state_.primal_prox_dist, mu_rate, k,
                    state_.reg_primal, primal_stall, primal_own)) {
    state_.x_prox = state_.x;
    state_.v_prox = state_.v;
  }
  if (update_centre(state_.primal_res, state_.prev_primal_res, state_.dual_prox_dist, mu_rate, k,
                    state_.reg_dual, dual_stall, dual_own)) {
    if (m > 0) state_.y_prox = state_.y;
    state_.w_prox = state_.w;
    state_.z_prox = state_.z;
  }
}

Status Solver::stall_outcome(int32_t k) {
  const double distance = distance_to_tolerance();
  if (distance < kStallProgress * best_distance) {
    best_distance = distance;
    last_progress = k;
  } else if (!converged()) {
    const int32_t stalled = k - last_progress;
    if (stalled >= kFloorIterations && at_rounding_floor()) return Status::Solved;
    if (stalled >= kStallIterations) return Status::MaxIterations;
  }
  return Status::Unsolved;
}

double Solver::mean_product() const {
  return (state_.t.dot(state_.w) + state_.s.dot(state_.z)) / pair_count;
}

void Solver::centre_at_point() {
  state_.x_prox = state_.x;
  state_.v_prox = state_.v;
  state_.w_prox = state_.w;
  state_.z_prox = state_.z;
  if (m > 0) state_.y_prox = state_.y;
}

// A centre moves when its residual fell below kCentreResidualDecrease times
// the last one or below eps_abs, when the point has solved its proximal
// subproblem (after the first iterations, near the centre; see
// kSubproblemFraction), or when its regularisation is already at the lowest
// floor and the point is near the centre; its regularisation then falls
// at the rate mu fell. Otherwise the centre stays and counts a stall; its
// regularisation still falls, at kStalledRegRate of that rate, during the
// first iterations or while the point is near the centre. Neither goes below
// the floor.
bool Solver::update_centre(double residual, double prev_residual, double prox_dist, double mu_rate,
                           int32_t k, double& reg, int32_t& stalls, bool subproblem_solved) {
  if (residual < kCentreResidualDecrease * prev_residual || residual < settings.eps_abs ||
      (subproblem_solved && k > kEarlyIterations && prox_dist < kProxStallTol) ||
      (reg == kRegFloorMin && prox_dist < kProxStallTol)) {
    reg = std::max(state_.reg_floor, (1.0 - mu_rate) * reg);
    return true;
  }
  ++stalls;
  if (k <= kEarlyIterations || prox_dist < kProxStallTol)
    reg = std::max(state_.reg_floor, (1.0 - kStalledRegRate * mu_rate) * reg);
  return false;
}

}  // namespace ipm
}  // namespace cordavex
