// How far a point of a scaled problem (common/scaled_problem.h) is from
// certifying that the problem has no solution, in the caller's units, for
// the methods that keep a scaled problem (pdal, ipm). Each measure is the
// certificate's largest residual once it is scaled to a unit gain: a method
// reports a certificate when the measure is at most a multiple of eps_abs.
//
// Both work in the scaled units and compare against the caller's: a gain g in
// scaled units is g / c in the caller's, a residual of the dual rows (A'y +
// G'z, Q d) maps back through unscale_dual, one of the equality (inequality)
// rows through unscale_eq (unscale_ineq).
#ifndef CORDAVEX_COMMON_CERTIFICATE_MEASURE_H_
#define CORDAVEX_COMMON_CERTIFICATE_MEASURE_H_

#include "common/dense.h"
#include "common/row_products.h"
#include "common/scaled_problem.h"

namespace cordavex {

// Both form their products with G through g_rows, which must have read the
// scaled G (common/row_products.h).

// The work vectors of the measures, kept by the solver: z (p), dual (n), Gd
// (p), Qd (n), Ad (m).
struct CertificateWork {
  Vector& z;
  Vector& dual;
  Vector& Gd;
  Vector& Qd;
  Vector& Ad;
};

// Farkas: (y, z) with z kept on the hard rows and 0 on the priced ones (which
// z <= rho bounds), residual A'y + G'z, gain -(b'y + h'z). +inf without hard
// rows (only equality rows could then conflict, which the equality
// certificate rules out) or without a positive gain. Aty is A'y (unused
// without equality rows); the certificate's z is left in work.z.
double FarkasMeasure(const ScaledProblem& s, RowProducts& g_rows, ConstVectorRef y,
                     ConstVectorRef z, ConstVectorRef Aty, const CertificateWork& work);

// Descent: the direction d, residuals Q d, A d and the hard rows' (G d)^+,
// gain the slope -(q'd + sum over priced rows of rho_i (G_i d)^+) of the
// elastic objective along d. +inf without a positive gain.
double DescentMeasure(const ScaledProblem& s, RowProducts& g_rows, ConstVectorRef d,
                      const CertificateWork& work);

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_CERTIFICATE_MEASURE_H_
