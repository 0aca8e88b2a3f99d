// The outer loop of the proximal augmented-Lagrangian method: each outer
// iteration re-centres the proximal term at the current point, minimises the
// subproblem with the inner loop, then either accepts the point and tightens
// the tolerances or rejects it and decreases the penalty parameters (a
// bound-constrained-Lagrangian style update).
#include <algorithm>
#include <cmath>

#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

bool Solver::cold_init() {
  sigma = settings.sigma_init;
  mu_eq = settings.mu_eq_init;
  mu_in = settings.mu_in_init;
  for (Vector* v : {&x, &y, &z, &x_prev, &y_prev, &z_prev}) v->setZero();
  std::fill(row_state.begin(), row_state.end(), RowState::Inactive);
  // With no active row: (Q + sigma I + A'A/mu_eq) x = -q + A'b/mu_eq.
  if (!ensure_factor()) return false;
  newton_rhs = -q;
  if (m > 0) newton_rhs.noalias() += (1.0 / mu_eq) * (A.transpose() * b);
  x = llt.solve(newton_rhs);
  if (m > 0) y = (A * x - b) / mu_eq;
  return (n == 0 || std::isfinite(x.sum())) && (m == 0 || std::isfinite(y.sum()));
}

const Solution& Solver::solve(const StartPoint* start) {
  inner_total = outer_iter = reg_increases = 0;
  const bool was_warm = start != nullptr;
  if (was_warm) {
    // The start point in the scaled units; the parameters start where a cold
    // solve starts.
    const double c = cost_scale;
    if (n > 0) x = start->x.cwiseQuotient(col_scale);
    if (m > 0) y = c * start->y.cwiseQuotient(eq_scale);
    z = c * start->z.cwiseQuotient(ineq_scale);
    sigma = settings.sigma_init;
    mu_eq = settings.mu_eq_init;
    mu_in = settings.mu_in_init;
  }

  // One more Ruiz pass would still change some factor by more than a factor
  // of two: start again from the caller's data.
  if (scaling_active && factor_dirty && settings.reequilibrate_threshold > 0.0) {
    scaling_pass(next_col_scale, next_eq_scale, next_ineq_scale);
    double worst = 1.0;
    for (const Vector* v : {&next_col_scale, &next_eq_scale, &next_ineq_scale})
      for (Eigen::Index i = 0; i < v->size(); ++i) {
        const double s2 = (*v)[i] * (*v)[i];
        worst = std::max({worst, s2, 1.0 / s2});
      }
    if (worst > settings.reequilibrate_threshold) reequilibrate();
  }

  // The equality rows are provably inconsistent.
  if (settings.eps_rel <= 0.0 && cert_bound > settings.eps_abs) {
    if (!was_warm) {
      sigma = settings.sigma_init;
      mu_eq = settings.mu_eq_init;
      mu_in = settings.mu_in_init;
      x.setZero();
      y.setZero();
      z.setZero();
    }
    z = z.cwiseMax(0.0).cwiseMin(rho);
    update_residuals();
    return finish(Status::PrimalInfeasible);
  }

  if (!was_warm) {
    if (!cold_init()) {
      update_residuals();
      return finish(Status::NumericalError);
    }
  } else {
    z = z.cwiseMax(0.0).cwiseMin(rho);
  }
  eta_ext = std::pow(0.1, settings.bcl_alpha);
  eta_in = 1.0;
  update_residuals();
  if (converged()) return finish(Status::Solved);
  if (was_warm && settings.warm_eta_cap && 0.1 * eta_ext > 0.5 * r_prim) eta_ext = 0.5 * r_prim;

  const bool track = settings.adaptive_mu && settings.track_rows;
  if (track) row_res_prev = (ineq_res - slack).cwiseProduct(unscale_ineq);
  double gap_prev = gap;
  if (settings.max_iter < 1) return finish(Status::MaxIterations);
  const double eta_in_floor = std::min(1e-9, settings.eps_abs);

  for (int32_t k = 1; k <= settings.max_iter; ++k) {
    outer_iter = k;
    const double r_prim0 = r_prim;
    x_prev = x;
    if (m > 0) y_prev = y;
    z_prev = z;
    Gx.noalias() = G * x;
    z_est = (Gx - h) / mu_in + z_prev;

    if (!inner_loop(eta_in)) return finish(Status::NumericalError);
    update_residuals();
    if (converged()) return finish(Status::Solved);
    if (track) row_res = (ineq_res - slack).cwiseProduct(unscale_ineq);

    const double mu_in_old = mu_in;
    bool decrease = false;
    double candidate = settings.mu_factor * mu_in;
    if (r_prim <= eta_ext || inner_total > settings.max_total_inner) {
      // Accepted: tighten the tolerances.
      eta_ext *= std::pow(mu_in, settings.bcl_beta);
      eta_in = std::max(eta_in_floor, eta_in * mu_in);
      // Both residuals converged but the gap is not forecast to reach its
      // tolerance within gap_stall_power more iterations at its current rate.
      const bool residuals_ok = (settings.eps_abs > r_prim || settings.eps_rel > r_prim_rel) &&
                                (settings.eps_abs > r_dual || settings.eps_rel > r_dual_rel);
      const bool gap_met = settings.eps_gap_abs > gap || settings.eps_gap_rel > gap_rel;
      if (settings.gap_stall_check && residuals_ok && settings.check_gap && !gap_met) {
        if (gap >= gap_prev || gap_prev <= 0.0) {
          decrease = true;
        } else {
          const double H = std::pow(gap / gap_prev, settings.gap_stall_power);
          decrease = gap * H >= settings.eps_gap_abs && H * gap_rel >= settings.eps_gap_rel;
        }
        if (decrease) {
          // The mu_in at which the estimate of a satisfied row with a positive
          // multiplier reaches 0.
          double R = 0.0;
          for (Eigen::Index i = 0; i < p; ++i)
            if (ineq_res[i] < 0.0 && z[i] > 0.0) R = std::max(R, -ineq_res[i] / z[i]);
          if (R > 0.0) candidate = std::min(settings.mu_factor * R, candidate);
        }
      }
    } else if (settings.adaptive_mu) {
      decrease = true;
      if (m > 0 && r_eq > eta_ext) y = y_prev;
      if (settings.track_rows && r_in > eta_ext && r_prim > 0.8 * r_prim0 && p > 0) {
        // The mu_in at which the estimate of a stalled violated row reaches rho.
        double R = 0.0;
        for (Eigen::Index i = 0; i < p; ++i) {
          const double room = rho[i] - z[i];
          if (row_res[i] > settings.eps_abs && row_res[i] > 0.8 * row_res_prev[i] && room > 0.0 &&
              ineq_res[i] > 0.0)
            R = std::max(R, ineq_res[i] / room);
        }
        if (R > 0.0) candidate = std::min(R, candidate);
      }
    } else {
      decrease = true;
      if (m > 0) y = y_prev;
      z = z_prev;
    }

    if (decrease) {
      mu_in = std::max(settings.mu_in_min, candidate);
      mu_eq = std::max(settings.mu_eq_min, mu_eq * candidate / mu_in_old);
      eta_ext = std::pow(0.1, settings.bcl_alpha) * std::pow(mu_in, settings.bcl_alpha);
      eta_in = std::max(eta_in_floor, mu_in);
      update_residuals();
    }
    gap_prev = gap;
    if (track) row_res.swap(row_res_prev);
  }
  return finish(Status::MaxIterations);
}

}  // namespace pdal
}  // namespace cordavex
