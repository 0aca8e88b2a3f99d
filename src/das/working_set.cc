// The working set's LDL' factorisation under additions and removals, and the
// least-distance problem's operations that build the working set from the
// row states and check the equality rows it leaves out.
#include "das/working_set.h"

#include <algorithm>
#include <cmath>

#include "das/constants.h"
#include "das/least_distance.h"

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

void LeastDistance::start_cold() {
  for (int32_t i = m_; i < num_rows_; ++i) state_[i] = RowState::Inactive;
  mult_.setZero();
}

void LeastDistance::start_row(int32_t row, RowState s, double mult) {
  state_[row] = s;
  mult_[row] = mult;
}

void LeastDistance::set_state(int32_t row, RowState s) {
  const bool was_upper = state_[row] == RowState::AtUpper;
  const bool is_upper = s == RowState::AtUpper;
  if (was_upper && !is_upper) bound_shift_ += (*upper_)[row] * W().col(row);
  if (!was_upper && is_upper) bound_shift_ -= (*upper_)[row] * W().col(row);
  state_[row] = s;
}

bool LeastDistance::enter(int32_t row, double mult) {
  if (row >= m_) set_state(row, RowState::Active);
  return ws_.add(W(), row, mult);
}

void LeastDistance::add_equality_rows(const Vector* kept) {
  ws_.clear();
  num_eq_dependent_ = 0;
  if (kept != nullptr) {
    // Prepared data hold the outcome for these normals: which rows were kept
    // and the factors of the kept ones.
    eq_rows_.clear();
    for (int32_t i = 0; i < m_; ++i) {
      state_[i] = (*kept)[i] != 0.0 ? RowState::Equality : RowState::Dependent;
      if ((*kept)[i] != 0.0) {
        eq_rows_.push_back(i);
      } else {
        ++num_eq_dependent_;
      }
    }
    ws_.assume(eq_rows_, mult_);
    num_eq_kept_ = ws_.size();
    return;
  }
  for (int32_t i = 0; i < m_; ++i) {
    state_[i] = RowState::Equality;
    // At most n rows are independent; the (n+1)-th slot is only ever taken by
    // a row that is then found dependent, so a full set refuses further rows.
    const bool room = ws_.size() <= n_;
    if (room && ws_.add(W(), i, mult_[i])) continue;
    if (room) ws_.remove_last();
    state_[i] = RowState::Dependent;
    ++num_eq_dependent_;
  }
  num_eq_kept_ = ws_.size();
}

void LeastDistance::rebuild_working_set(const Vector* kept) {
  bound_shift_.setZero();
  add_equality_rows(kept);
  const Vector& upper = *upper_;
  for (int32_t i = m_; i < num_rows_; ++i) {
    if (state_[i] == RowState::AtUpper) {
      bound_shift_ -= upper[i] * W().col(i);
    } else if (state_[i] == RowState::Active) {
      const double mu = std::min(upper[i], std::max(mult_[i], 0.0));
      // Keep the row only if it is independent and the set then holds at most n rows.
      const bool room = ws_.size() < n_;
      if (room && ws_.add(W(), i, mu)) continue;
      if (room) ws_.remove_last();
      if (std::isfinite(upper[i]) && mu > kHoldAtUpperFraction * upper[i]) {
        state_[i] = RowState::AtUpper;
        bound_shift_ -= upper[i] * W().col(i);
      } else {
        state_[i] = RowState::Inactive;
      }
    }
  }
}

void LeastDistance::refactor_working_set() {
  ws_.store_mult(mult_);
  std::vector<int32_t> rows = ws_.rows();
  std::sort(rows.begin(), rows.end());
  ws_.clear();
  num_eq_kept_ = 0;
  const Vector& upper = *upper_;
  for (int32_t i : rows) {
    if (ws_.add(W(), i, mult_[i])) {
      if (i < m_) ++num_eq_kept_;
      continue;
    }
    ws_.remove_last();
    if (i < m_) {
      state_[i] = RowState::Dependent;
      ++num_eq_dependent_;
    } else if (std::isfinite(upper[i]) && mult_[i] > kHoldAtUpperFraction * upper[i]) {
      state_[i] = RowState::AtUpper;
      mult_[i] = upper[i];
    } else {
      state_[i] = RowState::Inactive;
      mult_[i] = 0.0;
    }
  }
  bound_shift_.setZero();
  for (int32_t i = m_; i < num_rows_; ++i)
    if (state_[i] == RowState::AtUpper) bound_shift_ -= upper[i] * W().col(i);
}

bool LeastDistance::equalities_consistent(ConstVectorRef inv_norm, ConstVectorRef row_scale,
                                          double allowance) {
  // The least-norm point meeting the kept equality rows exactly, u_e = -W_e lam
  // with M_e lam = -f_e, and the residual it leaves on every equality row in
  // the caller's units. The kept equality rows lead the working set.
  const Vector& f = *rhs_;
  const int32_t ke = num_eq_kept_;
  for (int32_t t = 0; t < ke; ++t) ws_rhs_[t] = -f[ws_.row(t)];
  ws_.ldl_solve(ke, ws_rhs_, ws_mult_new_);
  Vector u = Vector::Zero(n_);
  for (int32_t t = 0; t < ke; ++t) u -= ws_mult_new_[t] * W().col(ws_.row(t));

  double e_max = 0.0, d_max = 0.0;
  for (int32_t i = 0; i < m_; ++i) {
    const double e = std::abs((W().col(i).dot(u) - f[i]) / (inv_norm[i] * row_scale[i]));
    if (state_[i] == RowState::Dependent) {
      d_max = std::max(d_max, e);
    } else {
      e_max = std::max(e_max, e);
    }
  }
  const double c = allowance;
  // When the kept rows themselves are not met no verdict is drawn.
  return e_max > c || d_max <= c + e_max;
}

void LeastDistance::equality_farkas(ConstVectorRef inv_norm, ConstVectorRef row_scale) {
  // The dependent row i that the kept rows contradict most lies in their
  // span, W_i = W_e alpha with M_e alpha = W_e'W_i, so delta = e_i - alpha
  // (on the kept rows) has W delta = 0 and f'delta = f_i - f_e'alpha, the
  // residual that equalities_consistent() measured; its sign is chosen
  // negative.
  const Vector& f = *rhs_;
  const int32_t ke = num_eq_kept_;
  double worst_e = -1.0;
  Vector alpha(ke), rhs(ke);
  for (int32_t i = 0; i < m_; ++i) {
    if (state_[i] != RowState::Dependent) continue;
    for (int32_t t = 0; t < ke; ++t) rhs[t] = W().col(ws_.row(t)).dot(W().col(i));
    ws_.ldl_solve(ke, rhs, alpha);
    double f_delta = f[i];
    for (int32_t t = 0; t < ke; ++t) f_delta -= alpha[t] * f[ws_.row(t)];
    const double e = std::abs(f_delta / (inv_norm[i] * row_scale[i]));
    if (!(e > worst_e)) continue;
    worst_e = e;
    const double sign = f_delta > 0.0 ? -1.0 : 1.0;
    farkas_.setZero();
    farkas_[i] = sign;
    for (int32_t t = 0; t < ke; ++t) farkas_[ws_.row(t)] = -sign * alpha[t];
  }
}

}  // namespace das
}  // namespace cordavex
