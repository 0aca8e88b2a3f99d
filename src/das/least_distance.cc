// The dual active-set loop of the least-distance problem (see
// least_distance.h), pass by pass: a step of the working multipliers towards
// the values at which every working row holds, blocked by the first one to
// reach a bound of its box; after a full step, the most violated row enters;
// a row that enters dependent on the working rows is followed by a step
// along the null direction of their normals.
#include "das/least_distance.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "das/constants.h"

namespace cordavex {
namespace das {

void LeastDistance::reset(int32_t n, int32_t m, int32_t p) {
  n_ = n;
  m_ = m;
  num_rows_ = m + p;
  state_.assign(num_rows_, RowState::Inactive);
  for (int32_t i = 0; i < m; ++i) state_[i] = RowState::Equality;
  mult_ = Vector::Zero(num_rows_);
  bound_shift_ = Vector::Zero(n);
  point_.resize(n);
  resid_.resize(num_rows_);
  farkas_ = Vector::Zero(num_rows_);
  // At most n independent rows, and one more that is found dependent.
  ws_.reset(n + 1);
  eq_rows_.reserve(m);
  ws_mult_new_ = Vector::Zero(n + 1);
  ws_step_ = Vector::Zero(n + 1);
  ws_rhs_ = Vector::Zero(n + 1);
  num_eq_kept_ = 0;
  num_eq_dependent_ = 0;
}

void LeastDistance::bind(const ConstMatrixMap& normals, const SparseProducts& normal_products,
                         const Vector& upper, const Vector& rhs, const Vector& row_tol) {
  normals_ = &normals;
  normal_products_ = &normal_products;
  upper_ = &upper;
  rhs_ = &rhs;
  row_tol_ = &row_tol;
}

void LeastDistance::begin_solve() {
  progress_ = Progress();
  progress_.dependent_sign = newest_row_dependent() ? 1 : 0;
  row_dropped_ = false;
  // Inequality rows set aside as dependent by an earlier solve are priced
  // again.
  for (int32_t i = m_; i < num_rows_; ++i)
    if (state_[i] == RowState::Dependent) state_[i] = RowState::Inactive;
}

void LeastDistance::compute_point() {
  point_ = bound_shift_;
  for (int32_t t = 0; t < ws_.size(); ++t)
    normal_products_->add_column(W(), -ws_.mult()[t], ws_.row(t), point_);
  normal_products_->multiply_transpose(W(), point_, resid_);
  resid_ -= *rhs_;
}

double LeastDistance::dual_objective() const {
  const Vector& f = *rhs_;
  double phi = -0.5 * point_.squaredNorm();
  for (int32_t t = 0; t < ws_.size(); ++t) phi -= f[ws_.row(t)] * ws_.mult()[t];
  for (int32_t i = m_; i < num_rows_; ++i)
    if (state_[i] == RowState::AtUpper) phi -= f[i] * (*upper_)[i];
  return phi;
}

bool LeastDistance::newest_row_dependent() const {
  return !ws_.empty() && ws_.last_pivot() <= kPivotTol;
}

int32_t LeastDistance::price() const {
  // The rows outside the set are priced by their violation in units of their
  // tolerance; a row at its bound re-enters when it is satisfied with slack.
  // The largest score above 1 enters; on equal scores the lower index wins.
  const Vector& row_tol = *row_tol_;
  int32_t enter = -1;
  double best_score = 1.0;
  for (int32_t i = m_; i < num_rows_; ++i) {
    double score;
    if (state_[i] == RowState::Inactive) {
      score = resid_[i] / row_tol[i];
    } else if (state_[i] == RowState::AtUpper) {
      score = -resid_[i] / row_tol[i];
    } else {
      continue;
    }
    if (score > best_score) best_score = score, enter = i;
  }
  return enter;
}

std::optional<Status> LeastDistance::working_step() {
  const int32_t k = ws_.size();
  // Multipliers that make every working row hold with equality.
  for (int32_t t = 0; t < k; ++t)
    ws_rhs_[t] = W().col(ws_.row(t)).dot(bound_shift_) - (*rhs_)[ws_.row(t)];
  ws_.ldl_solve(k, ws_rhs_, ws_mult_new_);

  const Blocking block = working_ratio_test(k);
  if (block.position >= 0) {
    // Partial step: the blocking row leaves at the bound it hit.
    Vector& ws_mult = ws_.mult();
    ws_mult.head(k) += block.step * (ws_mult_new_.head(k) - ws_mult.head(k));
    drop_blocking_row(block);
    return std::nullopt;
  }
  ws_.mult().head(k) = ws_mult_new_.head(k);
  compute_point();
  refine_working_rows(k);
  return price_or_accept(k);
}

LeastDistance::Blocking LeastDistance::working_ratio_test(int32_t k) const {
  // The largest step towards ws_mult_new that keeps every multiplier in its
  // box; ties go to the earlier position.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Blocking block{-1, false, 1.0};
  const Vector& ws_mult = ws_.mult();
  for (int32_t t = 0; t < k; ++t) {
    const double lam = ws_mult[t], lnew = ws_mult_new_[t];
    const double lo = ws_.row(t) < m_ ? -kInf : 0.0;
    if (lnew < lo) {
      const double alpha = (lam - lo) / (lam - lnew);
      if (alpha < block.step) block = {t, false, alpha};
    } else {
      const double up = (*upper_)[ws_.row(t)];
      if (up < lnew) {
        const double alpha = (up - lam) / (lnew - lam);
        if (alpha < block.step) block = {t, true, alpha};
      }
    }
  }
  return block;
}

void LeastDistance::drop_blocking_row(const Blocking& block) {
  const int32_t row = ws_.row(block.position);
  set_state(row, block.to_upper ? RowState::AtUpper : RowState::Inactive);
  mult_[row] = block.to_upper ? (*upper_)[row] : 0.0;
  row_dropped_ = true;
  ws_.remove_at(block.position);
}

void LeastDistance::refine_working_rows(int32_t k) {
  // Refinement corrections while the working rows drift from equality by
  // more than kRefineThreshold of their tolerance.
  const Vector& row_tol = *row_tol_;
  for (int refine = 0; refine < kMaxRefinements && k >= 1; ++refine) {
    double worst = 0.0;
    for (int32_t t = 0; t < k; ++t)
      worst = std::max(worst, std::abs(resid_[ws_.row(t)]) / row_tol[ws_.row(t)]);
    if (!(worst > kRefineThreshold)) break;
    for (int32_t t = 0; t < k; ++t) ws_rhs_[t] = resid_[ws_.row(t)];
    ws_.ldl_solve(k, ws_rhs_, ws_step_);
    ws_.mult().head(k) += ws_step_.head(k);
    for (int32_t t = 0; t < k; ++t)
      normal_products_->add_column(W(), -ws_step_[t], ws_.row(t), point_);
    normal_products_->multiply_transpose(W(), point_, resid_);
    resid_ -= *rhs_;
  }
}

std::optional<Status> LeastDistance::price_or_accept(int32_t k) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The dual objective that the next change of the set is measured against:
  // this pass's when it made progress, the last one's otherwise. Without
  // inequality rows the first pass prices nothing.
  const double phi = dual_objective();
  double reference = phi;
  bool priced = true;
  if (num_rows_ == m_ && progress_.reference == -kInf) {
    row_dropped_ = false;
    progress_.stall = 0;
    priced = false;
  } else if (progress_.reference == -kInf || phi - progress_.reference > kProgressTol) {
    progress_.stall = 0;
    row_dropped_ = false;
  } else {
    reference = progress_.reference;
    if (row_dropped_) {
      row_dropped_ = false;
      ++progress_.stall;
      if (progress_.stall > kMaxStall) return recover_from_stall();
    }
  }

