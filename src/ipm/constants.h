// The fixed constants of the interior-point iteration, with the reason for
// each value.
#ifndef CORDAVEX_IPM_CONSTANTS_H_
#define CORDAVEX_IPM_CONSTANTS_H_

#include <cstdint>
#include <limits>

namespace cordavex {
namespace ipm {

// Regularisation. rho_p (primal) and delta (dual) start at these values on a
// cold start and on a warm start into a solver that has none yet: small
// against equilibrated data, so that they bias the first steps little, and
// large enough that the reduced matrix of a merely semidefinite Q factors.
inline constexpr double kRegPrimalInit = 1e-6;
inline constexpr double kRegDualInit = 1e-4;

// Lower bound of both regularisations while the iteration makes progress: it
// keeps the (1/delta) A'A term of the reduced matrix, and so its condition
// number, bounded.
inline constexpr double kRegFloorInit = 1e-10;
// The lower bound after a centre has stalled near its point: three decades
// more room to finish a problem that the proximal terms hold back.
inline constexpr double kRegFloorMin = 1e-13;

// A factorisation that fails (not positive definite, or not finite) is retried
// after multiplying both regularisations by kRegGrowth, at most
// kMaxRegIncreases times (1e20 in all); a matrix that still fails is a
// numerical error rather than something more regularisation should hide. Each
// failure also raises the floor by kRegFloorGrowth, at most to eps_abs, so
// that the raised regularisations do not fall straight back.
inline constexpr int32_t kMaxRegIncreases = 10;
inline constexpr double kRegGrowth = 100.0;
inline constexpr double kRegFloorGrowth = 10.0;

// Proximal centres. A centre moves to the new point when the residual its
// regularisation enters fell below kCentreResidualDecrease times its last
// value: a centre that moved on every step would make the proximal term vanish
// and with it the regularisation of the Newton system.
inline constexpr double kCentreResidualDecrease = 0.95;
// A centre also moves once the residual its regularisation enters is mostly
// the proximal term's own: when the residual of the proximal subproblem is at
// most kSubproblemFraction of it, the point has solved that subproblem and
// the residual cannot fall while the centre stays (QFORPLAN spent some 40
// iterations so, its pairs near 1e-12, until the stall rules released the
// centre). Only after kEarlyIterations and near the centre (kProxStallTol):
// early on the proximal terms hold back steps that would run away.
inline constexpr double kSubproblemFraction = 0.1;
// A regularisation whose centre did not move falls at two thirds of the rate
// at which mu fell (a moved centre's falls at the full rate), so that it keeps
// damping the step while the residual it influences lags.
inline constexpr double kStalledRegRate = 0.666;
// During the first kEarlyIterations iterations a stalled regularisation still
// falls, however far the point is from its centre: the starting values come
// down during the first, long steps. Later it falls only near the centre, where
// a smaller regularisation cannot let the point run away from it.
inline constexpr int32_t kEarlyIterations = 4;
// A point is near its centre when the regularisation times the distance to the
// centre is below kProxStallTol; only then do the stall rules act.
inline constexpr double kProxStallTol = 0.9;
// Steps without a centre move, of either centre, after which the floor may
// drop to kRegFloorMin.
inline constexpr int32_t kStallLimit = 7;

// Fraction of the step to the boundary of the positive orthant that a step
// takes, so that the pairs stay strictly positive: the usual choice of
// Mehrotra-type methods, a slightly shorter step for pairs that never land on
// the boundary.
inline constexpr double kStepFraction = 0.99;

// A multiplier below kMultiplierFloor (machine epsilon) is raised by that much
// before the scalings t/w and s/z are formed, so that they stay finite.
inline constexpr double kMultiplierFloor = std::numeric_limits<double>::epsilon();

// The cold start puts every pair on the mean product mu0, at least
// kStartMuFloor: a problem whose cold KKT point is zero (q, b, h, rho = 0)
// still starts strictly inside the orthant, at pairs of 1e-5.
inline constexpr double kStartMuFloor = 1e-10;

// The warm start lifts t, s, w, z to at least
//   clamp(kWarmShiftFactor * quality, kWarmShiftMin, kWarmShiftMax),
// quality being the largest of the start's residuals, the smaller member of
// each pair and the multiplier excursions outside [0, rho], in scaled units (so
// that the lift does not depend on the caller's units): a point with small
// residuals stays close to where the caller put it, a poor one is moved far
// enough inside the orthant for the first steps to be long. A start that
// already meets the tolerances is returned as it is.
inline constexpr double kWarmShiftFactor = 0.1;
inline constexpr double kWarmShiftMin = 1e-8;
inline constexpr double kWarmShiftMax = 1.0;

// Convergence: a point converges when its primal and dual residuals and its
// duality gap, in the caller's units, are within the call's tolerances
// relative to the sizes of their terms (common/tolerance.h). A measure whose
// terms reach 1e8 cannot be computed to better than about 1e-8, whatever the
// point: the tolerances can lie below its rounding floor, where the solve
// stops after kFloorIterations without progress (see kRoundingAllowance).

// Stall: iterations that do not bring the largest measure (over eps_abs)
// below kStallProgress times the smallest seen make no progress. After
// kStallIterations of them in a row, away from the rounding floor, the solve
// ends with MaxIterations: the iteration does not recover from such a
// plateau, and a slow but sound solve gains more than that within the window.
inline constexpr int32_t kStallIterations = 50;
inline constexpr double kStallProgress = 0.5;

// An infeasible (unbounded) problem can stall the iteration at the solution
// of one proximal subproblem: the dual (primal) centre no longer moves because
// the residual it waits for cannot fall, and the multipliers (iterates) stop
// growing short of a certificate. Once a step moves no variable by more than
// kNegligibleStep relative to its size, the centre of a candidate whose
// residual at unit gain is below kWeakCertificate in the caller's units moves
// to the point and its regularisation falls by kStallRegCut, so that the next
// subproblem grows the candidate by another 1/kStallRegCut. A problem with a
// solution cannot show such a candidate unless all its feasible points
// (resp. primal-dual optima) are beyond 1/kWeakCertificate in 1-norm.
inline constexpr double kNegligibleStep = 1e-12;
// The screens before the certificate measures skip a measure only when their
// own estimate exceeds kScreenMargin times the threshold: the estimate differs
// from the measure by rounding (Farkas) or bounds it from below (descent).
inline constexpr double kScreenMargin = 2.0;
inline constexpr double kWeakCertificate = 1e-3;
inline constexpr double kStallRegCut = 0.01;

}  // namespace ipm
}  // namespace cordavex

#endif  // CORDAVEX_IPM_CONSTANTS_H_
