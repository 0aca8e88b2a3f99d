// Problems without inequality rows, for the methods whose iteration needs
// some: one direct solve of the equality-constrained QP.
#ifndef CORDAVEX_DISPATCH_EQUALITY_PATH_H_
#define CORDAVEX_DISPATCH_EQUALITY_PATH_H_

#include "common/problem.h"
#include "common/solution.h"
#include "equality/eq_certificate.h"

namespace cordavex {

// Solves minimise 1/2 x'Sx + q'x subject to A x = b (S = (Q + Q')/2, p = 0).
// Equality rows that `certificate` proves inconsistent (ProvedInconsistency) end
// PrimalInfeasible at the start point (x = 0 without one), with the
// certificate's y (AttachEqualityCertificate) and the residuals of the start
// point; otherwise the record is Solved when the direct solve meets the
// call's tolerances as every solved claim must (dispatch/checks/solved_check.h),
// NumericalError when not.
Solution SolveEqualityOnly(const ProblemView& problem, const Options& options,
                           const StartPoint* start, const EqCertificate& certificate);

// The inconsistency of A x = b that `certificate` proves (EqCertificate::bound)
// when it exceeds the primal tolerance of the call, taken relative to |b|;
// 0 when it proves none beyond that.
double ProvedInconsistency(const EqCertificate& certificate, ConstVectorRef b,
                           const Tolerance& tol);

// Puts the Farkas certificate of inconsistent equality rows into a
// PrimalInfeasible record: y = A x_ls - b (see EqCertificate::farkas), z = 0.
void AttachEqualityCertificate(const EqCertificate& certificate, ConstVectorRef b, Solution& s);

}  // namespace cordavex

#endif  // CORDAVEX_DISPATCH_EQUALITY_PATH_H_
