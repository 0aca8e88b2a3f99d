// The last guard before a record leaves the library: a record that claims to
// be solved must satisfy, in the caller's units, the conditions its own
// vectors can be checked against, within the tolerances of the call
// (common/tolerance.h).
#ifndef CORDAVEX_DISPATCH_CHECKS_SOLVED_CHECK_H_
#define CORDAVEX_DISPATCH_CHECKS_SOLVED_CHECK_H_

#include <optional>

#include "common/problem.h"
#include "common/solution.h"
#include "common/tolerance.h"
#include "dispatch/checks/record_figures.h"

namespace cordavex {

// One rounding unit times the sum of the magnitudes of the gap's terms
// |x|'|Sx| + |q|'|x| + |b|'|y| + |h|'|z| + sum over finite rho of rho_i |v_i|:
// how far another order of summation may move the computed gap. When this
// alone exceeds the gap's allowance, no re-solve can bring the gap within it.
double GapRounding(const ProblemView& problem, const Solution& s, const RecordProducts& products);

// Largest violation, relative to its allowance, of the conditions a solved
// record must meet (1 or less passes; +inf for a negative tolerance, which no
// point meets; NaN for non-finite entries). The allowance of each is
// tol.allowance(size) with the size of RecordProducts:
//   primal_size  |A x - b|, (G x - h - v)^+, (-v)^+, and v on a hard row
//                (rho = +inf)
//   dual_size    |S x + q + A'y + G'z|, S = (Q + Q')/2
//   gap_size     |x'Sx + q'x + b'y + h'z + sum over finite rho of rho_i v_i|,
//                when `gap` is set
// and for the multipliers of each row, with size max(|z_i|, rho_i):
//   z >= 0, and for finite rho z <= rho and violation_dual = rho - z, these
//   two with kRoundingAllowance times the size added: a multiplier at its
//   bound rho may differ from it by a few rounding units of its own size,
//   which no eps_abs below those units could absorb (1e-14 is about 45 units).
//   Certificates of infeasibility (dispatch/checks/certificate_check.h) allow the
//   same on their products.
// The figures a record reports (MeasureRecord) are these residuals: primal,
// dual (stationarity and the multiplier bounds) and gap, as computed here.
// A nominal record is held to all of them. The relaxed record of pdal and ipm
// (target_kappa > 0) meets all but the gap: its violation is the relaxed t,
// which lies strictly above G x - h, and its multipliers solve the smoothed
// problem, whose gap is the relaxation's own.
double SolvedViolation(const ProblemView& problem, const Tolerance& tol, const Solution& s,
                       bool gap);
// The same from the products ProductsOf gave the record.
double SolvedViolation(const ProblemView& problem, const Tolerance& tol, const Solution& s,
                       const std::optional<RecordProducts>& products, bool gap);

// Leaves a record whose `solved` claim passes SolvedViolation alone. One that
// fails it but passes at tol.at_floor() stopped where only the rounding of
// its data stands between it and the tolerances: Status::AlmostSolved. Any
// other is demoted to Status::NumericalError. Records that claim no success
// are left alone. `products` are those ProductsOf gave the record.
void DemoteUnverified(const ProblemView& problem, const Tolerance& tol, Solution& s,
                      const std::optional<RecordProducts>& products, bool gap);

}  // namespace cordavex

#endif  // CORDAVEX_DISPATCH_CHECKS_SOLVED_CHECK_H_
