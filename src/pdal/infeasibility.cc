// Certificates of problems without a solution, tested after each outer
// iteration that did not converge.
//
// Infeasible equality and hard rows: the augmented-Lagrangian update adds
// (G x - h)/mu_in to z every outer iteration, so the hard rows' multipliers
// grow without bound while stationarity keeps A'y + G'z = -(Q x + q) plus the
// proximal and inner-loop residuals, which stay bounded. Scaled to a unit
// gain -(b'y + h'z) = 1 the multipliers become a Farkas certificate.
//
// Unbounded below: each outer iteration is a proximal step of weight sigma,
// whose length grows like 1/sigma along a direction of descent that keeps
// every equality and hard row; the step x - x_prev itself is the certificate.
//
// Both tests run in the scaled units and compare against the caller's: with
// the scalings of common/scaled_problem.h a gain g in scaled units is g / c in
// the caller's, and a residual of the dual rows (A'y + G'z, Q d) maps back
// through unscale_dual, one of the equality (inequality) rows through
// unscale_eq (unscale_ineq).
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

Status Solver::certificate_found() {
  if (farkas_found()) return Status::PrimalInfeasible;
  if (descent_direction_found()) return Status::DualInfeasible;
  return Status::Unsolved;
}

bool Solver::farkas_found() {
  // The gain of (y, z) with the priced rows' multipliers left out: they are
  // bounded by rho and take no part in a certificate.
  double gain = m > 0 ? -b.dot(y) : 0.0;
  bool hard = false;
  for (Eigen::Index i = 0; i < p; ++i) {
    const bool is_hard = std::isinf(rho[i]);
    hard = hard || is_hard;
    cert_z[i] = is_hard ? z[i] : 0.0;
    gain -= h[i] * cert_z[i];
  }
  // Without hard rows only the equality rows could contradict each other,
  // which the equality certificate has already ruled out.
  if (!hard || !(gain > 0.0)) return false;
  cert_dual.noalias() = G.transpose() * cert_z;
  if (m > 0) cert_dual += Aty;
  const double allowed = kCertificateFactor * settings.eps_abs * gain / cost_scale;
  return weighted_inf_norm(cert_dual, unscale_dual) <= allowed;
}

bool Solver::descent_direction_found() {
  cert_x = x - x_prev;
  cert_Gx.noalias() = G * cert_x;
  // The slope of the elastic objective along the step: q'd plus the price of
  // the rows with a finite weight that it pushes past their bound.
  double gain = -q.dot(cert_x);
  for (Eigen::Index i = 0; i < p; ++i)
    if (!std::isinf(rho[i])) gain -= rho[i] * std::max(cert_Gx[i], 0.0);
  if (!(gain > 0.0)) return false;
  const double allowed = kCertificateFactor * settings.eps_abs * gain / cost_scale;
  double worst = 0.0;
  for (Eigen::Index i = 0; i < p; ++i)
    if (std::isinf(rho[i])) worst = nan_max(worst, cert_Gx[i] * unscale_ineq[i]);
  if (!(worst <= allowed)) return false;
  cert_Qx.noalias() = Q * cert_x;
  if (!(weighted_inf_norm(cert_Qx, unscale_dual) <= allowed)) return false;
  if (m == 0) return true;
  cert_Ax.noalias() = A * cert_x;
  return weighted_inf_norm(cert_Ax, unscale_eq) <= allowed;
}

}  // namespace pdal
}  // namespace cordavex
