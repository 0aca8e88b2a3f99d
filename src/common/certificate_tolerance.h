// The tolerance certificates of infeasibility and unboundedness are judged by.
#ifndef CORDAVEX_COMMON_CERTIFICATE_TOLERANCE_H_
#define CORDAVEX_COMMON_CERTIFICATE_TOLERANCE_H_

#include <algorithm>

namespace cordavex {

// A Farkas pair (y, z) with gain -(b'y + h'z) = 1 and residual r = A'y + G'z
// rules out every feasible point with ||x||_1 below 1 / |r|_inf, since such a
// point would give 1 = -(b'y + h'z) <= -x'r; a direction of descent likewise
// rules out minimisers of bounded size. A certificate whose residual may be a
// multiple of a loose eps_abs proves nothing about the points a problem
// actually has (at eps_abs = 0.1 the multipliers of a feasible problem can
// pass for one), so certificates are judged by eps_abs, but at most by
// kCertificateEpsCap: every certificate rules out points up to about 1e6.
inline constexpr double kCertificateEpsCap = 1e-8;

// The check of a claimed certificate allows its residual at unit gain a
// hundred times eps_abs (CertificateEps), where a solved record gets eps_abs
// itself (dispatch/checks/solved_check.h), plus eps_rel times the size of its terms
// (dispatch/checks/certificate_check.h).
inline constexpr double kCertificateToleranceFactor = 100.0;

// Every method reports a certificate (a Farkas pair, a direction of unbounded
// descent), scaled to a unit gain, only once its residuals in the caller's
// units are at most kCertificateFactor CertificateEps(eps_abs), pdal's and
// ipm's also within the same share of the relative part
// (MethodCertificateTolerance, common/certificate_measure.h): a tenth of what
// the check of the claim allows, which leaves the rest to the rounding of the
// unscaling.
inline constexpr double kCertificateFactor = 10.0;

// min(eps_abs, kCertificateEpsCap); NaN stays NaN.
inline double CertificateEps(double eps_abs) { return std::min(eps_abs, kCertificateEpsCap); }

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_CERTIFICATE_TOLERANCE_H_
