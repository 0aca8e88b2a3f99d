// The guard on infeasibility claims: a record that claims PrimalInfeasible or
// DualInfeasible must carry a certificate (see common/solution.h) that proves
// it in the caller's units, as a solved claim must satisfy the optimality
// conditions (dispatch/checks/solved_check.h).
//
// Both certificates are checked after scaling to a unit gain: the primal one
// to b'y + h'z = -1, the dual one to q'd + sum_i rho_i max(0, G_i d) = -1 (sum
// over the rows with a finite weight). Each remaining condition, an equation
// that should be 0 or an inequality that should be <= 0, passes when its
// entry r satisfies
//   r <= kCertificateToleranceFactor * eps + (kRoundingAllowance + eps_rel) * scale,
// with eps = CertificateEps(eps_abs), eps_abs but at most 1e-8
// (common/certificate_tolerance.h), where scale is the magnitude of
// the terms r is made of (|A|'|y| + |G|'|z| for A'y + G'z, |A||d| for A d, and
// so on). The first term is what makes a certificate of a problem that is in
// fact feasible (resp. bounded) impossible unless that problem's solutions
// are huge: when x is feasible, 1 + (A'y + G'z)'x <= 0 forces
// ||A'y + G'z||_inf >= 1 / ||x||_1, so a passing certificate proves that no
// feasible point has ||x||_1 below 1 / (kCertificateToleranceFactor * eps)
// (1e7 at eps_abs = 1e-9, 1e6 at least), and likewise a passing direction
// proves that no primal-dual optimum has
// ||(x, y, z)||_1 below that. The gain itself must exceed the rounding of the
// products that form it (kRoundingAllowance of |b|'|y| + |h|'|z|, resp.
// |q|'|d| + sum rho_i |G_i||d|): a gain at rounding level proves nothing.
// The sign conditions are exact: z_i >= 0, and z_i = 0 on rows with a finite
// weight.
#ifndef CORDAVEX_DISPATCH_CHECKS_CERTIFICATE_CHECK_H_
#define CORDAVEX_DISPATCH_CHECKS_CERTIFICATE_CHECK_H_

#include "common/certificate_tolerance.h"
#include "common/dense.h"
#include "common/problem.h"
#include "common/solution.h"
#include "common/tolerance.h"

namespace cordavex {

// Largest violation, relative to its allowance, of the conditions a primal
// infeasibility certificate (y, z) meets: 1 or less passes, +inf for a wrong
// sign or a gain that is not positive, NaN for non-finite entries or sizes
// that do not match the problem; +inf for a negative tolerance.
double PrimalCertificateViolation(const ProblemView& problem, const Tolerance& tol,
                                  ConstVectorRef y, ConstVectorRef z);

// The same for a direction d of unbounded descent.
double DualCertificateViolation(const ProblemView& problem, const Tolerance& tol, ConstVectorRef d);

// On a record that claims PrimalInfeasible or DualInfeasible: scales a passing
// certificate to the record's convention (b'y + h'z = -1, resp.
// ||d||_inf = 1) and demotes a record whose certificate fails to
// Status::NumericalError. NumericalError rather than MaxIterations: the method
// stopped on a conclusion that its own vectors do not bear out, and more
// iterations would stop at the same point again. Leaves every other record
// alone.
void DemoteUncertified(const ProblemView& problem, const Tolerance& tol, Solution& s);

}  // namespace cordavex

#endif  // CORDAVEX_DISPATCH_CHECKS_CERTIFICATE_CHECK_H_
