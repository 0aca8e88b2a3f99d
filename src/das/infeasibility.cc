// Certificates of problems that das cannot solve because they have no
// solution: a Farkas direction of the least-distance constraints when the
// equality and hard rows contradict each other, and a direction of unbounded
// descent found by the proximal outer loop.
//
// The least-distance rows are W_i = nu_i U^-T Cs_i with Cs = D C E, so a
// combination with W delta = 0 is C (E nu delta) = 0 in the caller's rows, and
// f'delta = d'(E nu delta) with d = [b; h]: multipliers E nu delta of the
// caller's rows are a Farkas certificate exactly when delta is one of the
// least-distance rows. finish() maps it like the multipliers.
#include <algorithm>
#include <cmath>

#include "common/certificate_tolerance.h"
#include "common/norms.h"
#include "das/solver.h"

namespace cordavex {
namespace das {

void Solver::equality_farkas() {
  // The dependent row i that the kept rows contradict most lies in their
  // span, W_i = W_e alpha with M_e alpha = W_e'W_i, so delta = e_i - alpha
  // (on the kept rows) has W delta = 0 and f'delta = f_i - f_e'alpha, the
  // residual that equalities_consistent() measured; its sign is chosen
  // negative.
  const int32_t ke = num_eq_kept;
  double worst_e = -1.0;
  Vector alpha(ke), rhs(ke);
  for (int32_t i = 0; i < m; ++i) {
    if (state[i] != RowState::Dependent) continue;
    for (int32_t t = 0; t < ke; ++t) rhs[t] = normals.col(ws.row(t)).dot(normals.col(i));
    ws.ldl_solve(ke, rhs, alpha);
    double f_delta = ldp_rhs[i];
    for (int32_t t = 0; t < ke; ++t) f_delta -= alpha[t] * ldp_rhs[ws.row(t)];
    const double e = std::abs(f_delta / (inv_norm[i] * row_scale[i]));
    if (!(e > worst_e)) continue;
    worst_e = e;
    const double sign = f_delta > 0.0 ? -1.0 : 1.0;
    ldp_farkas.setZero();
    ldp_farkas[i] = sign;
    for (int32_t t = 0; t < ke; ++t) ldp_farkas[ws.row(t)] = -sign * alpha[t];
  }
}

bool Solver::farkas_holds() const {
  // As multipliers of the caller's rows, E nu delta: C'-combination ~ 0 and
  // a positive gain -d'(E nu delta), held like a direction of descent.
  const Vector y = row_scale.cwiseProduct(inv_norm).cwiseProduct(ldp_farkas);
  const double gain = -con_rhs.dot(y);
  if (!(gain > 0.0)) return false;
  Vector residual(n), rows(n);
  products->A_transpose(y.head(m), residual);
  products->G_transpose(y.tail(p), rows);
  residual += rows;
  return inf_norm(residual) <= kCertificateFactor * CertificateEps(settings.eps_abs) * gain;
}

bool Solver::descent_direction_found() {
  direction = col_scale.cwiseProduct(x_scaled - x_prox);
  products->symmetric(direction, direction_Sd);
  products->A(direction, direction_Cd.head(m));
  products->G(direction, direction_Cd.tail(p));
  // The slope of the elastic objective along the direction: q'd plus the
  // price of the rows with a finite weight that it pushes past their bound.
  double gain = -lin.dot(direction);
  for (int32_t j = 0; j < p; ++j)
    if (std::isfinite(rho[j])) gain -= rho[j] * std::max(direction_Cd[m + j], 0.0);
  if (!(gain > 0.0)) return false;
  const double allowed = kCertificateFactor * CertificateEps(settings.eps_abs) * gain;
  double worst = nan_max(inf_norm(direction_Sd), inf_norm(direction_Cd.head(m)));
  for (int32_t j = 0; j < p; ++j)
    if (std::isinf(rho[j])) worst = nan_max(worst, direction_Cd[m + j]);
  return worst <= allowed;
}

}  // namespace das
}  // namespace cordavex
