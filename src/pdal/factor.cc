// The Cholesky factor of the Newton matrix
//   K(S) = Q + sigma I + (1/mu_eq) A'A + (1/mu_in) G_S'G_S,
// kept current by rank-one updates (rows entering S) and downdates (rows
// leaving S) when few rows change and the parameters are those of the factor;
// otherwise formed and factored afresh, raising sigma when that fails. Only
// lower triangles are formed.
#include <cmath>

#include "common/reduced_matrix.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

bool Solver::ensure_factor() {
  if (factor_valid && !factor_dirty && sigma == sigma_f && mu_eq == mu_eq_f && mu_in == mu_in_f) {
    changed_rows.clear();
    for (Eigen::Index k = 0; k < p; ++k)
      if (in_factor[k] != (row_state[k] == RowState::Active)) changed_rows.push_back(k);
    if (changed_rows.empty()) return true;

    const Eigen::Index count = static_cast<Eigen::Index>(changed_rows.size());
    const Eigen::Index limit = settings.max_updates_per_call > 0 ? settings.max_updates_per_call
                               : n <= 5                          ? 1
                                                                 : n / 3;
    bool incremental = settings.rank_updates && count <= limit &&
                       count + updates_since_refactor <= settings.max_total_updates;
    for (Eigen::Index i = 0; incremental && i < count; ++i) {
      const Eigen::Index k = changed_rows[i];
      const bool enters = row_state[k] == RowState::Active;
      // Without variables the factor is empty and no row changes it.
      if (n > 0) {
        update_row = G.row(k).transpose();
        llt.rankUpdate(update_row, enters ? 1.0 / mu_in : -1.0 / mu_in);
      }
      ++updates_since_refactor;
      ++rank_one_updates;
      if (llt.info() != Eigen::Success) {
        incremental = false;
        break;
      }
      in_factor[k] = enters;
    }
    if (incremental) return true;
  }

  for (;;) {
    const double s = std::sqrt(1.0 / mu_in);
    Eigen::Index a = 0;
    for (Eigen::Index k = 0; k < p; ++k)
      if (row_state[k] == RowState::Active) {
        if (n > 0) W.row(a) = s * G.row(k);
        ++a;
      }
    form_reduced_matrix(Q, sigma, AtA, mu_eq, W.topRows(a), K);
    const bool factored = factor_reduced_matrix(K, llt);
    ++full_factorizations;
    if (factored) {
      factor_dirty = false;
      factor_valid = true;
      updates_since_refactor = 0;
      reg_increases = 0;
      sigma_f = sigma;
      mu_eq_f = mu_eq;
      mu_in_f = mu_in;
      for (Eigen::Index k = 0; k < p; ++k) in_factor[k] = row_state[k] == RowState::Active;
      return true;
    }
    factor_valid = false;
    if (reg_increases >= settings.max_reg_increases) return false;
    sigma *= 100.0;
    ++reg_increases;
  }
}

bool Solver::relax_factor(double shift, double mu) {
  // Series combination of the two row curvatures once t is eliminated.
  curv_inv = (curv_t + curv_g).array() + shift;
  curv_inv = curv_inv.cwiseInverse();
  row_weight = ((curv_t.array() + shift) * curv_g.array() * curv_inv.array()).matrix();
  W = row_weight.cwiseSqrt().asDiagonal() * G;
  form_reduced_matrix(Q, shift, AtA, mu, W, K);
  return factor_reduced_matrix(K, relax_llt);
}

}  // namespace pdal
}  // namespace cordavex