  const int32_t row = priced ? price() : -1;
  if (row >= 0) {
    if (k > n_) return Status::NumericalError;
    const bool from_upper = state_[row] == RowState::AtUpper;
    progress_.reference = reference;
    if (!enter(row, from_upper ? (*upper_)[row] : 0.0))
      progress_.dependent_sign = from_upper ? -1 : 1;
    return std::nullopt;
  }
  // Optimal for the current set. Accept, unless the factorisation has a tiny
  // pivot and a recovery refactorisation has not been made yet.
  if (k == 0) return Status::Solved;
  const double dmin = ws_.pivots().head(k).minCoeff();
  const bool check = k >= kPivotCheckMinRows && !progress_.recovery_done;
  if (check) progress_.recovery_done = true;
  if (check && dmin < kFinalPivotTol) {
    refactor_working_set();
    progress_.dependent_sign = newest_row_dependent() ? 1 : 0;
    progress_.reference = reference;
    return std::nullopt;
  }
  ws_.store_mult(mult_);
  return Status::Solved;
}

std::optional<Status> LeastDistance::recover_from_stall() {
  // Repeated drops without progress: the factorisation has drifted. It is
  // refactored once; a second stall is a numerical failure.
  if (progress_.recovery_done) return Status::NumericalError;
  refactor_working_set();
  progress_.recovery_done = true;
  progress_.stall = 0;
  progress_.reference = -std::numeric_limits<double>::infinity();
  progress_.dependent_sign = newest_row_dependent() ? 1 : 0;
  return std::nullopt;
}

std::optional<Status> LeastDistance::null_step() {
  // W_ws z has the squared length of the tiny last pivot, so moving the
  // multipliers along s z leaves u unchanged.
  const int32_t k = ws_.size();
  const int s = progress_.dependent_sign;
  auto z = ws_step_.head(k);
  ws_.null_direction(z);
  const Blocking block = null_ratio_test(k, s);
  if (block.position < 0) {
    // No multiplier can stop the step: the working rows cannot all hold.
    // The step delta = s z is zero on the rows with a finite bound (a
    // non-zero entry there would have blocked), non-negative on the other
    // inequality rows, and W delta is the tiny last pivot's residual: it is
    // a Farkas direction of the least-distance constraints.
    farkas_.setZero();
    for (int32_t t = 0; t < k; ++t) farkas_[ws_.row(t)] = s * z[t];
    progress_.unblocked = true;
    return std::nullopt;
  }
  ws_.mult().head(k) += (block.step * s) * z;
  drop_blocking_row(block);
  if (!newest_row_dependent()) progress_.dependent_sign = 0;
  return std::nullopt;
}

LeastDistance::Blocking LeastDistance::null_ratio_test(int32_t k, int s) const {
  // The first multiplier along s z to reach a bound: the upper bound of a
  // growing one, 0 for a shrinking inequality multiplier.
  Blocking block{-1, false, std::numeric_limits<double>::infinity()};
  const Vector& ws_mult = ws_.mult();
  for (int32_t t = 0; t < k; ++t) {
    const double g = s * ws_step_[t];
    const double up = (*upper_)[ws_.row(t)];
    if (g > 0.0 && std::isfinite(up)) {
      const double alpha = (up - ws_mult[t]) / g;
      if (alpha < block.step) block = {t, true, alpha};
    } else if (g < 0.0 && ws_.row(t) >= m_) {
      const double alpha = -ws_mult[t] / g;
      if (alpha < block.step) block = {t, false, alpha};
    }
  }
  return block;
}

void LeastDistance::set_aside_newest() {
  // No certificate in the caller's units: the entering row depends on the
  // working rows and is violated only as far as rounding goes (its violation
  // above a tight row tolerance is the rounding of the rows it combines). It
  // leaves the set unpriced until the next solve of the least-distance
  // problem.
  farkas_.setZero();
  const int32_t k = ws_.size();
  const int32_t row = ws_.row(k - 1);
  set_state(row, RowState::Dependent);
  mult_[row] = 0.0;
  ws_.remove_at(k - 1);
  progress_.dependent_sign = 0;
}

}  // namespace das
}  // namespace cordavex
