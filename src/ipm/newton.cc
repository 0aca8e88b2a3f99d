// The elimination of the regularised Newton system down to the reduced
// matrix, the back-substitution that recovers the seven directions, and the
// solver's use of it: the retries of a failed factorisation and the step
// along the direction.
#include "ipm/newton.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/reduced_matrix.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

void NewtonSystem::resize(Eigen::Index n, Eigen::Index m, Eigen::Index p) {
  for (Vector* vec : {&d_.x, &b_x_}) vec->setZero(n);
  d_.y.setZero(m);
  for (Vector* vec : {&d_t_, &d_s_, &theta_t_, &theta_s_, &v_pivot_, &row_weight_, &d_.v, &d_.t,
                      &d_.s, &d_.w, &d_.z, &u_t_, &u_s_, &r_v_, &q_s_, &g_dx_})
    vec->setZero(p);
  kkt_mat_.resize(n, n);
  chol_.clear();
}

// G must be read before the buffers are sized, since their width is the number of dense terms.
// Clearing pattern_read_ makes the next factor() choose again between sparse and dense assembly.
void NewtonSystem::set_structure(ConstMatrixRef G, ConstMatrixRef A) {
  rows_.read(G);
  a_products_.read(A);
  pattern_read_ = false;
  g_weighted_.resize(G.cols(), rows_.dense().cols());
  term_scale_.resize(rows_.dense().cols());
}

// Eliminates the pairs and then v, row by row. The row weight equals theta_s - theta_s^2 v_pivot,
// written as a product to avoid cancellation. With t/w = s/z = 1, delta = 1 and rho_p = 1, both
// thetas are 0.5, v_pivot is 0.5 and the weight is 1.5 * 0.5 * 0.5 = 0.375.
void NewtonSystem::update_scalings(ConstVectorRef t, ConstVectorRef s, ConstVectorRef w,
                                   ConstVectorRef z, double reg_primal, double reg_dual) {
  reg_primal_ = reg_primal;
  reg_dual_ = reg_dual;
  const double delta = reg_dual, rho_p = reg_primal;
  d_t_ = t.cwiseQuotient(w).array() + delta;
  d_s_ = s.cwiseQuotient(z).array() + delta;
  theta_t_ = d_t_.cwiseInverse();
  theta_s_ = d_s_.cwiseInverse();
  v_pivot_ = ((theta_s_ + theta_t_).array() + rho_p).inverse().matrix();
  row_weight_ = ((theta_t_.array() + rho_p) * theta_s_.array() * v_pivot_.array()).matrix();
  // The rows above are taken at t = w = 0 on a hard row (0/0): overwrite them.
  for (const Eigen::Index i : hard_) {
    d_t_[i] = std::numeric_limits<double>::infinity();
    theta_t_[i] = 0.0;
    v_pivot_[i] = 0.0;
    row_weight_[i] = theta_s_[i];
  }
}

bool NewtonSystem::factor(ConstMatrixRef Q, ConstMatrixRef AtA) {
  const RowStructure& structure = rows_.structure();
  const std::vector<Eigen::Index>& terms = structure.dense_terms();
  for (size_t r = 0; r < terms.size(); ++r) {
    const Eigen::Index i = terms[r], k = structure.negation(i);
    // A row and its negation have the same outer product, so one term carries both weights: 3 and
    // 1 give a scale of sqrt(4) = 2. The root is taken because the Gram product applies the scale
    // twice.
    term_scale_[r] = std::sqrt(row_weight_[i] + (k < 0 ? 0.0 : row_weight_[k]));
  }
  auto single_weight = [this](Eigen::Index i) { return row_weight_[i]; };
  // A mostly-zero reduced matrix is assembled in sparse form over its
  // pattern, read at the first factorisation after set_structure.
  if (!pattern_read_) {
    pattern_read_ = true;
    sparse_ready_ =
        chol_.takes_sparse(Q.rows()) && sparse_kkt_.read(Q, AtA, rows_.dense(), structure);
  }
  if (sparse_ready_ && chol_.takes_sparse(Q.rows()) && term_scale_.allFinite()) {
    if (!sparse_kkt_.assemble(reg_primal_, reg_dual_, term_scale_, single_weight)) return false;
    chol_.compute(sparse_kkt_.matrix());
    return chol_.info() == Eigen::Success;
  }
  // Dense path: builds Q + rho_p I + (1/delta) A'A + G'WG, with W the row weights. Rows outside
  // the dense terms are added one at a time by add_single_rows.
  for (size_t r = 0; r < terms.size(); ++r)
    g_weighted_.col(r) = term_scale_[r] * rows_.dense().col(r);
  form_reduced_matrix(Q, reg_primal_, AtA, reg_dual_, Matrix(), kkt_mat_);
  add_gram_lower_sparse(kkt_mat_, g_weighted_.transpose());
  add_single_rows(structure, structure.singles(), single_weight, kkt_mat_);
  return factor_reduced_matrix(kkt_mat_, chol_);
}

