// The working set of the least-distance problem and the LDL' factorisation of
// the Gram matrix of its normals, M = W_ws' W_ws = L diag(Delta) L'. Because the
// normals have unit length, Delta_t is the squared distance of W_ws[t] from the
// span of the normals before it: a pivot at or below kPivotTol marks a row that
// depends linearly on earlier ones.
#include <algorithm>
#include <cmath>

#include "das/solver.h"

namespace cordavex {
namespace das {

bool Solver::add_row(int32_t row, double mult0) {
  const int32_t k = ws_size();
  for (int32_t t = 0; t < k; ++t) {
    const double g = normals.col(row).dot(normals.col(ws[t]));
    ws_gram(t, k) = g;
    ws_gram(k, t) = g;
  }
  ws_gram(k, k) = normals.col(row).squaredNorm();
  ws.push_back(row);
  ws_mult[k] = mult0;
  return refactor_from(k);
}

bool Solver::refactor_from(int32_t s) {
  const int32_t k = ws_size();
  if (s >= k) return true;
  bool ok = true;
  if (s <= 0) {
    ws_D[0] = ws_gram(0, 0);
    if (ws_D[0] <= kPivotTol) ok = false;
  }
  for (int32_t i = std::max(s, 1); i < k; ++i) {
    // t = L^-1 M(0:i, i); then row i of L is t ./ Delta and the Schur
    // complement M_ii - sum t_j^2 / Delta_j is the new pivot.
    auto t = ws_rhs.head(i);
    t = ws_gram.col(i).head(i);
    ws_L.topLeftCorner(i, i).triangularView<Eigen::UnitLower>().solveInPlace(t);
    double d = ws_gram(i, i);
    for (int32_t j = 0; j < i; ++j) {
      const double l = t[j] / ws_D[j];
      ws_L(i, j) = l;
      d -= t[j] * l;
    }
    ws_D[i] = d;
    if (d <= kPivotTol) ok = false;
  }
  return ok;
}

void Solver::ldl_solve(int32_t k, Eigen::Ref<Vector> rhs, Eigen::Ref<Vector> out) {
  if (k == 0) return;
  auto L = ws_L.topLeftCorner(k, k);
  L.triangularView<Eigen::UnitLower>().solveInPlace(rhs.head(k));
  out.head(k) = rhs.head(k).cwiseQuotient(ws_D.head(k));
  L.triangularView<Eigen::UnitLower>().transpose().solveInPlace(out.head(k));
}

void Solver::remove_at(int32_t t) {
  const int32_t k = ws_size();
  const int32_t nt = k - 1 - t;
  double d = ws_D[t];
  for (int32_t j = 0; j < nt; ++j) ws_rhs[j] = ws_L(t + 1 + j, t);

  for (int32_t s = t; s + 1 < k; ++s) {
    ws[s] = ws[s + 1];
    ws_mult[s] = ws_mult[s + 1];
    ws_D[s] = ws_D[s + 1];
  }
  // Delete row and column t of L (strict lower part) and of M.
  for (int32_t r = t + 1; r < k; ++r) {
    for (int32_t c = 0; c < t; ++c) ws_L(r - 1, c) = ws_L(r, c);
    for (int32_t c = t + 1; c < r; ++c) ws_L(r - 1, c - 1) = ws_L(r, c);
  }
  for (int32_t c = t; c + 1 < k; ++c) ws_gram.col(c).head(k) = ws_gram.col(c + 1).head(k);
  for (int32_t r = t; r + 1 < k; ++r) ws_gram.row(r).head(k - 1) = ws_gram.row(r + 1).head(k - 1);
  ws.pop_back();

  if (nt == 0) return;
  if (d <= 0.0) {
    refactor_from(t);
    return;
  }
  // The trailing block's factorisation absorbs the removed pivot as the
  // rank-one term d l l', updated column by column.
  for (int32_t j = 0; j < nt; ++j) {
    const int32_t s = t + j;
    const double pj = ws_rhs[j];
    const double d_old = ws_D[s];
    const double d_new = d_old + d * pj * pj;
    if (d_new <= kPivotTol) {
      refactor_from(t);
      return;
    }
    ws_D[s] = d_new;
    const double beta = pj * d / d_new;
    d = d * d_old / d_new;
    for (int32_t i = j + 1; i < nt; ++i) {
      const int32_t si = t + i;
      ws_rhs[i] -= ws_L(si, s) * pj;
      ws_L(si, s) += beta * ws_rhs[i];
    }
  }
}

void Solver::set_state(int32_t row, RowState s) {
  const bool was_upper = state[row] == RowState::AtUpper;
  const bool is_upper = s == RowState::AtUpper;
  if (was_upper && !is_upper) bound_shift += upper[row] * normals.col(row);
  if (!was_upper && is_upper) bound_shift -= upper[row] * normals.col(row);
  state[row] = s;
}

void Solver::rebuild_working_set() {
  ws.clear();
  bound_shift.setZero();
  num_eq_dependent = 0;
  for (int32_t i = 0; i < m; ++i) {
    state[i] = RowState::Equality;
    // At most n rows are independent; the (n+1)-th slot is only ever taken by
    // a row that is then found dependent, so a full set refuses further rows.
    const bool room = ws_size() <= n;
    if (room && add_row(i, mult[i])) continue;
    if (room) ws.pop_back();
    state[i] = RowState::Dependent;
    ++num_eq_dependent;
  }
  num_eq_kept = ws_size();
  for (int32_t i = m; i < mp; ++i) {
    if (state[i] == RowState::AtUpper) {
      bound_shift -= upper[i] * normals.col(i);
    } else if (state[i] == RowState::Active) {
      const double mu = std::min(upper[i], std::max(mult[i], 0.0));
      // Keep the row only if it is independent and the set then holds at most n rows.
      const bool room = ws_size() < n;
      if (room && add_row(i, mu)) continue;
      if (room) ws.pop_back();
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
  const int32_t k = ws_size();
  for (int32_t t = 0; t < k; ++t) mult[ws[t]] = ws_mult[t];
  std::vector<int32_t> rows(ws.begin(), ws.end());
  std::sort(rows.begin(), rows.end());
  ws.clear();
  num_eq_kept = 0;
  for (int32_t i : rows) {
    if (add_row(i, mult[i])) {
      if (i < m) ++num_eq_kept;
      continue;
    }
    ws.pop_back();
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
  // the caller's units.
  const int32_t ke = num_eq_kept;
  for (int32_t t = 0; t < ke; ++t) ws_rhs[t] = -ldp_rhs[ws[t]];
  ldl_solve(ke, ws_rhs, ws_dir);
  Vector u = Vector::Zero(n);
  for (int32_t t = 0; t < ke; ++t) u -= ws_dir[t] * normals.col(ws[t]);

  double e_max = 0.0, d_max = 0.0;
  for (int32_t i = 0; i < m; ++i) {
    const double e = std::abs((normals.col(i).dot(u) - ldp_rhs[i]) / (inv_norm[i] * row_scale[i]));
    if (state[i] == RowState::Dependent) {
      d_max = std::max(d_max, e);
    } else {
      e_max = std::max(e_max, e);
    }
  }
  const double c = settings.eps_abs;
  // When the kept rows themselves are not met no verdict is drawn.
  return e_max > c || d_max <= c + e_max;
}

}  // namespace das
}  // namespace cordavex
