/*
 * Tests whether a record's claim to be solved holds. SolvedViolation sets each residual against
 * its allowance and returns the worst ratio; DemoteUnverified compares that with 1, first at the
 * call's tolerances and then at their floor, and lowers the status if needed. GapRounding
 * separately estimates the rounding error in the gap.
 */
#include "dispatch/checks/solved_check.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/elastic.h"
#include "dispatch/checks/record_figures.h"

namespace cordavex {
double GapRounding(const ProblemView& pr, const Solution& s, const RecordProducts& products) {
  // Absolute values keep terms from cancelling: x'Sx = 1e6 and q'x = -1e6 sum to 0, yet contribute
  // at least 2e6 here, a rounding of about 4.4e-10.
  const double penalty = elastic_cost(pr.rho, s.violation.cwiseAbs());
  const Vector abs_x = s.x.cwiseAbs();
  const double magnitudes = abs_x.dot(products.Sx.cwiseAbs()) + pr.q.cwiseAbs().dot(abs_x) +
                            pr.b.cwiseAbs().dot(s.y.cwiseAbs()) +
                            BoundTerm(pr.h.cwiseAbs(), s.z.cwiseAbs()) + penalty;
  return std::numeric_limits<double>::epsilon() * magnitudes;
}

double SolvedViolation(const ProblemView& pr, const Tolerance& tol, const Solution& s,
                       const std::optional<RecordProducts>& products, bool gap) {
  // The loop below indexes violation_dual, whose length ProductsOf does not compare.
  if (!products || s.violation_dual.size() != pr.p) return NAN;
  if (tol.refusal() != 0.0) return tol.refusal();
  // Allowances are never negative here (the refusal above), so every ratio
  // is of a residual to a non-negative allowance.
  WorstRatio worst;
  const double primal = tol.allowance(products->primal_size);
  const double dual = tol.allowance(products->dual_size);
  for (Eigen::Index j = 0; j < pr.n; ++j) worst.add(std::abs(products->stationarity[j]), dual);
  for (Eigen::Index i = 0; i < pr.m; ++i) worst.add(std::abs(products->Ax[i] - pr.b[i]), primal);
  for (Eigen::Index i = 0; i < pr.p; ++i) {
    const double v = s.violation[i], z = s.z[i], weight = pr.rho[i];
    worst.add(products->Gx[i] - pr.h[i] - v, primal);
    worst.add(-v, primal);
    if (std::isinf(weight)) {
      worst.add(v, primal);
      // The size leaves out the weight, which is infinite here and would swamp |z|.
      worst.add(-z, tol.allowance(std::abs(z)));
    } else {
      // z at its bound rho carries the rounding of rho itself.
      const double size = std::max(std::abs(z), weight);
      const double bound = tol.allowance(size) + kRoundingAllowance * size;
      worst.add(-z, tol.allowance(size));
      worst.add(z - weight, bound);
      const double vd = s.violation_dual[i];
      // With weight 10, z = 4 and vd = 6.1, the mismatch is 0.1 and the size 10.
      const double vd_size = std::max(size, std::abs(vd));
      worst.add(std::abs(vd - (weight - z)), tol.allowance(vd_size) + kRoundingAllowance * vd_size);
    }
  }
  if (gap) worst.add(std::abs(products->gap), tol.allowance(products->gap_size));
  return worst.value;
}

double SolvedViolation(const ProblemView& pr, const Tolerance& tol, const Solution& s, bool gap) {
  return SolvedViolation(pr, tol, s, ProductsOf(pr, ProblemProducts(pr), s), gap);
}

void DemoteUnverified(const ProblemView& problem, const Tolerance& tol, Solution& s,
                      const std::optional<RecordProducts>& products, bool gap) {
  if (!s.solved()) return;
  // A NaN violation fails this comparison and the next one, so such a record ends as
  // NumericalError.
  if (SolvedViolation(problem, tol, s, products, gap) <= 1.0) return;
  s.status = SolvedViolation(problem, tol.at_floor(), s, products, gap) <= 1.0
                 ? Status::AlmostSolved
                 : Status::NumericalError;
}

}  // namespace cordavex
