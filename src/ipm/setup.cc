// The solver's copy of the problem, its storage sized once for the solve, and
// the equilibration.
#include <cmath>

#include "common/norms.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

void Solver::setup(const ProblemView& problem, const Options& options, double equality_bound,
                   const double* prepared) {
  settings = options;
  n = problem.n;
  m = problem.m;
  p = problem.p;
  scaled_.load(problem, prepared == nullptr);
  equality_inconsistency = equality_bound;
  // The scalars of the iterate as a new solver holds them: a cold start that
  // cannot be factored reports the residual record without measuring one.
  state_.reg_primal = state_.reg_dual = state_.reg_floor = 0.0;
  state_.primal_res = state_.dual_res = state_.prev_primal_res = state_.prev_dual_res = 0.0;
  state_.objective = state_.gap = 0.0;
  state_.primal_prox_dist = state_.dual_prox_dist = 0.0;
  state_.start_solved = false;
  primal_scale = dual_scale = gap_scale = 0.0;

  for (Vector* vec : {&state_.x, &state_.x_prox, &state_.res_x, &state_.rhs_x, &Qx, &Gtz, &Aty,
                      &cert_dual, &cert_x, &cert_prox, &cert_Qx})
    vec->setZero(n);
  for (Vector* vec : {&state_.y, &state_.y_prox, &state_.res_eq, &state_.rhs_eq, &Ax, &cert_Ax})
    vec->setZero(m);
  for (Vector* vec : {&state_.v,      &state_.t,      &state_.s,      &state_.w,     &state_.z,
                      &state_.v_prox, &state_.w_prox, &state_.z_prox, &state_.res_v, &state_.res_t,
                      &state_.res_s,  &state_.rhs_v,  &state_.rhs_t,  &state_.rhs_s, &rhs_tw,
                      &rhs_sz,        &Gx_v,          &zero_p,        &cert_z,       &cert_Gx})
    vec->setZero(p);
  newton.resize(n, m, p);
  hard_rows.clear();
  for (Eigen::Index i = 0; i < p; ++i)
    if (std::isinf(scaled_.rho()[i])) hard_rows.push_back(i);
  newton.set_hard_rows(hard_rows);
  pair_count = static_cast<double>(2 * p - static_cast<Eigen::Index>(hard_rows.size()));

  scaled_.set_up_units(settings.ruiz && p > 0, kRuizTol, ruiz_log, prepared);
  unbounded_rows = scaled_.empty_unbounded_rows();
  newton.set_structure(scaled_.G(), scaled_.A());
  q_products.read(scaled_.Q());
  scaled_.update_unscale();
  row_term_weights(scaled_.G(), scaled_.unscale_dual(), g_term_weight);
  row_term_weights(scaled_.A(), scaled_.unscale_dual(), a_term_weight);
}

}  // namespace ipm
}  // namespace cordavex
