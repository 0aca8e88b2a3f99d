// The inner loop: semismooth Newton steps on the proximal augmented
// Lagrangian of one outer iteration. Each step classifies the inequality rows by
// their multiplier estimate z_est = z_prev + (G x - h)/mu_in, solves with the
// factor of K(S) and moves by the exact minimiser of the merit along the step.
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "common/tolerance.h"
#include "pdal/line_search.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

Solver::InnerMeasure Solver::compute_inner_terms(bool products_current) {
  const auto& [sigma, mu_eq, mu_in] = state_.penalties;
  if (!products_current) {
    q_products.multiply(scaled_.Q(), state_.x, Qx);
    g_rows.multiply_transpose(state_.z, Gtz);
    if (m > 0) {
      a_products.multiply_transpose(scaled_.A(), state_.y, Aty);
      a_products.multiply(scaled_.A(), state_.x, Ax);
    }
  }
  grad = scaled_.q() + Qx + Gtz + sigma * (state_.x - state_.x_prev);
  double e = 0.0;
  if (m > 0) {
    grad += Aty;
    eq_res = (state_.y_prev - state_.y) * mu_eq + (Ax - scaled_.b());
    e = inf_norm(eq_res);
  }
  const double o = std::max(inf_norm(grad), e);
  // Distance of z from the projection of its estimate onto [0, rho].
  double t = 0.0;
  for (Eigen::Index k = 0; k < p; ++k)
    t = std::max(
        t, std::abs(std::min(scaled_.rho()[k], std::max(state_.z_est[k], 0.0)) - state_.z[k]));
  const double measure = std::max(mu_in * t, o);

  // The measure cannot be computed to better than a few rounding units of
  // the largest term it sums (the single terms G_ij z_i among them: rows at a
  // high price cancel in G'z); within kRoundingAllowance of that size a
  // Newton step only moves rounding.
  double size = nan_max({inf_norm(scaled_.q()), inf_norm(Qx), inf_norm(Gtz),
                         weighted_inf_norm(state_.z, g_row_max), mu_in * inf_norm(state_.z)});
  if (m > 0)
    size = nan_max({size, inf_norm(Aty), weighted_inf_norm(state_.y, a_row_max), inf_norm(Ax),
                    inf_norm(scaled_.b()), mu_eq * inf_norm(state_.y)});
  return {std::isnan(o) ? o : measure, kRoundingAllowance * size};
}

bool Solver::inner_loop(double eta, int32_t max_steps, bool products_current) {
  // factor.update raises sigma when it has to.
  auto& [sigma, mu_eq, mu_in] = state_.penalties;
  if (max_steps < 1) return true;
  for (int32_t i = 0;;) {
    // After the first step the products are those of the point before it.
    const InnerMeasure r = compute_inner_terms(products_current && i == 0);
    // At least one Newton step is always taken.
    if (i > 0 && (r.value <= eta || r.value <= r.floor)) return true;

    // Ties go to the higher state; a NaN estimate is Inactive.
    for (Eigen::Index k = 0; k < p; ++k) {
      if (state_.z_est[k] >= scaled_.rho()[k]) {
        state_.row_state[k] = RowState::AtUpper;
      } else if (state_.z_est[k] >= 0.0) {
        state_.row_state[k] = RowState::Active;
      } else {
        state_.row_state[k] = RowState::Inactive;
      }
    }
    if (!factor.update(scaled_.Q(), scaled_.AtA(), scaled_.G(), g_rows.structure(),
                       state_.row_state, sigma, mu_eq, mu_in))
      return false;

    // Projection of z_est onto [0, rho] minus z.
    for (Eigen::Index k = 0; k < p; ++k) {
      switch (state_.row_state[k]) {
        case RowState::Active:
          dz_target[k] = state_.z_est[k] - state_.z[k];
          break;
        case RowState::AtUpper:
          dz_target[k] = scaled_.rho()[k] - state_.z[k];
          break;
        case RowState::Inactive:
          dz_target[k] = -state_.z[k];
          break;
      }
    }
    // Eliminating dy = (eq_res + A dx)/mu_eq and dz from the linearised
    // optimality conditions leaves K(S) dx = newton_rhs.
    g_rows.multiply_transpose(dz_target, Gt_dz_target);
    newton_rhs = -grad - Gt_dz_target;
    if (m > 0) {
      a_products.multiply_transpose(scaled_.A(), eq_res, dx);
      newton_rhs -= (1.0 / mu_eq) * dx;
    }
    dx = newton_rhs;
    factor.llt().solveInPlace(dx);
    if (!std::isfinite(dx.sum())) return false;

    g_rows.multiply(dx, Gdx);
    q_products.multiply(scaled_.Q(), dx, Qdx);
    if (m > 0) {
      a_products.multiply(scaled_.A(), dx, Adx);
      dy = (eq_res + Adx) / mu_eq;
    }
    for (Eigen::Index k = 0; k < p; ++k)
      dz[k] =
          state_.row_state[k] == RowState::Active ? dz_target[k] + Gdx[k] / mu_in : dz_target[k];
    ++state_.steps;

    const double alpha = line_search();
    double step = inf_norm(dx);
    if (m > 0) step = std::max(step, inf_norm(dy));
    step = std::max(step, inf_norm(dz));
    if (step * alpha < kMinStep && i > 0) return true;

    state_.x += alpha * dx;
    if (m > 0) state_.y += alpha * dy;
    state_.z = (state_.z + alpha * dz).cwiseMax(0.0).cwiseMin(scaled_.rho());
    state_.z_est += (alpha / mu_in) * Gdx;
    if (alpha == 0.0) return true;
    if (++i >= max_steps) return true;
  }
}

double Solver::line_search() {
  const auto& [sigma, mu_eq, mu_in] = state_.penalties;
  // Smooth part of the merit: phi(alpha) = a alpha^2/2 + b alpha before the
  // row terms, from the proximal objective and the equality penalty.
  double a = sigma * dx.squaredNorm() + dx.dot(Qdx);
  double b = dx.dot(Qx) + dx.dot(scaled_.q()) + sigma * (state_.x - state_.x_prev).dot(dx);
  if (m > 0) {
    const double eq2 = eq_res.squaredNorm();
    a += (Adx.squaredNorm() + eq2) / mu_eq;
    b += Adx.dot(eq_res) / mu_eq + Adx.dot(state_.y) - eq2 / mu_eq;
  }
  return ExactLineSearch({state_.z_est, Gdx, state_.z, dz, scaled_.rho(), mu_in}, a, b,
                         breakpoints);
}

}  // namespace pdal
}  // namespace cordavex
