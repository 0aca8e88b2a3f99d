/*
 * Recomputes a record's primal and dual residuals, duality gap and objective from the problem data
 * and the record's vectors alone.
 */
#include "dispatch/record_figures.h"

#include <cmath>
#include <limits>

#include "common/norms.h"

namespace cordavex {

RecordFigures MeasureRecord(const ProblemView& pr, const Solution& s) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (s.x.size() != pr.n || s.y.size() != pr.m || s.z.size() != pr.p || s.violation.size() != pr.p)
    return {kNaN, kNaN, kNaN, kNaN};
  const Vector Sx = 0.5 * (pr.Q * s.x + pr.Q.transpose() * s.x);
  const Vector stationarity = Sx + pr.q + pr.A.transpose() * s.y + pr.G.transpose() * s.z;
  double primal = inf_norm(pr.A * s.x - pr.b);
  double dual = inf_norm(stationarity);
  double penalty = 0.0;
  const Vector Gx = pr.G * s.x;
  for (Eigen::Index i = 0; i < pr.p; ++i) {
    const double weight = pr.rho[i], z = s.z[i];
    // A hard row (infinite weight) ignores its recorded violation, so any excess of Gx over h
    // counts in full.
    const double v = std::isinf(weight) ? 0.0 : s.violation[i];
    primal = nan_max({primal, Gx[i] - pr.h[i] - v, -v});
    // Multipliers belong in [0, weight]: z = 12 against weight 10 is a residual of 2.
    dual = nan_max({dual, -z, z - weight});
    // Skipped on hard rows, where infinity times 0 would be NaN.
    if (!std::isinf(weight)) penalty += weight * v;
  }
  const double xSx = s.x.dot(Sx), qx = pr.q.dot(s.x);
  const double dual_terms = pr.b.dot(s.y) + pr.h.dot(s.z);
  // The dual objective is -x'Sx/2 - b'y - h'z, so primal minus dual holds x'Sx whole.
  return {primal, dual, std::abs(xSx + qx + dual_terms + penalty), 0.5 * xSx + qx + penalty};
}

}  // namespace cordavex
