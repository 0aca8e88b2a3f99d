// Starting points of the interior-point iteration: a cold start from one
// regularised KKT solve, and a warm start from a caller-supplied point.
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

void Solver::set_unit_point() {
  x.setZero();
  v.setZero();
  y.setZero();
  for (Vector* vec : {&t, &s, &w, &z}) vec->setOnes();
  clear_hard_pairs();
}

void Solver::clear_hard_pairs() {
  for (const Eigen::Index i : hard_rows) v[i] = t[i] = w[i] = 0.0;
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
  x = d.x;
  v = d.v;
  if (m > 0) y = d.y;
  t = d.t;
  s = d.s;
  w = d.w;
  z = d.z;

  double shift_p = p > 0 ? -std::min(s.minCoeff(), t.minCoeff()) : 0.0;
  double shift_d = p > 0 ? -std::min(z.minCoeff(), w.minCoeff()) : 0.0;
  if (!(shift_p > 0.0)) shift_p = 0.0;
  if (!(shift_d > 0.0)) shift_d = 0.0;
  double mu0 = 0.0;
  if (hard_rows.empty()) {
    mu0 = ((t.array() + shift_p) * (w.array() + shift_d) +
           (s.array() + shift_p) * (z.array() + shift_d))
              .sum() /
          (2.0 * static_cast<double>(p));
  } else {
    // The hard rows' t = w = 0 (which the shifts above already cover) take
    // no part in the mean: they are not a pair.
    for (Eigen::Index i = 0; i < p; ++i) {
      if (!std::isinf(scaled_.rho()[i])) mu0 += (t[i] + shift_p) * (w[i] + shift_d);
      mu0 += (s[i] + shift_p) * (z[i] + shift_d);
    }
    mu0 /= pair_count;
  }
  // A NaN measure stays NaN (and fails the convergence tests later).
  if (mu0 < kStartMuFloor) mu0 = kStartMuFloor;
  // Every pair gets the product mu0: w solves w (w - dw) = mu0 for the
  // multiplier value dw of the KKT point and t = w - dw (likewise z and s), so
  // both members are positive and w - t keeps the value dw.
  for (Eigen::Index i = 0; i < p; ++i) {
    const double dw_i = w[i], dz_i = z[i];
    if (!std::isinf(scaled_.rho()[i])) {
      w[i] = 0.5 * (std::sqrt(dw_i * dw_i + 4.0 * mu0) + dw_i);
      t[i] = w[i] - dw_i;
    }
    z[i] = 0.5 * (std::sqrt(dz_i * dz_i + 4.0 * mu0) + dz_i);
    s[i] = z[i] - dz_i;
  }
  return true;
}

void Solver::init_warm() {
  update_residuals();
  // The caller's point already meets the tolerances, its multipliers within
  // [0, rho]: it is the answer, and lifting it would only add residuals.
  start_solved = converged() && w.minCoeff() >= 0.0 && z.minCoeff() >= 0.0;
  if (start_solved) return;
  // The quality of the start in scaled units: its residuals (t = v and
  // s = max(h - G x, 0) leave only the equality rows, the hard rows' violation
  // and the dual rows), how far each pair is from complementarity (its smaller
  // member, which is 0 at an optimum; a product would count a large
  // multiplier, such as rho - z of a nearly hard row, against the point), and
  // how far a multiplier lies outside [0, rho].
  double quality = nan_max({inf_norm(res_x), inf_norm(res_s), m > 0 ? inf_norm(res_eq) : 0.0});
  for (Eigen::Index i = 0; i < p; ++i)
    quality = nan_max({quality, std::min(t[i], w[i]), std::min(s[i], z[i]), -w[i], -z[i]});
  const double shift = std::min(kWarmShiftMax, std::max(kWarmShiftMin, kWarmShiftFactor * quality));
  for (Vector* vec : {&t, &s, &w, &z}) *vec = vec->cwiseMax(shift);
  clear_hard_pairs();
}

void Solver::warm_start_from(ConstVectorRef x0, ConstVectorRef y0, ConstVectorRef z0) {
  const Vector& D = scaled_.D();
  const Vector& E = scaled_.E();
  const Vector& F = scaled_.F();
  const double c = scaled_.c();
  x = x0.cwiseQuotient(D);
  // Row violations and weights in caller units.
  Vector r = scaled_.G() * x - scaled_.h();
  r = r.cwiseQuotient(F);
  const Vector rho_c = F.cwiseProduct(scaled_.rho()) / c;
  const Vector v_c = r.cwiseMax(0.0);
  const Vector s_c = (-r).cwiseMax(0.0);
  const Vector w_c = rho_c - z0;
  v = F.cwiseProduct(v_c);
  t = v;
  s = F.cwiseProduct(s_c);
  if (m > 0) y = c * y0.cwiseQuotient(E);
  w = c * w_c.cwiseQuotient(F);
  z = c * z0.cwiseQuotient(F);
  // w_c is +inf on a hard row, which has neither v, t nor w.
  clear_hard_pairs();
  if (reg_primal <= 0.0) reg_primal = kRegPrimalInit;
  if (reg_dual <= 0.0) reg_dual = kRegDualInit;
  start_solved = false;
  if (p > 0) init_warm();
}

}  // namespace ipm
}  // namespace cordavex
