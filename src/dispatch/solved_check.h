// The last guard before a record leaves the library: a record that claims to
// be solved must satisfy, in the caller's units, the conditions its own
// vectors can be checked against.
#ifndef CORDAVEX_DISPATCH_SOLVED_CHECK_H_
#define CORDAVEX_DISPATCH_SOLVED_CHECK_H_

#include "common/problem.h"
#include "common/solution.h"

namespace cordavex {

// The allowance for rounding on top of eps_abs: a residual r passes when
//   r <= kSolvedToleranceFactor * eps_abs + kSolvedRoundingFactor * scale,
// where scale is the largest magnitude of the terms r is made of. The factor
// 100 covers the das linear programs, whose residuals reach about 11 eps_abs
// in the caller's units after unscaling; 1e-12 is a few thousand rounding
// units, what the products of an n <= 1000 solve accumulate.
inline constexpr double kSolvedToleranceFactor = 100.0;
inline constexpr double kSolvedRoundingFactor = 1e-12;

// Largest violation, relative to the allowance above, of the conditions a
// solved record must meet (1 or less passes; NaN for non-finite entries):
//   stationarity  |S x + q + A'y + G'z|, S = (Q + Q')/2
//   equality rows |A x - b|
//   inequality rows G x - h <= violation, violation >= 0 (and <= 0 for a
//                 hard row, rho = +inf)
//   multipliers   0 <= z <= rho, violation_dual = rho - z (finite rho)
// The relaxed record of pdal and ipm meets the same conditions (its violation
// is the relaxed t, which lies strictly above G x - h).
double SolvedViolation(const ProblemView& problem, double eps_abs, const Solution& s);

// Demotes a record whose `solved` claim fails SolvedViolation to
// Status::NumericalError; leaves every other record alone.
void DemoteUnverified(const ProblemView& problem, double eps_abs, Solution& s);

}  // namespace cordavex

#endif  // CORDAVEX_DISPATCH_SOLVED_CHECK_H_
