// The rule every residual of a solved claim is judged by, in the caller's
// units: a residual passes when it is at most eps_abs + eps_rel * size, size
// being the largest of the terms it is made of (the check of a record,
// dispatch/checks/solved_check.h, says which for each residual). The absolute part
// judges small data, the relative part large data, so that a tolerance means
// the same in any units once eps_rel > 0; eps_rel = 0 is the absolute rule.
#ifndef CORDAVEX_COMMON_TOLERANCE_H_
#define CORDAVEX_COMMON_TOLERANCE_H_

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/norms.h"

namespace cordavex {

// The relative accuracy that double precision can state of a residual whose
// terms reach `size`: a thousand rounding units, 1e3 * 2^-52. A record that
// misses its tolerances but meets them with this added to eps_rel stopped at
// the rounding floor of its data, and is reported almost solved.
inline constexpr double kAlmostSolvedRel = 1e3 * 2.220446049250313e-16;

// The rounding floor of the methods' own tests: a measure whose terms reach
// `size` cannot be computed to better than a few rounding units of it, and
// the check of a solved claim allows the rounding of a multiplier at its
// bound at this factor (dispatch/checks/solved_check.h). A method whose measures
// have all been within their tolerances plus kRoundingAllowance times their
// size, without improving, for kFloorIterations iterations has reached that
// floor and stops: further iterations would only spin on rounding.
inline constexpr double kRoundingAllowance = 1e-14;
inline constexpr int kFloorIterations = 5;

struct Tolerance {
  double abs;
  double rel;

  // eps_abs + eps_rel * size. Under the absolute rule the size is not read,
  // so an infinite size never makes 0 * inf = NaN; a NaN tolerance gives NaN,
  // which no comparison passes.
  double allowance(double size) const { return rel == 0.0 ? abs : abs + rel * size; }

  // Strict, as the methods' own stopping tests are: NaN never passes.
  bool met_by(double residual, double size) const { return allowance(size) > residual; }

  // The tolerances widened by the rounding floor (kAlmostSolvedRel).
  Tolerance at_floor() const { return {abs, rel + kAlmostSolvedRel}; }

  // What the checks of a record report before reading it: NaN for a NaN
  // part, +inf for a negative one, which no point can meet, and 0 (no
  // objection) otherwise.
  double refusal() const {
    if (std::isnan(abs) || std::isnan(rel)) return NAN;
    return abs >= 0.0 && rel >= 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
  }
};

// The running maximum of residual / allowance over the residuals of a check;
// NaN sticks. A residual at or below 0 passes whatever its allowance, and a
// positive one against a zero allowance gives +inf; a NaN residual or
// allowance makes the whole check NaN, which no comparison passes.
struct WorstRatio {
  double value = 0.0;
  void add(double residual, double allowed) {
    const double ratio = residual <= 0.0 ? 0.0 : residual / allowed;
    if (std::isnan(value)) return;
    value = std::isnan(ratio) || std::isnan(allowed) ? NAN : std::max(value, ratio);
  }
};

// A method's three measures in the caller's units and the sizes of the terms
// each is made of, which its stopping tests judge.
struct Measures {
  double primal, dual, gap;
  double primal_size, dual_size, gap_size;
};

// Every measure within its tolerance (strict: NaN never is).
inline bool MeetsTolerance(const Tolerance& tol, const Measures& m) {
  return tol.met_by(m.primal, m.primal_size) && tol.met_by(m.dual, m.dual_size) &&
         tol.met_by(m.gap, m.gap_size);
}

// Every measure within its tolerance plus kRoundingAllowance times the size of
// its terms: as close as rounding lets the measures come to 0.
inline bool AtRoundingFloor(const Tolerance& tol, const Measures& m) {
  const Tolerance floor{tol.abs, tol.rel + kRoundingAllowance};
  return MeetsTolerance(floor, m);
}

// The largest measure over its tolerance, which the stall and floor rules
// watch.
inline double DistanceToTolerance(const Tolerance& tol, const Measures& m) {
  return nan_max({m.primal / tol.allowance(m.primal_size), m.dual / tol.allowance(m.dual_size),
                  m.gap / tol.allowance(m.gap_size)});
}

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_TOLERANCE_H_
