// The fixed constants of the dual active-set method, with the reason for each
// value.
//
// Tolerances on the least-distance side are in its normalised units: the
// normals W_i have unit length and the Gram entries of the working set lie in
// [-1, 1], so eps below is the double precision unit roundoff 2.2e-16.
#ifndef CORDAVEX_DAS_CONSTANTS_H_
#define CORDAVEX_DAS_CONSTANTS_H_

#include <cstdint>

namespace cordavex {
namespace das {

// --- Factorisation of H + sigma I -----------------------------------------

// min U_ii^2 / max U_ii^2 bounds 1/cond(H + sigma I) from above, so a ratio at
// 1e-11 means the solves with U (condition at least ~3e5) may cost five or six
// of the sixteen digits of the normals U^-T C_i; worse factors are refused and
// regularised. A stricter ratio regularises more problems (sigma > 0 brings
// proximal rounds); a looser one lets an ill-conditioned U distort W.
constexpr double kCholRatioTol = 1e-11;

// First shift sigma, relative to max(1, max |H_ii|). For a positive
// semidefinite H the shifted pivots of its null directions are about sigma, a
// ratio near 1e-6, far above kCholRatioTol, so one shift usually suffices;
// and it is small enough that the proximal term sigma (x - x_prox) needs only
// a few rounds to vanish. Larger costs proximal rounds, smaller costs retries.
constexpr double kRegInit = 1e-6;

// sigma doubles after each failed factorisation: it ends within a factor 2 of
// the smallest shift that factors, keeping the proximal term as small as it
// can be.
constexpr double kRegGrowth = 2.0;

// Failed factorisations tolerated, each followed by a larger sigma. From a
// cold start the last shift tried is 2^16 kRegInit ~ 0.066 relative to the
// largest diagonal entry; a Hessian that still does not factor then has an
// eigenvalue well below zero, a nonconvex problem that das does not solve.
constexpr int32_t kMaxRegIncreases = 17;

// A transformed normal U^-T C_i shorter than this is a zero row: it keeps
// scale 1 and bound 0. The margin over the smallest normal double (2.2e-308)
// keeps 1 / length finite.
constexpr double kMinNormalLength = 1e-300;

// --- Working set ------------------------------------------------------------

// A pivot Delta_t of the working set's LDL' factors is the squared distance of
// W_ws[t] from the span of the rows before it. eps^(2/3) ~ 3.67e-11: a unit
// normal closer than eps^(1/3) ~ 6e-6 to that span counts as dependent. Rows
// kept with smaller pivots would give multipliers with relative error
// eps / Delta above eps^(1/3); a larger value declares nearly dependent rows
// dependent sooner (more null-direction steps, more equality rows dropped).
constexpr double kPivotTol = 3.7e-11;

// A dependent inequality row that cannot join the working set goes to the
// nearer end of its box [0, upper]: held at its bound when its multiplier is
// past this fraction of the bound, released to 0 otherwise.
constexpr double kHoldAtUpperFraction = 0.5;

// --- Least-distance loop ----------------------------------------------------

// The working rows are refined when one misses equality by more than this
// fraction of its tolerance: a tenth leaves nine tenths of the tolerance to the
// rows outside the set, which are priced against the same tolerance.
constexpr double kRefineThreshold = 0.1;

// Refinement corrections per pass. One step of iterative refinement in working
// precision regains the accuracy of a backward-stable solve; the second covers
// badly conditioned sets, after which further steps no longer gain digits.
constexpr int kMaxRefinements = 2;

// The smallest increase of the dual objective counted as progress: about 50
// eps of a dual objective of order one (the data are equilibrated); smaller
// changes are rounding.
constexpr double kProgressTol = 1e-14;

// Drop passes without progress tolerated before the working set is refactored
// from scratch. Drops without progress are normal at degenerate vertices, a
// few in a row; ten suggest cycling on a factorisation that has drifted.
constexpr int32_t kMaxStall = 10;

// At optimality a set of at least kPivotCheckMinRows rows whose smallest pivot
// is below kFinalPivotTol is refactored from scratch once before it is
// accepted. Rank-one updates leave an absolute error of a few eps in each
// pivot; on a pivot of 1e-9 that is a relative error below 1e-6, on smaller
// ones it may not be. The pivots of one or two rows are 1 and 1 - cos^2 of the
// angle between them, which a refactorisation recomputes to the same accuracy.
// A larger tolerance refactors (O(k^2 n)) more often; a smaller one accepts
// multipliers from a drifted factorisation.
constexpr double kFinalPivotTol = 1e-9;
constexpr int32_t kPivotCheckMinRows = 3;

// Corrections of a solved subproblem's x and multipliers against its KKT
// system in the scaled x-space (refine.cc). The first regains the digits that
// forming x from u lost; a second covers ill-conditioned working sets; each is
// kept only if it lowers the residual.
constexpr int kMaxSolutionRefinements = 2;

// --- Proximal outer loop ----------------------------------------------------

// Over-relaxation of the proximal centre while the active set stays fixed.
// The proximal point map is firmly nonexpansive, so any factor in (0, 2)
// converges; 1.5 takes most of the speed-up of factors near 2 without their
// oscillation.
constexpr double kProxRelax = 1.5;

// Proximal rounds allowed. Problems that converge need a handful; the limit
// only bounds the work when the proximal loop stalls.
constexpr int32_t kMaxOuter = 1000;

// After a numerical failure of the least-distance solve (sigma > 0) the shift
// grows by kEscalationGrowth, at most kMaxEscalations times: three steps take
// sigma from 1e-6 to 1 relative to H, beyond which the regularised problem is
// no longer close to the caller's.
constexpr double kEscalationGrowth = 100.0;
constexpr int32_t kMaxEscalations = 3;

}  // namespace das
}  // namespace cordavex

#endif  // CORDAVEX_DAS_CONSTANTS_H_
