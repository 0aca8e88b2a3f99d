#include "dispatch/solved_check.h"

#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "dispatch/record_figures.h"

namespace cordavex {
namespace {

// Running maximum of residual / allowance; NaN sticks.
struct Worst {
  double eps;
  double value = 0.0;
  void add(double residual, double scale) {
    const double allowed = eps + kSolvedRoundingFactor * scale;
    const double ratio = residual <= 0.0 ? 0.0 : residual / allowed;
    if (std::isnan(value)) return;
    value = std::isnan(ratio) || std::isnan(allowed) ? NAN : std::max(value, ratio);
  }
};

// The magnitudes of the products each residual is made of: what rounding in
// forming it can reach.
struct RoundingScales {
  Vector stationarity, Ax, Gx, Sx;
};

RoundingScales FormScales(const ProblemView& pr, const Vector& abs_x, const Vector& abs_y,
                          const Vector& abs_z) {
  RoundingScales scales;
  scales.Sx = 0.5 * (pr.Q.cwiseAbs() * abs_x + pr.Q.cwiseAbs().transpose() * abs_x);
  scales.stationarity = scales.Sx + pr.q.cwiseAbs() + pr.A.cwiseAbs().transpose() * abs_y +
                        pr.G.cwiseAbs().transpose() * abs_z;
  scales.Ax = pr.A.cwiseAbs() * abs_x;
  scales.Gx = pr.G.cwiseAbs() * abs_x;
  return scales;
}

// The largest residual over its allowance; without `scales`, over eps_abs
// alone.
double WorstRatio(const ProblemView& pr, double eps_abs, const Solution& s,
                  const RecordProducts& products, const RoundingScales* scales, bool gap) {
  Worst worst{eps_abs};
  auto scale = [&](const Vector RoundingScales::*part, Eigen::Index i) {
    return scales == nullptr ? 0.0 : (scales->*part)[i];
  };
  for (Eigen::Index j = 0; j < pr.n; ++j)
    worst.add(std::abs(products.stationarity[j]), scale(&RoundingScales::stationarity, j));
  for (Eigen::Index i = 0; i < pr.m; ++i)
    worst.add(std::abs(products.Ax[i] - pr.b[i]),
              scale(&RoundingScales::Ax, i) + std::abs(pr.b[i]));

  double penalty_scale = 0.0;
  for (Eigen::Index i = 0; i < pr.p; ++i) {
    const double v = s.violation[i], z = s.z[i], weight = pr.rho[i];
    const double row_scale = scale(&RoundingScales::Gx, i) + std::abs(pr.h[i]) + std::abs(v);
    worst.add(products.Gx[i] - pr.h[i] - v, row_scale);
    worst.add(-v, std::abs(v));
    worst.add(-z, std::abs(z));
    if (std::isinf(weight)) {
      worst.add(v, row_scale);
    } else {
      worst.add(z - weight, std::max(std::abs(z), weight));
      worst.add(std::abs(s.violation_dual[i] - (weight - z)),
                std::max({std::abs(z), weight, std::abs(s.violation_dual[i])}));
      // rho_i v_i carries the rounding of G_i x - h_i, rho_i times over.
      if (v != 0.0) penalty_scale += weight * row_scale;
    }
  }

  if (gap) {
    // The duality gap: the elastic objective less that of the dual point.
    const double scale =
        scales == nullptr ? 0.0
                          : s.x.cwiseAbs().dot(scales->Sx) + pr.q.cwiseAbs().dot(s.x.cwiseAbs()) +
                                pr.b.cwiseAbs().dot(s.y.cwiseAbs()) +
                                BoundTerm(pr.h.cwiseAbs(), s.z.cwiseAbs()) + penalty_scale;
    worst.add(std::abs(products.gap), scale);
  }
  return worst.value;
}

}  // namespace

double SolvedViolation(const ProblemView& pr, double eps_abs, const Solution& s,
                       const std::optional<RecordProducts>& products, bool gap) {
  if (!products || s.violation_dual.size() != pr.p) return NAN;
  // Every allowance is at least eps_abs, so a record whose residuals are all
  // within eps_abs passes without the scales, which cost a pass over |Q|,
  // |A| and |G| each way.
  const double within_eps = WorstRatio(pr, eps_abs, s, *products, nullptr, gap);
  if (within_eps <= 1.0 || std::isnan(within_eps)) return within_eps;
  const RoundingScales scales = FormScales(pr, s.x.cwiseAbs(), s.y.cwiseAbs(), s.z.cwiseAbs());
  return WorstRatio(pr, eps_abs, s, *products, &scales, gap);
}

double SolvedViolation(const ProblemView& pr, double eps_abs, const Solution& s, bool gap) {
  return SolvedViolation(pr, eps_abs, s, ProductsOf(pr, s), gap);
}

void DemoteUnverified(const ProblemView& problem, double eps_abs, Solution& s,
                      const std::optional<RecordProducts>& products, bool gap) {
  if (!s.solved()) return;
  if (SolvedViolation(problem, eps_abs, s, products, gap) <= 1.0) return;
  s.status = Status::NumericalError;
}

}  // namespace cordavex
