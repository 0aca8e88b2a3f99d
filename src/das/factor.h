// The least-distance form of the das solver's scaled problem: the factor
//   H + sigma I = U'U,  U upper triangular,
// with the shift sigma raised only as far as the factorisation needs, and the
// normals W = U^-T C N of unit length with their bounds.
#ifndef CORDAVEX_DAS_FACTOR_H_
#define CORDAVEX_DAS_FACTOR_H_

#include "common/dense.h"

namespace cordavex {
namespace das {

// Factors H + sigma I into the upper triangle of `chol`, starting from sigma0
// and raising sigma (kRegInit relative to max(1, max |H_ii|), then by
// kRegGrowth) while the factorisation fails or its squared diagonal spreads
// beyond 1/kCholRatioTol. A diagonal H is factored entry by entry when
// `diagonal_allowed` (C finite); `diagonal` says whether it was. Returns
// false after kMaxRegIncreases increases, with sigma holding the shift that
// would have come next and `chol` the last attempt; on success the strict
// lower part of `chol` is zero.
bool FactorShifted(ConstMatrixRef H, double sigma0, bool diagonal_allowed, Matrix& chol,
                   double& sigma, bool& diagonal);

// W = U^-T C with its columns scaled to unit length: inv_norm_i = 1 / ||U^-T
// C_i|| (1 for a column shorter than kMinNormalLength, which stays as it
// is), and the bound of the normalised multiplier, upper_i = ||U^-T C_i||
// rho_i for the p = rho.size() inequality columns that lead after the
// equality ones, infinite for equality and hard rows. `diagonal` as
// FactorShifted gave it.
void FormNormals(ConstMatrixRef chol, bool diagonal, ConstMatrixRef C, ConstVectorRef rho,
                 Matrix& W, Vector& inv_norm, Vector& upper);

}  // namespace das
}  // namespace cordavex

#endif  // CORDAVEX_DAS_FACTOR_H_
