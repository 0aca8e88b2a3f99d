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
// Both are measured by common/certificate_measure.h.
#include <algorithm>
#include <cmath>

#include "common/certificate_measure.h"
#include "common/certificate_tolerance.h"
#include "common/norms.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

CertificateTolerance Solver::certificate_tolerance() const {
  return MethodCertificateTolerance(settings.tolerance(), kCertificateFactor, g_term_weight,
                                    a_term_weight);
}

CertificateTolerance Solver::weak_certificate_tolerance() const {
  return {kWeakCertificate, 0.0, g_term_weight, a_term_weight};
}

Status Solver::certificate_found() {
  const CertificateTolerance tol = certificate_tolerance();
  if (farkas_may_hold(tol) && farkas_measure(tol) <= 1.0) return Status::PrimalInfeasible;
  if (descent_may_hold(newton.direction().x, tol) &&
      descent_measure(newton.direction().x, tol) <= 1.0)
    return Status::DualInfeasible;
  cert_prox = state_.x - state_.x_prox;
  if (descent_may_hold(cert_prox, tol) && descent_measure(cert_prox, tol) <= 1.0)
    return Status::DualInfeasible;
  return Status::Unsolved;
}

void Solver::restart_stalled_centres() {
  const CertificateTolerance weak = weak_certificate_tolerance();
  if (farkas_may_hold(weak) && farkas_measure(weak) <= 1.0) {
    if (m > 0) state_.y_prox = state_.y;
    state_.w_prox = state_.w;
    state_.z_prox = state_.z;
    state_.reg_dual = std::max(state_.reg_floor, kStallRegCut * state_.reg_dual);
  }
  cert_prox = state_.x - state_.x_prox;
  if (descent_may_hold(cert_prox, weak) && descent_measure(cert_prox, weak) <= 1.0) {
    state_.x_prox = state_.x;
    state_.v_prox = state_.v;
    state_.reg_primal = std::max(state_.reg_floor, kStallRegCut * state_.reg_primal);
  }
}

// When every row is hard the Farkas candidate is (y, z) itself, whose
// residual A'y + G'z update_residuals has formed: its measure costs no product.
// It is FarkasMeasure's own up to rounding, which kScreenMargin covers; with
// priced rows the candidate drops their z, and only the full measure tells.
bool Solver::farkas_may_hold(const CertificateTolerance& tol) {
  if (static_cast<Eigen::Index>(hard_rows.size()) != p) return true;
  const double gain = -scaled_.h().dot(state_.z) - (m > 0 ? scaled_.b().dot(state_.y) : 0.0);
  const double residual = m > 0 ? weighted_inf_norm(Gtz + Aty, scaled_.unscale_dual())
                                : weighted_inf_norm(Gtz, scaled_.unscale_dual());
  return !(FarkasRatio(residual, gain, scaled_, state_.y, state_.z, tol) > kScreenMargin);
}

// The slope of the elastic objective along d is at most -q'd (the priced rows
// only add to it), and the hard rows' (G d)^+ are part of the measure: both
// come from G d by the rows' structure, without the products by Q and A.
bool Solver::descent_may_hold(ConstVectorRef d, const CertificateTolerance& tol) {
  const double slope_bound = -scaled_.q().dot(d);
  if (!(slope_bound > 0.0)) return false;
  newton.rows().multiply(d, cert_Gx);
  double gain = slope_bound, worst = 0.0;
  for (Eigen::Index i = 0; i < p; ++i) {
    if (std::isinf(scaled_.rho()[i])) {
      worst = nan_max(worst, cert_Gx[i] * scaled_.unscale_ineq()[i]);
    } else {
      gain -= scaled_.rho()[i] * std::max(cert_Gx[i], 0.0);
    }
  }
  if (!(gain > 0.0)) return false;
  return !(worst * scaled_.c() / gain > kScreenMargin * tol.abs);
}

CertificateWork Solver::certificate_work() {
  return {cert_z, cert_dual, cert_Gx, cert_Qx, cert_Ax};
}

double Solver::farkas_measure(const CertificateTolerance& tol) {
  return FarkasMeasure(scaled_, newton.rows(), state_.y, state_.z, Aty, certificate_work(), tol);
}

double Solver::descent_measure(ConstVectorRef d, const CertificateTolerance& tol) {
  cert_x = d;
  return DescentMeasure(scaled_, newton.rows(), cert_x, certificate_work(), tol);
}

}  // namespace ipm
}  // namespace cordavex
