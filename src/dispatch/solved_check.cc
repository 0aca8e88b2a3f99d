/*
 * Turns each optimality condition of a solved record into a ratio of residual to allowance, keeps
 * the worst one, and withdraws the claim when that ratio is not at most 1. The matrix products are
 * formed beforehand and passed in, so they must belong to the same vectors as the record being
 * judged.
 */
#include "dispatch/solved_check.h"

#include <algorithm>
#include <cmath>

#include "dispatch/record_figures.h"

namespace cordavex {
namespace {

// Running maximum of residual / allowance; NaN sticks.
struct Worst {
  double eps;
  double value = 0.0;
  void add(double residual, double scale = 0.0) {
    // With eps 1e-9 and scale 1e6 the allowance is 1e-9 + 1e-8 = 1.1e-8, so a residual of 5.5e-9
    // gives 0.5.
    const double allowed = eps + kSolvedRoundingFactor * scale;
    // One-sided conditions arrive as signed differences, so a negative one counts as met; the
    // branch also avoids 0/0 when the allowance is zero.
    const double ratio = residual <= 0.0 ? 0.0 : residual / allowed;
    if (std::isnan(value)) return;
    // std::max(value, NaN) would return value and lose the NaN.
    value = std::isnan(ratio) || std::isnan(allowed) ? NAN : std::max(value, ratio);
  }
};

}  // namespace

double GapRounding(const ProblemView& pr, const Solution& s, const RecordProducts& products) {
  double penalty = 0.0;
  // A hard row is skipped because inf * 0 is NaN.
  for (Eigen::Index i = 0; i < pr.p; ++i)
    if (!std::isinf(pr.rho[i])) penalty += pr.rho[i] * std::abs(s.violation[i]);
  const Vector abs_x = s.x.cwiseAbs();
  const double magnitudes = abs_x.dot(products.Sx.cwiseAbs()) + pr.q.cwiseAbs().dot(abs_x) +
                            pr.b.cwiseAbs().dot(s.y.cwiseAbs()) +
                            BoundTerm(pr.h.cwiseAbs(), s.z.cwiseAbs()) + penalty;
  return kGapRoundingMargin * magnitudes;
}

double SolvedViolation(const ProblemView& pr, double eps_abs, const Solution& s,
                       const std::optional<RecordProducts>& products, bool gap) {
  if (!products || s.violation_dual.size() != pr.p) return NAN;
  Worst worst{eps_abs};
  for (Eigen::Index j = 0; j < pr.n; ++j) worst.add(std::abs(products->stationarity[j]));
  for (Eigen::Index i = 0; i < pr.m; ++i) worst.add(std::abs(products->Ax[i] - pr.b[i]));
  for (Eigen::Index i = 0; i < pr.p; ++i) {
    const double v = s.violation[i], z = s.z[i], weight = pr.rho[i];
    worst.add(products->Gx[i] - pr.h[i] - v);
    worst.add(-v);
    worst.add(-z);
    if (std::isinf(weight)) {
      // Together with the -v test this holds |v| to eps.
      worst.add(v);
    } else {
      // z at its bound rho carries the rounding of rho itself.
      worst.add(z - weight, std::max(std::abs(z), weight));
      worst.add(std::abs(s.violation_dual[i] - (weight - z)),
                std::max({std::abs(z), weight, std::abs(s.violation_dual[i])}));
    }
  }
  if (gap) worst.add(std::abs(products->gap) + GapRounding(pr, s, *products));
  return worst.value;
}

double SolvedViolation(const ProblemView& pr, double eps_abs, const Solution& s, bool gap) {
  return SolvedViolation(pr, eps_abs, s, ProductsOf(pr, ProblemProducts(pr), s), gap);
}

void DemoteUnverified(const ProblemView& problem, double eps_abs, Solution& s,
                      const std::optional<RecordProducts>& products, bool gap) {
  if (!s.solved()) return;
  // NaN compares false here, so a record that could not be measured is demoted too.
  if (SolvedViolation(problem, eps_abs, s, products, gap) <= 1.0) return;
  s.status = Status::NumericalError;
}

}  // namespace cordavex
