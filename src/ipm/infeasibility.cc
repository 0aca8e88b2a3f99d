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

#include "common/certificate_measure.h"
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

CertificateWork Solver::certificate_work() {
  return {cert_z, cert_dual, cert_Gx, cert_Qx, cert_Ax};
}

double Solver::farkas_measure() {
  return FarkasMeasure(scaled_members(*this), y, z, Aty, certificate_work());
}

double Solver::descent_measure(ConstVectorRef d) {
  cert_x = d;
  return DescentMeasure(scaled_members(*this), cert_x, certificate_work());
}

}  // namespace ipm
}  // namespace cordavex
