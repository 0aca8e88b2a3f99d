// Certificates of problems without a solution, tested after each outer
// iteration that did not converge.
//
// Infeasible equality and hard rows: the augmented-Lagrangian update adds
// (G x - h)/mu_in to z every outer iteration, so the hard rows' multipliers
// grow without bound while stationarity keeps A'y + G'z = -(Q x + q) plus the
// proximal and inner-loop residuals, which stay bounded. Scaled to a unit
// gain -(b'y + h'z) = 1 the multipliers become a Farkas certificate, which
// passes the test (kCertificateFactor) a few outer iterations after mu_in
// reaches its floor.
//
// Unbounded below: each outer iteration is a proximal step of weight sigma,
// whose length grows like 1/sigma along a direction of descent that keeps
// every equality and hard row; the step x - x_prev itself is the certificate.
//
// Both are measured by common/certificate_measure.h.
#include "common/certificate_measure.h"
#include "common/certificate_tolerance.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

Status Solver::certificate_found() {
  const CertificateTolerance tol = MethodCertificateTolerance(
      settings.tolerance(), kCertificateFactor, g_term_weight, a_term_weight);
  const CertificateWork work{cert_z, cert_dual, cert_Gx, cert_Qx, cert_Ax};
  if (FarkasMeasure(scaled_, g_rows, state_.y, state_.z, Aty, work, tol) <= 1.0)
    return Status::PrimalInfeasible;
  cert_x = state_.x - state_.x_prev;
  if (DescentMeasure(scaled_, g_rows, cert_x, work, tol) <= 1.0) return Status::DualInfeasible;
  return Status::Unsolved;
}

}  // namespace pdal
}  // namespace cordavex
