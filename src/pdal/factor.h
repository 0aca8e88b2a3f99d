// The Cholesky factor of pdal's reduced Newton matrix
//   K = Q + shift I + (1/mu_eq) A'A + W'W.
// During a solve W holds the active rows G_S scaled by 1/sqrt(mu_in) and the
// shift is sigma:
//   K(S) = Q + sigma I + (1/mu_eq) A'A + (1/mu_in) G_S'G_S,
// kept current by rank-one updates (rows entering S) and downdates (rows
// leaving S) when few rows change and the parameters are those of the factor;
// otherwise formed and factored afresh, raising sigma when that fails. The
// kappa relaxation factors its own row weighting in the same storage. A
// matrix formed afresh takes the rows by their structure (bounds as diagonal
// terms, a row and its negation as one term; common/row_structure.h).
#ifndef CORDAVEX_PDAL_FACTOR_H_
#define CORDAVEX_PDAL_FACTOR_H_

#include <cstdint>
#include <vector>

#include "common/cholesky.h"
#include "common/dense.h"
#include "common/row_structure.h"
#include "common/sparse_reduced_matrix.h"

namespace cordavex {
namespace pdal {

// Where a row's multiplier estimate z_est lies against [0, rho].
enum class RowState : uint8_t {
  Inactive = 0,  // z_est < 0: multiplier target 0
  Active = 1,    // 0 <= z_est < rho: enforced, part of the Newton matrix
  AtUpper = 2,   // z_est >= rho: multiplier at its weight, row paid for
};

class NewtonFactor {
 public:
  // Sizes the storage for n variables and p inequality rows and clears the
  // counts and the Cholesky factorisation's choices (Cholesky::clear); the
  // next update() factors afresh.
  void resize(Eigen::Index n, Eigen::Index p);
  // Q, A'A or G changed: the next update() factors afresh. Between two calls,
  // every G given to update() and factor_weighted() must be the same matrix.
  void invalidate() {
    stale_ = true;
    pattern_read_ = false;
  }
  // From resize() or invalidate() until a full factorisation succeeds.
  bool stale() const { return stale_; }

  // Makes this the factor of K(S), S being the rows whose state is Active.
  // Rank-one modifications are used when the factor is dense and that of the
  // same sigma, mu_eq and mu_in, at most max(1, n/3) rows changed (1 for n <= 5)
  // and the modifications since the last full factorisation stay within
  // kMaxTotalUpdates; a modification that fails falls back to a full
  // factorisation. A failed full factorisation multiplies sigma by kRegGrowth
  // and retries, at most kMaxRegIncreases times; false when all fail. AtA is
  // the lower triangle of A'A, empty without equality rows; `structure` that
  // of G's rows.
  bool update(ConstMatrixRef Q, ConstMatrixRef AtA, ConstMatrixRef G, const RowStructure& structure,
              const std::vector<RowState>& state, double& sigma, double mu_eq, double mu_in);

  // Factors Q + shift I + (1/delta) A'A + G' diag(weight) G afresh; the next
  // update() factors afresh too.
  bool factor_weighted(ConstMatrixRef Q, ConstMatrixRef AtA, ConstMatrixRef G,
                       const RowStructure& structure, ConstVectorRef weight, double shift,
                       double delta);

  const Cholesky& llt() const { return llt_; }
  // Whether row k is in the factor's S.
  bool in_factor(Eigen::Index k) const { return in_factor_[k]; }

  // Counts since resize(), for tests and benchmarks.
  int32_t full_factorizations() const { return full_factorizations_; }
  int32_t rank_one_updates() const { return rank_one_updates_; }
  int32_t updates_since_refactor() const { return updates_since_refactor_; }

 private:
  // Applies the changed rows as rank-one modifications; false when they are
  // too many or one fails.
  bool modify(ConstMatrixRef G, const std::vector<RowState>& state, double mu_in);

  // Reads the sparse pattern of K(S) over every row (an inactive one adds
  // zeros) when K is mostly zeros: full factorisations then assemble K(S)
  // over it.
  void read_pattern(ConstMatrixRef Q, ConstMatrixRef AtA, ConstMatrixRef G,
                    const RowStructure& structure);

  Cholesky llt_{/*updated=*/true};
  SparseReducedMatrix sparse_K_;
  bool pattern_read_ = false, sparse_ready_ = false;
  std::vector<Eigen::Index> dense_rows_;  // the Dense rows of G, in order
  Vector row_scale_;                      // per Dense row: sqrt(1/mu_in) if active, else 0
  std::vector<Eigen::Index> active_singles_;
  Matrix rows_;  // W: the weighted dense rows of the last full factorisation
  Matrix K_;     // lower triangle of the matrix last factored afresh
  Vector update_row_;
  std::vector<bool> in_factor_;
  std::vector<Eigen::Index> changed_rows_;
  // The factor is that of K(S) for these parameters and in_factor_.
  bool valid_ = false;
  bool stale_ = true;
  double sigma_ = 0.0, mu_eq_ = 0.0, mu_in_ = 0.0;
  int32_t updates_since_refactor_ = 0;
  int32_t full_factorizations_ = 0;
  int32_t rank_one_updates_ = 0;
};

}  // namespace pdal
}  // namespace cordavex

#endif  // CORDAVEX_PDAL_FACTOR_H_
