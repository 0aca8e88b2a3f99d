#include "dispatch/checks/certificate_check.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/certificate_tolerance.h"
#include "common/norms.h"
#include "dispatch/checks/record_figures.h"
#include "dispatch/checks/solved_check.h"

namespace cordavex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The running maximum of residual / allowance at unit gain (WorstRatio). The
// entries arrive unnormalised: a residual r of a certificate with gain c is
// r / c at unit gain, and so is the scale of its terms.
struct Worst {
  double eps;
  double rel;
  double gain;
  WorstRatio worst;
  void add(double residual, double scale) {
    worst.add(residual,
              kCertificateToleranceFactor * eps * gain + (kRoundingAllowance + rel) * scale);
  }
  double value() const { return worst.value; }
};

// Whether the gain is positive and above the rounding of the products that
// formed it, as a ratio (1 or less passes).
double GainViolation(double gain, double scale) {
  if (std::isnan(gain) || std::isnan(scale)) return NAN;
  if (!(gain > 0.0)) return kInf;
  return kRoundingAllowance * scale / gain;
}

}  // namespace

double PrimalCertificateViolation(const ProblemView& pr, const Tolerance& tol, ConstVectorRef y,
                                  ConstVectorRef z) {
  if (y.size() != pr.m || z.size() != pr.p) return NAN;
  if (!y.allFinite() || !z.allFinite()) return NAN;
  if (tol.refusal() != 0.0) return tol.refusal();
  for (Eigen::Index i = 0; i < pr.p; ++i)
    if (z[i] < 0.0 || (std::isfinite(pr.rho[i]) && z[i] != 0.0)) return kInf;

  const double gain = -(pr.b.dot(y) + BoundTerm(pr.h, z));
  const double gain_scale = pr.b.cwiseAbs().dot(y.cwiseAbs()) + BoundTerm(pr.h.cwiseAbs(), z);
  double worst = GainViolation(gain, gain_scale);
  if (!(worst <= 1.0)) return worst;

  const Vector r = pr.A.transpose() * y + pr.G.transpose() * z;
  const Vector scale = pr.A.cwiseAbs().transpose() * y.cwiseAbs() + pr.G.cwiseAbs().transpose() * z;
  Worst w{CertificateEps(tol.abs), tol.rel, gain, {}};
  for (Eigen::Index j = 0; j < pr.n; ++j) w.add(std::abs(r[j]), scale[j]);
  return nan_max(worst, w.value());
}

double DualCertificateViolation(const ProblemView& pr, const Tolerance& tol, ConstVectorRef d) {
  if (d.size() != pr.n) return NAN;
  if (!d.allFinite()) return NAN;
  if (tol.refusal() != 0.0) return tol.refusal();
  const Vector abs_d = d.cwiseAbs();
  const Vector Gd = pr.G * d;
  const Vector Gd_scale = pr.G.cwiseAbs() * abs_d;

  // The slope of the elastic objective along d: q'd plus the price of the rows
  // with a finite weight that d pushes past their bound.
  double gain = -pr.q.dot(d);
  double gain_scale = pr.q.cwiseAbs().dot(abs_d);
  for (Eigen::Index i = 0; i < pr.p; ++i) {
    const double weight = pr.rho[i];
    if (std::isinf(weight)) continue;
    if (Gd[i] > 0.0) gain -= weight * Gd[i];
    gain_scale += weight * Gd_scale[i];
  }
  double worst = GainViolation(gain, gain_scale);
  if (!(worst <= 1.0)) return worst;

  Worst w{CertificateEps(tol.abs), tol.rel, gain, {}};
  // S d with S = (Q + Q')/2, the part of Q the objective sees.
  const Vector Sd = 0.5 * (pr.Q * d + pr.Q.transpose() * d);
  const Vector Sd_scale = 0.5 * (pr.Q.cwiseAbs() * abs_d + pr.Q.cwiseAbs().transpose() * abs_d);
  for (Eigen::Index j = 0; j < pr.n; ++j) w.add(std::abs(Sd[j]), Sd_scale[j]);
  const Vector Ad = pr.A * d;
  const Vector Ad_scale = pr.A.cwiseAbs() * abs_d;
  for (Eigen::Index i = 0; i < pr.m; ++i) w.add(std::abs(Ad[i]), Ad_scale[i]);
  for (Eigen::Index i = 0; i < pr.p; ++i)
    if (std::isinf(pr.rho[i])) w.add(Gd[i], Gd_scale[i]);
  return nan_max(worst, w.value());
}

void DemoteUncertified(const ProblemView& problem, const Tolerance& tol, Solution& s) {
  if (s.status == Status::PrimalInfeasible) {
    if (PrimalCertificateViolation(problem, tol, s.y, s.z) <= 1.0) {
      const double gain = -(problem.b.dot(s.y) + BoundTerm(problem.h, s.z));
      s.y /= gain;
      s.z /= gain;
    } else {
      s.status = Status::NumericalError;
    }
  } else if (s.status == Status::DualInfeasible) {
    if (DualCertificateViolation(problem, tol, s.x) <= 1.0) {
      s.x /= inf_norm(s.x);
    } else {
      s.status = Status::NumericalError;
    }
  }
}

}  // namespace cordavex
