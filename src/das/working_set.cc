// The working set's LDL' factorisation under additions and removals, and the
// solver's operations that rebuild the working set from the row states.
#include "das/working_set.h"

#include <algorithm>
#include <cmath>

#include "das/constants.h"
#include "das/solver.h"

namespace cordavex {
namespace das {

void WorkingSet::reset(int32_t capacity) {
  rows_.clear();
  rows_.reserve(capacity);
  gram_.resize(capacity, capacity);
  L_.resize(capacity, capacity);
  pivots_.resize(capacity);
  mult_.resize(capacity);
  work_.resize(capacity);
  nonzeros_.reserve(capacity);
}

void WorkingSet::zero_storage() {
  gram_.setZero();
  L_.setZero();
  pivots_.setZero();
  mult_.setZero();
  work_.setZero();
}

bool WorkingSet::add(ConstMatrixRef normals, int32_t row, double mult0) {
  const int32_t k = size();
  const auto w = normals.col(row);
  // Many rows have few non-zero entries (bounds, rows of a banded system);
  // their products with the working rows then run over those entries alone.
  nonzeros_.clear();
  for_each_nonzero(w.data(), w.size(), [&](Eigen::Index i) {
    nonzeros_.push_back(static_cast<int32_t>(i));
    return true;
  });
  if (4 * static_cast<Eigen::Index>(nonzeros_.size()) <= w.size()) {
    for (int32_t t = 0; t < k; ++t) {
      const double* other = normals.col(rows_[t]).data();
      double g = 0.0;
      for (int32_t i : nonzeros_) g += w[i] * other[i];
      gram_(t, k) = g;
      gram_(k, t) = g;
    }
    double g = 0.0;
    for (int32_t i : nonzeros_) g += w[i] * w[i];
    gram_(k, k) = g;
  } else {
    for (int32_t t = 0; t < k; ++t) {
      const double g = w.dot(normals.col(rows_[t]));
      gram_(t, k) = g;
      gram_(k, t) = g;
    }
    gram_(k, k) = w.squaredNorm();
  }
  rows_.push_back(row);
  mult_[k] = mult0;
  return refactor_from(k);
}

void WorkingSet::assume(const std::vector<int32_t>& rows, const Vector& mult_by_row) {
  rows_ = rows;
  for (int32_t t = 0; t < size(); ++t) mult_[t] = mult_by_row[rows_[t]];
}

bool WorkingSet::refactor_from(int32_t s) {
  const int32_t k = size();
  if (s >= k) return true;
  bool ok = true;
  if (s <= 0) {
    pivots_[0] = gram_(0, 0);
    if (pivots_[0] <= kPivotTol) ok = false;
  }
  for (int32_t i = std::max(s, 1); i < k; ++i) {
    // t = L^-1 M(0:i, i); then row i of L is t ./ Delta and the Schur
    // complement M_ii - sum t_j^2 / Delta_j is the new pivot.
    auto t = work_.head(i);
    t = gram_.col(i).head(i);
    L_.topLeftCorner(i, i).triangularView<Eigen::UnitLower>().solveInPlace(t);
    double d = gram_(i, i);
    for (int32_t j = 0; j < i; ++j) {
      const double l = t[j] / pivots_[j];
      L_(i, j) = l;
      d -= t[j] * l;
    }
    pivots_[i] = d;
    if (d <= kPivotTol) ok = false;
  }
  return ok;
}

void WorkingSet::ldl_solve(int32_t k, Eigen::Ref<Vector> rhs, Eigen::Ref<Vector> out) const {
  if (k == 0) return;
  const auto L = L_.topLeftCorner(k, k).triangularView<Eigen::UnitLower>();
  L.solveInPlace(rhs.head(k));
  out.head(k) = rhs.head(k).cwiseQuotient(pivots_.head(k));
  L.transpose().solveInPlace(out.head(k));
}

void WorkingSet::null_direction(Eigen::Ref<Vector> z) const {
  // z_(0:k-1) solves L(0:k-1)' z = -L(k-1, 0:k-1)'.
  const int32_t k = size();
  z[k - 1] = 1.0;
  z.head(k - 1) = -L_.row(k - 1).head(k - 1).transpose();
  const auto L = L_.topLeftCorner(k - 1, k - 1).triangularView<Eigen::UnitLower>();
  L.transpose().solveInPlace(z.head(k - 1));
}

void WorkingSet::remove_at(int32_t t) {
  const int32_t k = size();
  const int32_t nt = k - 1 - t;
  double d = pivots_[t];
  for (int32_t j = 0; j < nt; ++j) work_[j] = L_(t + 1 + j, t);

  for (int32_t s = t; s + 1 < k; ++s) {
    rows_[s] = rows_[s + 1];
    mult_[s] = mult_[s + 1];
    pivots_[s] = pivots_[s + 1];
  }
  // Delete row and column t of L (strict lower part) and of M.
  for (int32_t r = t + 1; r < k; ++r) {
    for (int32_t c = 0; c < t; ++c) L_(r - 1, c) = L_(r, c);
    for (int32_t c = t + 1; c < r; ++c) L_(r - 1, c - 1) = L_(r, c);
  }
  for (int32_t c = t; c + 1 < k; ++c) gram_.col(c).head(k) = gram_.col(c + 1).head(k);
  for (int32_t r = t; r + 1 < k; ++r) gram_.row(r).head(k - 1) = gram_.row(r + 1).head(k - 1);
  rows_.pop_back();

  if (nt == 0) return;
  if (d <= 0.0) {
    refactor_from(t);
    return;
  }
  // The trailing block's factorisation absorbs the removed pivot as the
  // rank-one term d l l', updated column by column.
  for (int32_t j = 0; j < nt; ++j) {
    const int32_t s = t + j;
    const double pj = work_[j];
    const double d_old = pivots_[s];
    const double d_new = d_old + d * pj * pj;
    if (d_new <= kPivotTol) {
      refactor_from(t);
      return;
    }
    pivots_[s] = d_new;
    const double beta = pj * d / d_new;
    d = d * d_old / d_new;
    for (int32_t i = j + 1; i < nt; ++i) {
      const int32_t si = t + i;
      work_[i] -= L_(si, s) * pj;
      L_(si, s) += beta * work_[i];
    }
  }
}

void WorkingSet::store_mult(Eigen::Ref<Vector> out) const {
  for (int32_t t = 0; t < size(); ++t) out[rows_[t]] = mult_[t];
}

void Solver::set_state(int32_t row, RowState s) {
  const bool was_upper = state[row] == RowState::AtUpper;
  const bool is_upper = s == RowState::AtUpper;
  if (was_upper && !is_upper) bound_shift += upper[row] * normals.col(row);
  if (!was_upper && is_upper) bound_shift -= upper[row] * normals.col(row);
  state[row] = s;
}

void Solver::add_equality_rows() {
  num_eq_dependent = 0;
  if (eq_rows_ready) {
    // Prepared data hold the outcome for these normals: which rows were kept
    // and the factors of the kept ones.
    eq_rows.clear();
    for (int32_t i = 0; i < m; ++i) {
      state[i] = eq_kept[i] != 0.0 ? RowState::Equality : RowState::Dependent;
      if (eq_kept[i] != 0.0) {
        eq_rows.push_back(i);
      } else {
        ++num_eq_dependent;
      }
    }
    ws.assume(eq_rows, mult);
    num_eq_kept = ws.size();
    return;
  }
  for (int32_t i = 0; i < m; ++i) {
    state[i] = RowState::Equality;
    // At most n rows are independent; the (n+1)-th slot is only ever taken by
    // a row that is then found dependent, so a full set refuses further rows.
    const bool room = ws.size() <= n;
    if (room && ws.add(normals, i, mult[i])) continue;
    if (room) ws.remove_last();
    state[i] = RowState::Dependent;
    ++num_eq_dependent;
  }
  num_eq_kept = ws.size();
}

void Solver::rebuild_working_set() {
  ws.clear();
  bound_shift.setZero();
  add_equality_rows();
  for (int32_t i = m; i < mp; ++i) {
    if (state[i] == RowState::AtUpper) {
      bound_shift -= upper[i] * normals.col(i);
    } else if (state[i] == RowState::Active) {
      const double mu = std::min(upper[i], std::max(mult[i], 0.0));
      // Keep the row only if it is independent and the set then holds at most n rows.
      const bool room = ws.size() < n;
      if (room && ws.add(normals, i, mu)) continue;
      if (room) ws.remove_last();
      if (std::isfinite(upper[i]) && mu > kHoldAtUpperFraction * upper[i]) {
        state[i] = RowState::AtUpper;
        bound_shift -= upper[i] * normals.col(i);
      } else {
        state[i] = RowState::Inactive;
      }
    }
  }
}

void Solver::refactor_working_set() {
  ws.store_mult(mult);
  std::vector<int32_t> rows = ws.rows();
  std::sort(rows.begin(), rows.end());
  ws.clear();
  num_eq_kept = 0;
  for (int32_t i : rows) {
    if (ws.add(normals, i, mult[i])) {
      if (i < m) ++num_eq_kept;
      continue;
    }
    ws.remove_last();
    if (i < m) {
      state[i] = RowState::Dependent;
      ++num_eq_dependent;
    } else if (std::isfinite(upper[i]) && mult[i] > kHoldAtUpperFraction * upper[i]) {
      state[i] = RowState::AtUpper;
      mult[i] = upper[i];
    } else {
      state[i] = RowState::Inactive;
      mult[i] = 0.0;
    }
  }
  bound_shift.setZero();
  for (int32_t i = m; i < mp; ++i)
    if (state[i] == RowState::AtUpper) bound_shift -= upper[i] * normals.col(i);
}

bool Solver::equalities_consistent() {
  // The least-norm point meeting the kept equality rows exactly, u_e = -W_e lam
  // with M_e lam = -f_e, and the residual it leaves on every equality row in
  // the caller's units. The kept equality rows lead the working set.
  const int32_t ke = num_eq_kept;
  for (int32_t t = 0; t < ke; ++t) ws_rhs[t] = -ldp_rhs[ws.row(t)];
  ws.ldl_solve(ke, ws_rhs, ws_dir);
  Vector u = Vector::Zero(n);
  for (int32_t t = 0; t < ke; ++t) u -= ws_dir[t] * normals.col(ws.row(t));

  double e_max = 0.0, d_max = 0.0;
  for (int32_t i = 0; i < m; ++i) {
    const double e = std::abs((normals.col(i).dot(u) - ldp_rhs[i]) / (inv_norm[i] * row_scale[i]));
    if (state[i] == RowState::Dependent) {
      d_max = std::max(d_max, e);
    } else {
      e_max = std::max(e_max, e);
    }
  }
  const double c = primal_allowance;
  // When the kept rows themselves are not met no verdict is drawn.
  return e_max > c || d_max <= c + e_max;
}

}  // namespace das
}  // namespace cordavex
