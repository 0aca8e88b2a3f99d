#include "dispatch/solved_check.h"

#include <algorithm>
#include <cmath>

#include "common/norms.h"

namespace cordavex {
namespace {

// Running maximum of residual / allowance; NaN sticks.
struct Worst {
  double eps;
  double value = 0.0;
  void add(double residual, double scale) {
    const double allowed = kSolvedToleranceFactor * eps + kSolvedRoundingFactor * scale;
    const double ratio = residual <= 0.0 ? 0.0 : residual / allowed;
    if (std::isnan(value)) return;
    value = std::isnan(ratio) || std::isnan(allowed) ? NAN : std::max(value, ratio);
  }
};

}  // namespace

double SolvedViolation(const ProblemView& pr, double eps_abs, const Solution& s) {
  if (s.x.size() != pr.n || s.y.size() != pr.m || s.z.size() != pr.p ||
      s.violation.size() != pr.p || s.violation_dual.size() != pr.p)
    return NAN;
  Worst worst{eps_abs};

  const Vector Sx = 0.5 * (pr.Q * s.x + pr.Q.transpose() * s.x);
  const Vector Aty = pr.A.transpose() * s.y, Gtz = pr.G.transpose() * s.z;
  worst.add(inf_norm(Sx + pr.q + Aty + Gtz),
            std::max({inf_norm(Sx), inf_norm(pr.q), inf_norm(Aty), inf_norm(Gtz)}));
  const Vector Ax = pr.A * s.x;
  worst.add(inf_norm(Ax - pr.b), std::max(inf_norm(Ax), inf_norm(pr.b)));

  const Vector Gx = pr.G * s.x;
  for (Eigen::Index i = 0; i < pr.p; ++i) {
    const double v = s.violation[i], z = s.z[i], weight = pr.rho[i];
    const double row_scale = std::max({std::abs(Gx[i]), std::abs(pr.h[i]), std::abs(v)});
    worst.add(Gx[i] - pr.h[i] - v, row_scale);
    worst.add(-v, row_scale);
    worst.add(-z, std::abs(z));
    if (std::isinf(weight)) {
      worst.add(v, row_scale);
    } else {
      worst.add(z - weight, std::max(std::abs(z), weight));
      worst.add(std::abs(s.violation_dual[i] - (weight - z)),
                std::max({std::abs(z), weight, std::abs(s.violation_dual[i])}));
    }
  }
  return worst.value;
}

void DemoteUnverified(const ProblemView& problem, double eps_abs, Solution& s) {
  if (!s.solved()) return;
  if (SolvedViolation(problem, eps_abs, s) <= 1.0) return;
  s.status = Status::NumericalError;
}

}  // namespace cordavex
