// The last guard before a record leaves the library: a record that claims to
// be solved must satisfy, in the caller's units, the conditions its own
// vectors can be checked against.
#ifndef CORDAVEX_DISPATCH_SOLVED_CHECK_H_
#define CORDAVEX_DISPATCH_SOLVED_CHECK_H_

#include <optional>

#include "common/problem.h"
#include "common/solution.h"
#include "dispatch/record_figures.h"

namespace cordavex {

// The rounding of a number compared with itself: a multiplier at its bound
// rho, and violation_dual against rho - z, may differ from what they are
// compared with by a few rounding units of their own size, which no eps_abs
// below those units could absorb; 1e-14 is about 45 units. Certificates of
// infeasibility (dispatch/certificate_check.h) allow it on their products.
inline constexpr double kSolvedRoundingFactor = 1e-14;

// One rounding unit: the duality gap passes when it is within eps_abs by
// this much of the sum of the magnitudes of its terms. Its partial sums reach
// the size of the objective, and another order of summation differs from this
// one in their last places: at a unit of that sum above eps_abs, whether the
// gap comes out below eps_abs is the luck of the order.
inline constexpr double kGapRoundingMargin = 2.220446049250313e-16;

// kGapRoundingMargin times the sum of the magnitudes of the gap's terms
// |x|'|Sx| + |q|'|x| + |b|'|y| + |h|'|z| + sum over finite rho of rho_i |v_i|:
// when this alone exceeds eps_abs, no point near the record passes.
double GapRounding(const ProblemView& problem, const Solution& s, const RecordProducts& products);

// Largest violation, relative to eps_abs, of the conditions a solved record
// must meet (1 or less passes; NaN for non-finite entries):
//   stationarity  |S x + q + A'y + G'z|, S = (Q + Q')/2
//   equality rows |A x - b|
//   inequality rows G x - h <= violation, violation >= 0 (and <= 0 for a
//                 hard row, rho = +inf)
//   multipliers   z >= 0, and z <= rho, violation_dual = rho - z for finite
//                 rho (these two to eps_abs plus kSolvedRoundingFactor times
//                 the values compared)
//   duality gap   |x'Sx + q'x + b'y + h'z + sum over finite rho of rho_i v_i|
//                 plus kGapRoundingMargin times the sum of the magnitudes of
//                 those terms, when `gap` is set
// Each figure is held to eps_abs as the caller asked, whatever the size of
// the terms it is formed from: where their rounding alone reaches eps_abs, a
// point as good as double precision allows is still not reported solved (the
// caller asked for more than the data's units can show).
// A nominal record is held to all of them. The relaxed record of pdal and ipm
// (target_kappa > 0) meets all but the gap: its violation is the relaxed t,
// which lies strictly above G x - h, and its multipliers solve the smoothed
// problem, whose gap is the relaxation's own.
double SolvedViolation(const ProblemView& problem, double eps_abs, const Solution& s, bool gap);
// The same from the products ProductsOf gave the record.
double SolvedViolation(const ProblemView& problem, double eps_abs, const Solution& s,
                       const std::optional<RecordProducts>& products, bool gap);

// Demotes a record whose `solved` claim fails SolvedViolation to
// Status::NumericalError; leaves every other record alone. `products` are
// those ProductsOf gave the record.
void DemoteUnverified(const ProblemView& problem, double eps_abs, Solution& s,
                      const std::optional<RecordProducts>& products, bool gap);

}  // namespace cordavex

#endif  // CORDAVEX_DISPATCH_SOLVED_CHECK_H_
