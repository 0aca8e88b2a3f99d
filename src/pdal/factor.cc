/*
 * Keeps a Cholesky factor in step with the set of active rows and the penalty parameters. A call
 * to update first compares the requested state with what the factor holds and tries to modify it
 * row by row; otherwise it builds the matrix again, over a sparse pattern or densely, and raises
 * sigma until the factorisation succeeds or the retries run out. The weighted variant overwrites
 * the same factor and dense storage, so it marks the factor as unusable for later modifications.
 */
#include "pdal/factor.h"

#include <cmath>

#include "common/reduced_matrix.h"
#include "pdal/constants.h"

namespace cordavex {
namespace pdal {

void NewtonFactor::resize(Eigen::Index n, Eigen::Index p) {
  rows_.resize(p, n);
  K_.resize(n, n);
  llt_.clear();
  update_row_.setZero(n);
  in_factor_.assign(p, false);
  active_singles_.clear();
  active_singles_.reserve(p);
  changed_rows_.clear();
  changed_rows_.reserve(p);
  valid_ = false;
  stale_ = true;
  pattern_read_ = false;
  updates_since_refactor_ = 0;
  full_factorizations_ = 0;
  rank_one_updates_ = 0;
}

bool NewtonFactor::modify(ConstMatrixRef G, const std::vector<RowState>& state, double mu_in) {
  const Eigen::Index n = G.cols();
  const Eigen::Index count = static_cast<Eigen::Index>(changed_rows_.size());
  // Integer division: n = 30 allows 10 changed rows, n = 6 allows 2, and n = 5 only 1.
  const Eigen::Index limit = n <= kFewVariables ? 1 : n / kUpdateShare;
  // A sparse factor takes no modifications: it is formed afresh, which costs
  // less than modifying a dense one as long as it stays that sparse (the
  // factor turns dense when it fills in).
  if (llt_.sparse() || count > limit || count + updates_since_refactor_ > kMaxTotalUpdates)
    return false;
  // A failure midway leaves some rows already applied to the factor. The caller must then factor
  // afresh, which also rewrites in_factor_ for every row.
  for (Eigen::Index i = 0; i < count; ++i) {
    const Eigen::Index k = changed_rows_[i];
    const bool enters = state[k] == RowState::Active;
    // Without variables the factor is empty and no row changes it.
    if (n > 0) {
      update_row_ = G.row(k).transpose();
      llt_.rankUpdate(update_row_, enters ? 1.0 / mu_in : -1.0 / mu_in);
    }
    ++updates_since_refactor_;
    ++rank_one_updates_;
    // A downdate that would leave K(S) indefinite in rounding fails here.
    if (llt_.info() != Eigen::Success) return false;
    in_factor_[k] = enters;
  }
  return true;
}

bool NewtonFactor::update(ConstMatrixRef Q, ConstMatrixRef AtA, ConstMatrixRef G,
                          const RowStructure& structure, const std::vector<RowState>& state,
                          double& sigma, double mu_eq, double mu_in) {
  const Eigen::Index p = G.rows();
  // Exact comparison is intended: the penalties are part of every term already in the factor, so a
  // changed one cannot be corrected row by row. A raised sigma is handed back through the
  // reference and matches here if the caller keeps it.
  if (valid_ && !stale_ && sigma == sigma_ && mu_eq == mu_eq_ && mu_in == mu_in_) {
    changed_rows_.clear();
    // Only membership of the active set counts; a row moving between Inactive and AtUpper leaves
    // the matrix as it is.
    for (Eigen::Index k = 0; k < p; ++k)
      if (in_factor_[k] != (state[k] == RowState::Active)) changed_rows_.push_back(k);
    if (changed_rows_.empty() || modify(G, state, mu_in)) return true;
  }

  // The active rows with one non-zero go to the diagonal, the dense ones to
  // the rank update; rows without non-zeros add nothing.
  const double s = std::sqrt(1.0 / mu_in);
  if (!pattern_read_) read_pattern(Q, AtA, G, structure);
  // Asked again on each call, because the factor may have turned dense since the pattern was read.
  const bool sparse = sparse_ready_ && llt_.takes_sparse(G.cols());
  Eigen::Index a = 0;
  active_singles_.clear();
  if (sparse) {
    // Inactive rows get scale 0 instead of being dropped, so the pattern stays valid for any
    // active set.
    for (size_t r = 0; r < dense_rows_.size(); ++r)
      row_scale_[r] = state[dense_rows_[r]] == RowState::Active ? s : 0.0;
  } else {
    for (Eigen::Index k = 0; k < p; ++k) {
      if (state[k] != RowState::Active) continue;
      if (structure.kind(k) == RowStructure::Kind::Single) active_singles_.push_back(k);
      if (structure.kind(k) == RowStructure::Kind::Dense) rows_.row(a++) = s * G.row(k);
    }
  }
  auto single_weight = [&state, mu_in](Eigen::Index k) {
    return state[k] == RowState::Active ? 1.0 / mu_in : 0.0;
  };
  // Sigma enters the matrix, so each pass assembles it again, while the rows gathered above are
  // reused. The last permitted failure is the eleventh attempt, after ten increases.
  for (int32_t increases = 0;; ++increases) {
    bool factored;
    if (sparse) {
      factored = sparse_K_.assemble(sigma, mu_eq, row_scale_, single_weight);
      if (factored) {
        llt_.compute(sparse_K_.matrix());
        factored = llt_.info() == Eigen::Success;
      }
    } else {
      form_reduced_matrix(Q, sigma, AtA, mu_eq, rows_.topRows(a), K_);
      add_single_rows(structure, active_singles_, single_weight, K_);
      factored = factor_reduced_matrix(K_, llt_);
    }
    ++full_factorizations_;
    if (factored) {
      valid_ = true;
      stale_ = false;
      updates_since_refactor_ = 0;
      sigma_ = sigma;
      mu_eq_ = mu_eq;
      mu_in_ = mu_in;
      for (Eigen::Index k = 0; k < p; ++k) in_factor_[k] = state[k] == RowState::Active;
      return true;
    }
    valid_ = false;
    if (increases == kMaxRegIncreases) return false;
    sigma *= kRegGrowth;
  }
}

void NewtonFactor::read_pattern(ConstMatrixRef Q, ConstMatrixRef AtA, ConstMatrixRef G,
                                const RowStructure& structure) {
  // Set even when the sparse form is turned down, so that the choice is made once until the next
  // invalidate() or resize().
  pattern_read_ = true;
  dense_rows_.clear();
  for (Eigen::Index k = 0; k < G.rows(); ++k)
    if (structure.kind(k) == RowStructure::Kind::Dense) dense_rows_.push_back(k);
  Matrix terms(G.cols(), static_cast<Eigen::Index>(dense_rows_.size()));
  for (size_t r = 0; r < dense_rows_.size(); ++r) terms.col(r) = G.row(dense_rows_[r]).transpose();
  row_scale_.resize(terms.cols());
  sparse_ready_ = llt_.takes_sparse(G.cols()) && sparse_K_.read(Q, AtA, terms, structure);
}

bool NewtonFactor::factor_weighted(ConstMatrixRef Q, ConstMatrixRef AtA, ConstMatrixRef G,
                                   const RowStructure& structure, ConstVectorRef weight,
                                   double shift, double delta) {
  // The factor is about to hold another matrix, which in_factor_ and the stored parameters do not
  // describe.
  valid_ = false;
  const std::vector<Eigen::Index>& terms = structure.dense_terms();
  const Eigen::Index count = static_cast<Eigen::Index>(terms.size());
  for (Eigen::Index r = 0; r < count; ++r) {
    const Eigen::Index i = terms[r], k = structure.negation(i);
    // A row and its negation have the same outer product, so their weights add: 3 and 1 scale the
    // single row by sqrt(4) = 2.
    rows_.row(r) = std::sqrt(weight[i] + (k < 0 ? 0.0 : weight[k])) * G.row(i);
  }
  form_reduced_matrix(Q, shift, AtA, delta, rows_.topRows(count), K_);
  add_single_rows(
      structure, structure.singles(), [&weight](Eigen::Index i) { return weight[i]; }, K_);
  return factor_reduced_matrix(K_, llt_);
}

}  // namespace pdal
}  // namespace cordavex
