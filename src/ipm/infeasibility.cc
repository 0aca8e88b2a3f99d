// Certificates of problems without a solution, tested after each iteration
// that did not converge.
//
// Infeasible equality and hard rows: the rows cannot be met, so their
// residual stalls and the dual proximal term, (z - z_prox) delta = G x - v +
// s - h, drives the hard rows' multipliers up as delta falls, while
// stationarity keeps A'y + G'z = -(Q x + q) plus bounded residuals. Scaled to
// a unit gain -(b'y + h'z) = 1 the multipliers become a Farkas certificate.
//
// Unbounded below: the iterates run off along a direction of descent that
// keeps every equality and hard row, and the Newton direction of the last
// step lines up with it; that direction is the certificate.
//
// Both tests run in the scaled units and compare against the caller's: with
// the scalings of common/scaled_problem.h a gain g in scaled units is g / c in
// the caller's, and a residual of the dual rows (A'y + G'z, Q d) maps back
// through unscale_dual, one of the equality (inequality) rows through
// unscale_eq (unscale_ineq).
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/norms.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

Status Solver::certificate_found() {
  const double allowed = kCertificateFactor * settings.eps_abs;
  if (farkas_measure() <= allowed) return Status::PrimalInfeasible;
  if (descent_measure(newton.direction().x) <= allowed) return Status::DualInfeasible;
  cert_prox = x - x_prox;
  if (descent_measure(cert_prox) <= allowed) return Status::DualInfeasible;
  return Status::Unsolved;
}

void Solver::restart_stalled_centres() {
  if (farkas_measure() <= kWeakCertificate) {
    if (m > 0) y_prox = y;
    w_prox = w;
    z_prox = z;
    reg_dual = std::max(reg_floor, kStallRegCut * reg_dual);
  }
  cert_prox = x - x_prox;
  if (descent_measure(cert_prox) <= kWeakCertificate) {
    x_prox = x;
    v_prox = v;
    reg_primal = std::max(reg_floor, kStallRegCut * reg_primal);
  }
}

double Solver::farkas_measure() {
  constexpr double kNone = std::numeric_limits<double>::infinity();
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
  if (!hard || !(gain > 0.0)) return kNone;
  cert_dual.noalias() = G.transpose() * cert_z;
  if (m > 0) cert_dual += Aty;
  return weighted_inf_norm(cert_dual, unscale_dual) * cost_scale / gain;
}

double Solver::descent_measure(ConstVectorRef d) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  cert_x = d;
  cert_Gx.noalias() = G * cert_x;
  // The slope of the elastic objective along the direction: q'd plus the
  // price of the rows with a finite weight that it pushes past their bound.
  double gain = -q.dot(cert_x);
  for (Eigen::Index i = 0; i < p; ++i)
    if (!std::isinf(rho[i])) gain -= rho[i] * std::max(cert_Gx[i], 0.0);
  if (!(gain > 0.0)) return kNone;
  double worst = 0.0;
  for (Eigen::Index i = 0; i < p; ++i)
    if (std::isinf(rho[i])) worst = nan_max(worst, cert_Gx[i] * unscale_ineq[i]);
  cert_Qx.noalias() = Q * cert_x;
  worst = nan_max(worst, weighted_inf_norm(cert_Qx, unscale_dual));
  if (m > 0) {
    cert_Ax.noalias() = A * cert_x;
    worst = nan_max(worst, weighted_inf_norm(cert_Ax, unscale_eq));
  }
  return worst * cost_scale / gain;
}

}  // namespace ipm
}  // namespace cordavex
