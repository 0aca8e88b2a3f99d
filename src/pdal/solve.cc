// The outer loop of the proximal augmented-Lagrangian method: each outer
// iteration re-centres the proximal term at the current point, minimises the
// subproblem with the inner loop, then either accepts the point and tightens
// the tolerances or rejects it and decreases the penalty parameters (a
// bound-constrained-Lagrangian style update).
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "common/ruiz.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

void Solver::reset_parameters() {
  state_.penalties.sigma = kSigmaInit;
  state_.penalties.mu_eq = kMuEqInit;
  state_.penalties.mu_in = kMuInInit;
}

bool Solver::cold_init() {
  reset_parameters();
  // factor.update raises sigma when it has to.
  auto& [sigma, mu_eq, mu_in] = state_.penalties;
  for (Vector* v :
       {&state_.x, &state_.y, &state_.z, &state_.x_prev, &state_.y_prev, &state_.z_prev})
    v->setZero();
  std::fill(state_.row_state.begin(), state_.row_state.end(), RowState::Inactive);
  // With no active row: (Q + sigma I + A'A/mu_eq) x = -q + A'b/mu_eq.
  if (!factor.update(scaled_.Q(), scaled_.AtA(), scaled_.G(), g_rows.structure(), state_.row_state,
                     sigma, mu_eq, mu_in))
    return false;
  newton_rhs = -scaled_.q();
  if (m > 0) newton_rhs.noalias() += (1.0 / mu_eq) * (scaled_.A().transpose() * scaled_.b());
  state_.x = newton_rhs;
  factor.llt().solveInPlace(state_.x);
  if (m > 0) state_.y = (scaled_.A() * state_.x - scaled_.b()) / mu_eq;
  return (n == 0 || std::isfinite(state_.x.sum())) && (m == 0 || std::isfinite(state_.y.sum()));
}

// A start that is nearly optimal skips the loose penalties and inner
// tolerances of the cold schedule, which would regain its accuracy no faster
// than a cold start does (see kWarmPoorQuality).
double Solver::adapt_to_start(double eta_in, double eta_in_floor) {
  // The measures, in scaled units, from the residuals update_residuals() left:
  // grad = Q x + q + A'y + G'z, Ax = A x and ineq_res = G x - h.
  const double dual = inf_norm(grad);
  const double eq = m > 0 ? inf_norm(Ax - scaled_.b()) : 0.0;
  // Per row: the violation of a hard row; on a priced row the violation times
  // the price its multiplier leaves unpaid, rho - z; on a satisfied row the
  // slack times z. Each is 0 at an optimum.
  double in = 0.0;
  for (Eigen::Index i = 0; i < p; ++i) {
    const double r = ineq_res[i];
    double measure;
    if (r > 0.0) {
      measure = std::isinf(scaled_.rho()[i]) ? r : (scaled_.rho()[i] - state_.z[i]) * r;
    } else {
      measure = -r * state_.z[i];
    }
    in = nan_max(in, measure);
  }
  const double eps_eq = nan_max(dual, eq), eps_in = nan_max(dual, in);
  const double quality = nan_max(eps_eq, eps_in);
  // NaN fails the test and keeps the cold parameters.
  if (!(quality < kWarmPoorQuality)) return eta_in;
  state_.penalties.mu_in = std::min(kMuInInit, std::max(kWarmPenaltyFloor * kMuInInit, eps_in));
  state_.penalties.mu_eq = kMuEqInit * std::max(kWarmPenaltyFloor, eps_eq * eps_eq);
  // The slacks of the residual record depend on mu_in.
  update_residuals();
  return std::max(eta_in_floor, kWarmInnerShare * quality);
}

