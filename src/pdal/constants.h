// The constants of the proximal augmented-Lagrangian algorithm, with the
// reason for each value.
#ifndef CORDAVEX_PDAL_CONSTANTS_H_
#define CORDAVEX_PDAL_CONSTANTS_H_

#include <cstdint>

namespace cordavex {
namespace pdal {

// Penalty and proximal parameters at the start of a solve, cold or warm. A
// small sigma keeps K(S) definite without moving the subproblem's minimiser
// far from the problem's; mu_eq is smaller than mu_in because equality rows
// have no elastic weight to stop the penalty from pulling too hard.
inline constexpr double kSigmaInit = 1e-6;
inline constexpr double kMuEqInit = 1e-3;
inline constexpr double kMuInInit = 0.1;
// Floors of the penalty parameters: beyond them K(S) is dominated by the
// penalty terms and loses the digits of Q.
inline constexpr double kMuEqMin = 1e-9;
inline constexpr double kMuInMin = 1e-8;
// A rejected outer iterate multiplies mu_in (and mu_eq with it) by this, or
// by less when a stalled row calls for a larger cut.
inline constexpr double kMuDecrease = 0.1;

// Bound-constrained-Lagrangian tolerance schedule: after a penalty decrease
// eta_ext = (kEtaExtBase mu_in)^kBclAlpha, the first eta_ext being
// kEtaExtBase^kBclAlpha; after an accepted iterate eta_ext *= mu_in^kBclBeta.
// The classical exponents 0.1 and 0.9 loosen the primal target slowly when the
// penalty must grow and tighten it fast once iterates are accepted.
inline constexpr double kEtaExtBase = 0.1;
inline constexpr double kBclAlpha = 0.1;
inline constexpr double kBclBeta = 0.9;
// Inner tolerance: the first subproblem is solved loosely (eta_in = 1) and
// each later one at least to the penalty, never tighter than kEtaInFloor (or
// eps_abs when that is looser): tighter inner solves cost steps without
// improving the outer iterate.
inline constexpr double kEtaInInit = 1.0;
inline constexpr double kEtaInFloor = 1e-9;
// On a warm start the first primal target is cut to kWarmEtaShare of the start
// point's primal residual when kWarmEtaRatio eta_ext exceeds that share: a
// start that is already nearly feasible should not be allowed to drift back.
inline constexpr double kWarmEtaRatio = 0.1;
inline constexpr double kWarmEtaShare = 0.5;

// The parameters a warm start begins with follow the quality of the start
// point, measured in scaled units (Solver::adapt_to_start): eps_eq, the
// largest of its dual and equality residuals; eps_in, the largest of its dual
// residual and its per-row inequality measures. A start whose worst measure
// reaches kWarmPoorQuality begins with the cold parameters, so a poor start
// (or one from another problem) runs the cold schedule. A better one begins
// with
//   mu_in  = clamp(eps_in, kWarmPenaltyFloor kMuInInit, kMuInInit),
//   mu_eq  = kMuEqInit max(kWarmPenaltyFloor, eps_eq^2),
//   eta_in = max(floor, kWarmInnerShare max(eps_eq, eps_in)).
// With mu_in = eps_in the multiplier estimates z + (G x - h)/mu_in of a
// nearly right start stay within about one unit of its multipliers, so few
// rows change state in the first Newton steps; a stronger inequality penalty
// sets off many state changes, each a Newton step (on elastic problems the
// first subproblem then took tens of steps). The equality rows have no states
// and take the stronger mu_eq: the outer iterations reduce their residual by
// about mu_eq over the curvature of the dual problem, which along an MPC
// trajectory is small (~1e-4 in scaled units), so a penalty tied linearly to
// the residual leaves several outer iterations and their penalty decreases.
// The floor keeps K(S) as well conditioned as the cold schedule's midpoint:
// with sigma = 1e-6 and Q singular, much stronger penalties left linear
// programs with Newton steps that did not descend. The first subproblem is
// solved to a tenth of the start's measure, so that its point is judged on
// the progress the parameters allow rather than on one loose step.
inline constexpr double kWarmPoorQuality = 1.0;
inline constexpr double kWarmPenaltyFloor = 1e-3;
inline constexpr double kWarmInnerShare = 0.1;

// Stall tests. A residual that kept more than kStallRatio of its previous value
// over an outer iteration has stalled and earns a penalty decrease sized for it.
inline constexpr double kStallRatio = 0.8;
// When only the gap lags, mu_in is cut unless the gap, shrinking at its last
// rate, is forecast to meet eps_abs within this many outer iterations.
inline constexpr int kGapStallHorizon = 4;

// Newton steps of one inner loop; a subproblem normally needs a handful.
inline constexpr int32_t kMaxInnerIter = 1500;
// Beyond this many Newton steps in a solve every outer iterate is accepted, so
// that a slow solve keeps tightening its tolerances instead of looping on
// penalty decreases.
inline constexpr int32_t kMaxTotalInner = 10000;
// The inner loop stops once alpha times the largest step component falls below
// this: the iterate no longer moves at the precision of the data.
inline constexpr double kMinStep = 1e-11;

// Factorisation of K(S). A failed full factorisation multiplies sigma by
// kRegGrowth and retries, at most kMaxRegIncreases times (from 1e-6 up to
// 1e14, beyond any curvature the data can carry).
inline constexpr int32_t kMaxRegIncreases = 10;
inline constexpr double kRegGrowth = 100.0;
// Rank-one modifications allowed between two full factorisations: each adds a
// little rounding to the factor, and 256 keep it within 1e-10 of K(S).
inline constexpr int32_t kMaxTotalUpdates = 256;
// Changed rows that one call may apply as modifications: each costs about n^2
// flops against n^3/3 for a fresh factorisation, so up to n/kUpdateShare of
// them are cheaper; with at most kFewVariables variables refactorising costs
// next to nothing and only a single modification is tried.
inline constexpr int kUpdateShare = 3;
inline constexpr int kFewVariables = 5;

// Re-equilibrate before a solve when one more Ruiz pass would still change a
// squared factor by more than this (a factor outside [0.5, 2]).
inline constexpr double kReequilibrateThreshold = 4.0;

// Kappa relaxation: the initial regularisation of its Newton matrix (raised
// like sigma when a factorisation fails), and the halvings of its
// backtracking, after which the last step is kept whatever its merit.
inline constexpr double kRelaxRegInit = 1e-9;
inline constexpr int kRelaxMaxHalvings = 12;

}  // namespace pdal
}  // namespace cordavex

#endif  // CORDAVEX_PDAL_CONSTANTS_H_
