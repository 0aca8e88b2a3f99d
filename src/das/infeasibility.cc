// Certificates of problems that das cannot solve because they have no
// solution: the test of a Farkas direction of the least-distance constraints
// (found by LeastDistance when the equality and hard rows contradict each
// other) in the caller's rows, and a direction of unbounded descent found by
// the proximal outer loop.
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

bool Solver::farkas_holds() const {
  // As multipliers of the caller's rows, E nu delta: C'-combination ~ 0 and
  // a positive gain -d'(E nu delta), held like a direction of descent.
  const Vector y = scaling.row.cwiseProduct(inv_norm).cwiseProduct(ldp.farkas());
  const double gain = -constraint_rhs.dot(y);
  if (!(gain > 0.0)) return false;
  Vector residual(n), rows(n);
  products->A_transpose(y.head(m), residual);
  products->G_transpose(y.tail(p), rows);
  residual += rows;
  return inf_norm(residual) <= kCertificateFactor * CertificateEps(settings.eps_abs) * gain;
}

bool Solver::descent_direction_found() {
  direction = scaling.col.cwiseProduct(x_scaled - x_prox);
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