bool Solver::reequilibration_needed() {
  ruiz_pass(scaled_.Q(), scaled_.A(), scaled_.G(), next_col_scale, next_eq_scale, next_ineq_scale);
  double worst = 1.0;
  for (const Vector* v : {&next_col_scale, &next_eq_scale, &next_ineq_scale})
    for (Eigen::Index i = 0; i < v->size(); ++i) {
      const double s2 = (*v)[i] * (*v)[i];
      worst = std::max({worst, s2, 1.0 / s2});
    }
  return worst > kReequilibrateThreshold;
}

void Solver::reequilibrate_if_needed() {
  // Only before the first factorisation since setup (or the last
  // re-equilibration). The first test after setup depends on the
  // equilibrated matrices alone: prepared data hold its outcome.
  if (!scaling_active || !factor.stale()) return;
  const bool needed =
      prepared_verdict_pending ? prepared_reequilibrate_verdict != 0.0 : reequilibration_needed();
  prepared_verdict_pending = false;
  if (needed) reequilibrate();
}

const Solution& Solver::solve(const StartPoint* start) {
  state_.steps = outer_iter = 0;
  const bool was_warm = start != nullptr;
  if (was_warm) {
    // The start point in the scaled units; the parameters start where a cold
    // solve starts, until the outer loop has measured the start
    // (adapt_to_start).
    const double c = scaled_.c();
    if (n > 0) state_.x = start->x.cwiseQuotient(scaled_.D());
    if (m > 0) state_.y = c * start->y.cwiseQuotient(scaled_.E());
    state_.z = c * start->z.cwiseQuotient(scaled_.F());
    reset_parameters();
  }
  reequilibrate_if_needed();

  // The equality rows are provably inconsistent: report the start point.
  if (equality_inconsistency > settings.eps_abs) {
    if (!was_warm) {
      reset_parameters();
      state_.x.setZero();
      state_.y.setZero();
      state_.z.setZero();
    }
    state_.z = state_.z.cwiseMax(0.0).cwiseMin(scaled_.rho());
    update_residuals();
    return finish(Status::PrimalInfeasible);
  }

  if (!was_warm) {
    if (!cold_init()) {
      update_residuals();
      return finish(Status::NumericalError);
    }
  } else {
    state_.z = state_.z.cwiseMax(0.0).cwiseMin(scaled_.rho());
  }
  update_residuals();
  return run_outer_loop(was_warm);
}

const Solution& Solver::run_outer_loop(bool was_warm) {
  double eta_ext = std::pow(kEtaExtBase, kBclAlpha);
  double eta_in = kEtaInInit;
  const double eta_in_floor = std::min(kEtaInFloor, settings.eps_abs);
  if (converged()) return finish(Status::Solved);
  if (was_warm) eta_in = adapt_to_start(eta_in, eta_in_floor);
  if (was_warm && kWarmEtaRatio * eta_ext > kWarmEtaShare * r_prim)
    eta_ext = kWarmEtaShare * r_prim;

  // Per-row primal residuals of the previous outer iteration, for the stall
  // test of violated rows.
  row_res_prev = (ineq_res - slack).cwiseProduct(scaled_.unscale_ineq());
  double gap_prev = gap;
  if (settings.max_iter < 1) return finish(Status::MaxIterations);
  // The floor rule (see kFloorIterations): the last outer iteration that
  // brought the measures well closer to their tolerances.
  double best_distance = distance_to_tolerance();
  int32_t last_progress = 0;
  const Tolerance tol = settings.tolerance();

  for (int32_t k = 1; k <= settings.max_iter; ++k) {
    outer_iter = k;
    const double r_prim0 = r_prim;
    state_.x_prev = state_.x;
    if (m > 0) state_.y_prev = state_.y;
    state_.z_prev = state_.z;
    // Every path to this point ends with update_residuals at the current x, y
    // and z: its products (G x among them) are current.
    state_.z_est = (Gx - scaled_.h()) / state_.penalties.mu_in + state_.z_prev;

    if (!inner_loop(eta_in, kMaxInnerIter, true)) return finish(Status::NumericalError);
    update_residuals();
    if (converged()) return finish(Status::Solved);
    const Status certified = certificate_found();
    if (certified != Status::Unsolved) return finish(certified);
    const double distance = distance_to_tolerance();
    if (distance < kStallRatio * best_distance) {
      best_distance = distance;
      last_progress = k;
    } else if (k - last_progress >= kFloorIterations && at_rounding_floor()) {
      return finish(Status::Solved);
    }
    row_res = (ineq_res - slack).cwiseProduct(scaled_.unscale_ineq());

    update_penalties(r_prim0, gap_prev, eta_in_floor, tol, eta_ext, eta_in);
    gap_prev = gap;
    row_res.swap(row_res_prev);
  }
  return finish(Status::MaxIterations);
}

