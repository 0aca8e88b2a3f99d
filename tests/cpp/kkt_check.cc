/*
 * Recomputes optimality residuals and certificate quantities for the elastic QP directly from the
 * problem data and the vectors passed in, so a solver's own residuals play no part. Row by row,
 * the checks fold error magnitudes into report fields that start at 0 and only grow or turn NaN.
 * No tolerance is applied here; the caller compares the numbers.
 */
#include "kkt_check.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/norms.h"

namespace cordavex {
namespace testing {
namespace {

// NaN-aware maximum: a NaN anywhere makes the report fail.
void Fold(double& acc, double v) {
  // std::max(acc, NaN) returns acc, so without the explicit test a NaN would vanish; once acc is
  // NaN it stays NaN.
  acc = std::isnan(v) || std::isnan(acc) ? NAN : std::max(acc, v);
}

}  // namespace

double KktReport::max() const {
  double r = 0;
  for (double v : {stationarity, equality, multiplier_box, violation, violation_dual,
                   complementarity, hard_violation})
    Fold(r, v);
  return r;
}

std::string KktReport::describe() const {
  std::ostringstream os;
  os << "stationarity=" << stationarity << " equality=" << equality
     << " multiplier_box=" << multiplier_box << " violation=" << violation
     << " violation_dual=" << violation_dual << " complementarity=" << complementarity
     << " hard_violation=" << hard_violation;
  return os.str();
}

KktReport CheckKkt(const QP& qp, const Solution& s) {
  KktReport r;
  const Matrix S = 0.5 * (qp.Q + qp.Q.transpose());
  Vector grad = S * s.x + qp.q;
  if (qp.m() > 0) grad += qp.A.transpose() * s.y;
  if (qp.p() > 0) grad += qp.G.transpose() * s.z;
  r.stationarity = inf_norm(grad);
  if (qp.m() > 0) r.equality = inf_norm(qp.A * s.x - qp.b);
  const Vector gx = qp.p() > 0 ? Vector(qp.G * s.x - qp.h) : Vector(0);
  for (int i = 0; i < qp.p(); ++i) {
    const double z = s.z[i], rho = qp.rho[i];
    const double viol = std::max(0.0, gx[i]), slack = std::max(0.0, -gx[i]);
    // With -z as first argument, std::max hands a NaN on to Fold instead of replacing it by 0.
    Fold(r.multiplier_box, std::max(-z, 0.0));
    // A row of weight 0 may carry any violation at no cost, so only rows with
    // a positive weight pin it down.
    if (rho > 0.0) Fold(r.violation, std::abs(s.violation[i] - viol));
    Fold(r.complementarity, std::abs(z) * slack);
    // An infinite rho needs its own branch: (rho - z) * 0 would be NaN and fail a row that is
    // satisfied.
    if (std::isinf(rho)) {
      Fold(r.hard_violation, viol);
    } else {
      // For rho = 2 and z = 2.5 this records 0.5, and the next line expects violation_dual = -0.5.
      Fold(r.multiplier_box, std::max(z - rho, 0.0));
      Fold(r.violation_dual, std::abs(s.violation_dual[i] - (rho - z)));
      Fold(r.complementarity, std::abs(rho - z) * s.violation[i]);
    }
  }
  return r;
}

std::string CertificateReport::describe() const {
  std::ostringstream os;
  os << "gain=" << gain << " residual=" << residual << " sign=" << sign;
  return os.str();
}

CertificateReport CheckFarkas(const QP& qp, const Vector& y, const Vector& z) {
  CertificateReport r;
  Vector combination = Vector::Zero(qp.n());
  if (qp.m() > 0) combination += qp.A.transpose() * y;
  if (qp.p() > 0) combination += qp.G.transpose() * z;
  r.residual = inf_norm(combination);
  // If Ax = b, Gx <= h and z >= 0, a zero combination gives 0 <= b'y + h'z, so a positive gain
  // contradicts feasibility.
  r.gain = -(qp.b.dot(y) + qp.h.dot(z));
  for (int i = 0; i < qp.p(); ++i) {
    Fold(r.sign, std::max(-z[i], 0.0));
    // A finite-weight row may be violated at a cost, so it cannot support an infeasibility proof
    // and its z must be 0.
    if (std::isfinite(qp.rho[i])) Fold(r.sign, std::abs(z[i]));
  }
  return r;
}

CertificateReport CheckDescent(const QP& qp, const Vector& d) {
  CertificateReport r;
  const Matrix S = 0.5 * (qp.Q + qp.Q.transpose());
  r.residual = inf_norm(S * d);
  if (qp.m() > 0) Fold(r.residual, inf_norm(qp.A * d));
  r.gain = -qp.q.dot(d);
  const Vector gd = qp.p() > 0 ? Vector(qp.G * d) : Vector(0);
  for (int i = 0; i < qp.p(); ++i) {
    if (std::isinf(qp.rho[i])) {
      // The residual is already non-negative, so a negative G_i d, which moves away from the
      // bound, adds nothing.
      Fold(r.residual, gd[i]);
    } else {
      // With -q'd = 3, rho = 2 and G_i d = 1, the gain drops to 1.
      r.gain -= qp.rho[i] * std::max(gd[i], 0.0);
    }
  }
  return r;
}

}  // namespace testing
}  // namespace cordavex
