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
#include "common/tolerance.h"

namespace cordavex {

// Both form their products with G through g_rows, which must have read the
// scaled G (common/row_products.h).

// What a method allows a certificate's residual at unit gain, in the
// caller's units: `abs`, plus `rel` times the largest single term of the
// residual (|A_ij y_i|, |G_ij z_i|, as the rows' term weights g_term and
// a_term give it, common/norms.h), as the check of a claim sizes it
// (dispatch/checks/certificate_check.h); a descent direction's residuals are held
// to `abs` alone.
struct CertificateTolerance {
  double abs;
  double rel;
  const Vector& g_term;
  const Vector& a_term;
};

// The tolerance a method holds the certificates it reports to: `factor`
// CertificateEps(eps_abs), and the same share of eps_rel as that is of the
// check's absolute part (kCertificateToleranceFactor CertificateEps(eps_abs)).
CertificateTolerance MethodCertificateTolerance(const Tolerance& tol, double factor,
                                                const Vector& g_term, const Vector& a_term);

// The work vectors of the measures, kept by the solver: z (p), dual (n), Gd
// (p), Qd (n), Ad (m).
struct CertificateWork {
  Vector& z;
  Vector& dual;
  Vector& Gd;
  Vector& Qd;
  Vector& Ad;
};

// Each measure is the certificate's residual over its allowance (1 or less
// passes).
//
// Farkas: (y, z) with z kept on the hard rows and 0 on the priced ones (which
// z <= rho bounds), residual A'y + G'z, gain -(b'y + h'z). +inf without hard
// rows (only equality rows could then conflict, which the equality
// certificate rules out) or without a positive gain. Aty is A'y (unused
// without equality rows); the certificate's z is left in work.z.
double FarkasMeasure(const ScaledProblem& s, RowProducts& g_rows, ConstVectorRef y,
                     ConstVectorRef z, ConstVectorRef Aty, const CertificateWork& work,
                     const CertificateTolerance& tol);

// The same from a residual A'y + G'z already formed (`residual`, in the
// caller's units) and the gain, for a candidate whose rows are all hard.
double FarkasRatio(double residual, double gain, const ScaledProblem& s, ConstVectorRef y,
                   ConstVectorRef z, const CertificateTolerance& tol);

// Descent: the direction d, residuals Q d, A d and the hard rows' (G d)^+,
// gain the slope -(q'd + sum over priced rows of rho_i (G_i d)^+) of the
// elastic objective along d. +inf without a positive gain.
double DescentMeasure(const ScaledProblem& s, RowProducts& g_rows, ConstVectorRef d,
                      const CertificateWork& work, const CertificateTolerance& tol);

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_CERTIFICATE_MEASURE_H_
