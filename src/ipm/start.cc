// Starting points of the interior-point iteration: a cold start from one
// regularised KKT solve, and a warm start from a caller-supplied point.
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

void Solver::set_unit_point() {
  state_.x.setZero();
  state_.v.setZero();
  state_.y.setZero();
  for (Vector* vec : {&state_.t, &state_.s, &state_.w, &state_.z}) vec->setOnes();
  clear_hard_pairs();
}

void Solver::clear_hard_pairs() {
  for (const Eigen::Index i : hard_rows) state_.v[i] = state_.t[i] = state_.w[i] = 0.0;
}

bool Solver::init_cold() {
  set_unit_point();
  update_scalings();
  bool retried = false;
  if (!factor_with_retries(retried)) return false;

  // The regularised KKT point of the elastic problem with unit complementarity
  // weights, taken as the start.
  kkt_solve({-scaled_.q(), scaled_.b(), -scaled_.rho(), zero_p, scaled_.h(), zero_p, zero_p});
  const Direction& d = newton.direction();
  state_.x = d.x;
  state_.v = d.v;
  if (m > 0) state_.y = d.y;
  state_.t = d.t;
  state_.s = d.s;
  state_.w = d.w;
  state_.z = d.z;

  double shift_p = p > 0 ? -std::min(state_.s.minCoeff(), state_.t.minCoeff()) : 0.0;
  double shift_d = p > 0 ? -std::min(state_.z.minCoeff(), state_.w.minCoeff()) : 0.0;
  if (!(shift_p > 0.0)) shift_p = 0.0;
  if (!(shift_d > 0.0)) shift_d = 0.0;
  double mu0 = 0.0;
  if (hard_rows.empty()) {
    mu0 = ((state_.t.array() + shift_p) * (state_.w.array() + shift_d) +
           (state_.s.array() + shift_p) * (state_.z.array() + shift_d))
              .sum() /
          (2.0 * static_cast<double>(p));
  } else {
    // The hard rows' t = w = 0 (which the shifts above already cover) take
    // no part in the mean: they are not a pair.
    for (Eigen::Index i = 0; i < p; ++i) {
      if (!std::isinf(scaled_.rho()[i])) mu0 += (state_.t[i] + shift_p) * (state_.w[i] + shift_d);
      mu0 += (state_.s[i] + shift_p) * (state_.z[i] + shift_d);
    }
    mu0 /= pair_count;
  }
  // A NaN measure stays NaN (and fails the convergence tests later).
  if (mu0 < kStartMuFloor) mu0 = kStartMuFloor;
  // Every pair gets the product mu0: w solves w (w - dw) = mu0 for the
  // multiplier value dw of the KKT point and t = w - dw (likewise z and s), so
  // both members are positive and w - t keeps the value dw.
  for (Eigen::Index i = 0; i < p; ++i) {
    const double dw_i = state_.w[i], dz_i = state_.z[i];
    if (!std::isinf(scaled_.rho()[i])) {
      state_.w[i] = 0.5 * (std::sqrt(dw_i * dw_i + 4.0 * mu0) + dw_i);
      state_.t[i] = state_.w[i] - dw_i;
    }
    state_.z[i] = 0.5 * (std::sqrt(dz_i * dz_i + 4.0 * mu0) + dz_i);
    state_.s[i] = state_.z[i] - dz_i;
  }
  return true;
}

void Solver::init_warm() {
  update_residuals();
  // The caller's point already meets the tolerances, its multipliers within
  // [0, rho]: it is the answer, and lifting it would only add residuals.
  state_.start_solved = converged() && state_.w.minCoeff() >= 0.0 && state_.z.minCoeff() >= 0.0;
  if (state_.start_solved) return;
  // The quality of the start in scaled units: its residuals (t = v and
  // s = max(h - G x, 0) leave only the equality rows, the hard rows' violation
  // and the dual rows), how far each pair is from complementarity (its smaller
  // member, which is 0 at an optimum; a product would count a large
  // multiplier, such as rho - z of a nearly hard row, against the point), and
  // how far a multiplier lies outside [0, rho].
  double quality = nan_max(
      {inf_norm(state_.res_x), inf_norm(state_.res_s), m > 0 ? inf_norm(state_.res_eq) : 0.0});
  for (Eigen::Index i = 0; i < p; ++i)
    quality = nan_max({quality, std::min(state_.t[i], state_.w[i]),
                       std::min(state_.s[i], state_.z[i]), -state_.w[i], -state_.z[i]});
  const double shift = std::min(kWarmShiftMax, std::max(kWarmShiftMin, kWarmShiftFactor * quality));
  for (Vector* vec : {&state_.t, &state_.s, &state_.w, &state_.z}) *vec = vec->cwiseMax(shift);
  clear_hard_pairs();
}

void Solver::warm_start_from(ConstVectorRef x0, ConstVectorRef y0, ConstVectorRef z0) {
  const Vector& D = scaled_.D();
  const Vector& E = scaled_.E();
  const Vector& F = scaled_.F();
  const double c = scaled_.c();
  state_.x = x0.cwiseQuotient(D);
  // Row violations and weights in caller units.
  Vector r = scaled_.G() * state_.x - scaled_.h();
  r = r.cwiseQuotient(F);
  const Vector rho_c = F.cwiseProduct(scaled_.rho()) / c;
  const Vector v_c = r.cwiseMax(0.0);
  const Vector s_c = (-r).cwiseMax(0.0);
  const Vector w_c = rho_c - z0;
  state_.v = F.cwiseProduct(v_c);
  state_.t = state_.v;
  state_.s = F.cwiseProduct(s_c);
  if (m > 0) state_.y = c * y0.cwiseQuotient(E);
  state_.w = c * w_c.cwiseQuotient(F);
  state_.z = c * z0.cwiseQuotient(F);
  // w_c is +inf on a hard row, which has neither v, t nor w.
  clear_hard_pairs();
  if (state_.reg_primal <= 0.0) state_.reg_primal = kRegPrimalInit;
  if (state_.reg_dual <= 0.0) state_.reg_dual = kRegDualInit;
  state_.start_solved = false;
  if (p > 0) init_warm();
}

}  // namespace ipm
}  // namespace cordavex