void Solver::update_penalties(double r_prim0, double gap_prev, double eta_in_floor,
                              const Tolerance& tol, double& eta_ext, double& eta_in) {
  const double mu_in_old = state_.penalties.mu_in;
  bool decrease = false;
  double candidate = kMuDecrease * state_.penalties.mu_in;
  if (r_prim <= eta_ext || state_.steps > kMaxTotalInner) {
    // Accepted: tighten the tolerances.
    eta_ext *= std::pow(state_.penalties.mu_in, kBclBeta);
    eta_in = std::max(eta_in_floor, eta_in * state_.penalties.mu_in);
    // Both residuals converged but the gap is not forecast to reach its
    // tolerance within kGapStallHorizon more iterations at its current rate.
    const double gap_allowed = tol.allowance(gap_size);
    if (residuals_converged() && !(gap_allowed > gap)) {
      if (gap >= gap_prev || gap_prev <= 0.0) {
        decrease = true;
      } else {
        const double shrink_over_horizon = std::pow(gap / gap_prev, kGapStallHorizon);
        decrease = gap * shrink_over_horizon >= gap_allowed;
      }
      if (decrease) {
        const double releasing = mu_in_releasing_satisfied_rows();
        if (releasing > 0.0) candidate = std::min(kMuDecrease * releasing, candidate);
      }
    }
  } else {
    // Rejected: keep z, fall back to the centre's y when the equality rows
    // are what failed, and cut mu_in further when violated rows stalled.
    decrease = true;
    if (m > 0 && r_eq > eta_ext) state_.y = state_.y_prev;
    if (r_in > eta_ext && r_prim > kStallRatio * r_prim0 && p > 0) {
      const double pricing = mu_in_pricing_stalled_rows(tol);
      if (pricing > 0.0) candidate = std::min(pricing, candidate);
    }
  }

  if (decrease) {
    state_.penalties.mu_in = std::max(kMuInMin, candidate);
    state_.penalties.mu_eq = std::max(kMuEqMin, state_.penalties.mu_eq * candidate / mu_in_old);
    eta_ext = std::pow(kEtaExtBase, kBclAlpha) * std::pow(state_.penalties.mu_in, kBclAlpha);
    eta_in = std::max(eta_in_floor, state_.penalties.mu_in);
    update_residuals();
  }
}

double Solver::mu_in_releasing_satisfied_rows() const {
  double largest = 0.0;
  for (Eigen::Index i = 0; i < p; ++i)
    if (ineq_res[i] < 0.0 && state_.z[i] > 0.0)
      largest = std::max(largest, -ineq_res[i] / state_.z[i]);
  return largest;
}

double Solver::mu_in_pricing_stalled_rows(const Tolerance& tol) const {
  double largest = 0.0;
  for (Eigen::Index i = 0; i < p; ++i) {
    const double room = scaled_.rho()[i] - state_.z[i];
    if (row_res[i] > tol.allowance(prim_size) && row_res[i] > kStallRatio * row_res_prev[i] &&
        room > 0.0 && ineq_res[i] > 0.0)
      largest = std::max(largest, ineq_res[i] / room);
  }
  return largest;
}

}  // namespace pdal
}  // namespace cordavex