// Needs a successful factor() and scalings formed from the same t, s, w, z. The right-hand side is
// condensed to x, and the other directions follow by substitution: dy from dx, dv from G dx, then
// dz and dw, and last dt and ds.
void NewtonSystem::solve(ConstMatrixRef A, ConstVectorRef t, ConstVectorRef s, ConstVectorRef w,
                         ConstVectorRef z, const NewtonRhs& rhs) {
  const double delta = reg_dual_;
  const bool has_eq = A.rows() > 0;
  u_t_ = rhs.t - rhs.tw.cwiseQuotient(w);
  u_s_ = rhs.s - rhs.sz.cwiseQuotient(z);
  r_v_ = rhs.v - theta_t_.cwiseProduct(u_t_) - theta_s_.cwiseProduct(u_s_);
  // A hard row has no v-equation: with v_pivot = 0 and r_v = 0 below it gives
  // q_s = theta_s u_s and dv = 0.
  for (const Eigen::Index i : hard_) u_t_[i] = r_v_[i] = 0.0;
  q_s_ = theta_s_.cwiseProduct(u_s_ + v_pivot_.cwiseProduct(r_v_));
  rows_.multiply_transpose(q_s_, b_x_);
  b_x_ += rhs.x;
  if (has_eq) {
    // d_.x serves as scratch space for A' rhs.eq here; the solution overwrites it below.
    a_products_.multiply_transpose(A, rhs.eq, d_.x);
    b_x_ += (1.0 / delta) * d_.x;
  }
  d_.x = b_x_;
  chol_.solveInPlace(d_.x);
  if (has_eq) {
    a_products_.multiply(A, d_.x, d_.y);
    d_.y = (d_.y - rhs.eq) / delta;
  }
  rows_.multiply(d_.x, g_dx_);
  d_.v = v_pivot_.cwiseProduct(theta_s_.cwiseProduct(g_dx_) + r_v_);
  d_.z = theta_s_.cwiseProduct(g_dx_ - d_.v - u_s_);
  d_.w = -theta_t_.cwiseProduct(d_.v + u_t_);
  d_.t = (rhs.tw - t.cwiseProduct(d_.w)).cwiseQuotient(w);
  d_.s = (rhs.sz - s.cwiseProduct(d_.z)).cwiseQuotient(z);
  // The division by w = 0 above leaves no usable dt on a hard row, so its pair is held at zero.
  for (const Eigen::Index i : hard_) d_.t[i] = d_.w[i] = 0.0;
}

// Ratio test with separate primal and dual lengths, both capped at 1. Only shrinking entries limit
// a step: t = 2 with dt = -4 gives 0.5. Hard rows have zero dt and dw, so their zero t and w do
// not block it.
void StepToBoundary(ConstVectorRef t, ConstVectorRef s, ConstVectorRef w, ConstVectorRef z,
                    const Direction& d, double& alpha_p, double& alpha_d) {
  alpha_p = 1.0;
  alpha_d = 1.0;
  for (Eigen::Index i = 0; i < t.size(); ++i) {
    if (d.t[i] < 0.0) alpha_p = std::min(-t[i] / d.t[i], alpha_p);
    if (d.s[i] < 0.0) alpha_p = std::min(-s[i] / d.s[i], alpha_p);
    if (d.w[i] < 0.0) alpha_d = std::min(-w[i] / d.w[i], alpha_d);
    if (d.z[i] < 0.0) alpha_d = std::min(-z[i] / d.z[i], alpha_d);
  }
}

void Solver::update_scalings() {
  newton.update_scalings(state_.t, state_.s, state_.w, state_.z, state_.reg_primal,
                         state_.reg_dual);
}

// Expects current scalings on entry. With 10 increases allowed, the matrix is tried at most 11
// times. The raised regularisations stay in the state, also on failure; retried tells the caller
// that they changed, since proximal terms weighted by the old values no longer match.
bool Solver::factor_with_retries(bool& retried) {
  retried = false;
  for (int32_t increases = 0; !newton.factor(scaled_.Q(), scaled_.AtA()); ++increases) {
    if (increases == kMaxRegIncreases) return false;
    state_.reg_primal *= kRegGrowth;
    state_.reg_dual *= kRegGrowth;
    state_.reg_floor = std::min(settings.eps_abs, kRegFloorGrowth * state_.reg_floor);
    // Both regularisations enter the pivots and row weights, so a retry without this would factor
    // the same matrix again.
    update_scalings();
    retried = true;
  }
  return true;
}

void Solver::kkt_solve(const NewtonRhs& rhs) {
  newton.solve(scaled_.A(), state_.t, state_.s, state_.w, state_.z, rhs);
}

void Solver::step_lengths(double& alpha_p, double& alpha_d) const {
  StepToBoundary(state_.t, state_.s, state_.w, state_.z, newton.direction(), alpha_p, alpha_d);
  // Even an unblocked step is shortened, from 1 to 0.99. A ratio of 0.5 becomes 0.495, which takes
  // t = 2 with dt = -4 to 0.02 instead of 0.
  alpha_p *= kStepFraction;
  alpha_d *= kStepFraction;
}

// x, v, t, s share the primal length and y, w, z the dual one. Residuals and scalings describe the
// old point afterwards and must be refreshed before the next solve.
void Solver::take_step(double alpha_p, double alpha_d) {
  const Direction& d = newton.direction();
  state_.x += alpha_p * d.x;
  state_.v += alpha_p * d.v;
  state_.t += alpha_p * d.t;
  state_.s += alpha_p * d.s;
  if (m > 0) state_.y += alpha_d * d.y;
  state_.w += alpha_d * d.w;
  state_.z += alpha_d * d.z;
}

}  // namespace ipm
}  // namespace cordavex
