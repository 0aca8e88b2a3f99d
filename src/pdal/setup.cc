// Setup: the solver's copy of the problem, its work storage sized once, and
// the equilibration.
#include "common/norms.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

// Copies the problem into scaled_, sizes the iterate and work vectors to n, m and p, equilibrates,
// and last has read_products() derive the product structures and row weights. Those depend on the
// scaling in force, so they must follow it.
void Solver::setup(const ProblemView& problem, const Options& options, double equality_bound,
                   const double* prepared) {
  settings = options;
  n = problem.n;
  m = problem.m;
  p = problem.p;
  scaled_.load(problem, prepared == nullptr);
  equality_inconsistency = equality_bound;

  // Zeros are placeholders: solve() runs reset_parameters() before it divides by mu_eq or mu_in.
  state_.penalties = Penalties();

  // cold_init() later calls setZero() without a size, relying on the lengths given here.
  for (Vector* v : {&state_.x, &state_.x_prev, &grad, &newton_rhs, &dx, &Qdx, &Qx, &Gtz,
                    &Gt_dz_target, &Aty, &cert_dual, &cert_x, &cert_Qx})
    v->setZero(n);
  for (Vector* v : {&state_.y, &state_.y_prev, &eq_res, &dy, &Adx, &Ax, &cert_Ax}) v->setZero(m);
  for (Vector* v : {&state_.z, &state_.z_prev, &state_.z_est, &slack, &ineq_res, &dz_target,
                    &row_res, &row_res_prev, &dz, &Gdx, &Gx, &cert_z, &cert_Gx})
    v->setZero(p);
  state_.row_state.assign(p, RowState::Inactive);
  breakpoints.clear();
  breakpoints.reserve(2 * p);
  factor.resize(n, p);

  // With p = 0 this stays false even if ruiz is set, and reequilibrate_if_needed() then returns at
  // once.
  scaling_active = settings.ruiz && p > 0;
  next_col_scale.resize(n);
  next_eq_scale.resize(m);
  next_ineq_scale.resize(p);
  prepared_verdict_pending = prepared != nullptr;
  const double* own_part = scaled_.set_up_units(scaling_active, kRuizTol, ruiz_log, prepared);
  // own_part is dereferenced only when prepared data were given; any non-zero value means
  // re-equilibrate.
  if (prepared_verdict_pending) prepared_reequilibrate_verdict = *own_part;
  unbounded_rows = scaled_.empty_unbounded_rows();
  scaled_.update_unscale();
  read_products();
}

void Solver::read_products() {
  g_rows.read(scaled_.G());
  q_products.read(scaled_.Q());
  a_products.read(scaled_.A());
  row_term_weights(scaled_.G(), scaled_.unscale_dual(), g_term_weight);
  row_term_weights(scaled_.A(), scaled_.unscale_dual(), a_term_weight);
  // Unit weights in place of unscale_dual() leave these two in scaled units.
  row_term_weights(scaled_.G(), Vector::Ones(n), g_row_max);
  row_term_weights(scaled_.A(), Vector::Ones(n), a_row_max);
}

}  // namespace pdal
}  // namespace cordavex
