/*
 * Reduces a candidate certificate to one ratio of residual to allowance. The Farkas path masks z
 * to the hard rows, forms the residual and leaves the division to FarkasRatio, which also serves
 * callers that bring their own residual; the descent path does its own division. A gain that is
 * not positive, NaN included, ends in +inf before any division by it, while a NaN residual is
 * returned as NaN.
 */
#include "common/certificate_measure.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/certificate_tolerance.h"
#include "common/norms.h"

namespace cordavex {
namespace {

constexpr double kNone = std::numeric_limits<double>::infinity();

}  // namespace

CertificateTolerance MethodCertificateTolerance(const Tolerance& tol, double factor,
                                                const Vector& g_term, const Vector& a_term) {
  // The result refers to g_term and a_term without copying them, so both must outlive it. With
  // factor 10 and eps_abs 1e-6, abs is 10 * 1e-8 = 1e-7 and rel a tenth of eps_rel.
  return {factor * CertificateEps(tol.abs), factor / kCertificateToleranceFactor * tol.rel, g_term,
          a_term};
}

double FarkasMeasure(const ScaledProblem& s, RowProducts& g_rows, ConstVectorRef y,
                     ConstVectorRef z, ConstVectorRef Aty, const CertificateWork& work,
                     const CertificateTolerance& tol) {
  const bool eq = s.A().rows() > 0;
  double gain = eq ? -s.b().dot(y) : 0.0;
  bool hard = false;
  for (Eigen::Index i = 0; i < s.G().rows(); ++i) {
    const bool is_hard = std::isinf(s.rho()[i]);
    hard = hard || is_hard;
    work.z[i] = is_hard ? z[i] : 0.0;
    gain -= s.h()[i] * work.z[i];
  }
  if (!hard || !(gain > 0.0)) return kNone;
  g_rows.multiply_transpose(work.z, work.dual);
  if (eq) work.dual += Aty;
  return FarkasRatio(weighted_inf_norm(work.dual, s.unscale_dual()), gain, s, y, work.z, tol);
}

double FarkasRatio(double residual, double gain, const ScaledProblem& s, ConstVectorRef y,
                   ConstVectorRef z, const CertificateTolerance& tol) {
  if (!(gain > 0.0)) return kNone;
  if (std::isnan(residual)) return residual;
  // Comes before the tolerance test, so an exact certificate passes even at zero tolerance.
  if (residual <= 0.0) return 0.0;
  // At unit gain the residual is residual * c / gain, and so is each term.
  double terms = weighted_inf_norm(z, tol.g_term);
  if (y.size() > 0) terms = nan_max(terms, weighted_inf_norm(y, tol.a_term));
  // Both sides are multiplied by gain / c: with abs 1e-7, rel 0, gain 2 and c 4, 5e-8 is allowed,
  // and a residual of 1e-8 gives 0.2.
  const double allowed = tol.abs * gain / s.c() + tol.rel * terms;
  // A tolerance that is not positive allows nothing (NaN fails too).
  return allowed > 0.0 ? residual / allowed : kNone;
}

double DescentMeasure(const ScaledProblem& s, RowProducts& g_rows, ConstVectorRef d,
                      const CertificateWork& work, const CertificateTolerance& tol) {
  g_rows.multiply(d, work.Gd);
  double gain = -s.q().dot(d);
  for (Eigen::Index i = 0; i < s.G().rows(); ++i)
    if (!std::isinf(s.rho()[i])) gain -= s.rho()[i] * std::max(work.Gd[i], 0.0);
  if (!(gain > 0.0)) return kNone;
  // Starting from 0 drops negative entries of Gd, which a hard row permits.
  double worst = 0.0;
  for (Eigen::Index i = 0; i < s.G().rows(); ++i)
    if (std::isinf(s.rho()[i])) worst = nan_max(worst, work.Gd[i] * s.unscale_ineq()[i]);
  work.Qd.noalias() = s.Q() * d;
  worst = nan_max(worst, weighted_inf_norm(work.Qd, s.unscale_dual()));
  if (s.A().rows() > 0) {
    work.Ad.noalias() = s.A() * d;
    worst = nan_max(worst, weighted_inf_norm(work.Ad, s.unscale_eq()));
  }
  if (std::isnan(worst) || worst <= 0.0) return worst;
  return tol.abs > 0.0 ? worst * s.c() / gain / tol.abs : kNone;
}

}  // namespace cordavex
