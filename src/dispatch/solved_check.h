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

// The allowance for rounding on top of eps_abs: a residual r passes when
//   r <= eps_abs + kSolvedRoundingFactor * scale,
// where scale is the sum of the magnitudes of the products r is made of (for
// an entry of S x + q + A'y + G'z: (|S||x| + |q| + |A|'|y| + |G|'|z|)_j).
// Forming r in double precision alone errs by up to a few rounding units
// times that sum for sums of random sign, and a backward-stable solve leaves a
// residual of the same order; 1e-14 is about 45 rounding units, a margin
// over both that still exposes a residual a solver could have reduced.
inline constexpr double kSolvedRoundingFactor = 1e-14;

// Largest violation, relative to the allowance above, of the conditions a
// solved record must meet (1 or less passes; NaN for non-finite entries). A
// record within eps_abs everywhere is judged against eps_abs alone, which
// gives the same verdict (every allowance is at least eps_abs) with a value
// that bounds the ratio from above. The conditions:
//   stationarity  |S x + q + A'y + G'z|, S = (Q + Q')/2
//   equality rows |A x - b|
//   inequality rows G x - h <= violation, violation >= 0 (and <= 0 for a
//                 hard row, rho = +inf)
//   multipliers   0 <= z <= rho, violation_dual = rho - z (finite rho)
//   duality gap   |x'Sx + q'x + b'y + h'z + sum over finite rho of rho_i v_i|,
//                 when `gap` is set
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
