// Setup: the solver's copy of the problem, its work storage sized once, and
// the equilibration.
#include "common/norms.h"
#include "common/prepared_scaled.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

void Solver::setup(const ProblemView& problem, const Options& options, double equality_bound,
                   const double* prepared) {
  load_problem(problem, options, equality_bound, prepared != nullptr, *this);

  sigma = mu_eq = mu_in = 0.0;

  for (Vector* v : {&x, &x_prev, &grad, &newton_rhs, &dx, &Qdx, &Qx, &Gtz, &Gt_dz_target, &Aty,
                    &cert_dual, &cert_x, &cert_Qx})
    v->setZero(n);
  for (Vector* v : {&y, &y_prev, &eq_res, &dy, &Adx, &Ax, &cert_Ax}) v->setZero(m);
  for (Vector* v : {&z, &z_prev, &z_est, &slack, &ineq_res, &dz_target, &row_res, &row_res_prev,
                    &dz, &Gdx, &Gx, &cert_z, &cert_Gx})
    v->setZero(p);
  row_state.assign(p, RowState::Inactive);
  breakpoints.clear();
  breakpoints.reserve(2 * p);
  factor.resize(n, p);

  scaling_active = settings.ruiz && p > 0;
  next_col_scale.resize(n);
  next_eq_scale.resize(m);
  next_ineq_scale.resize(p);
  clear_log(ruiz_log, n, m, p);
  first_test_prepared = prepared != nullptr;
  if (prepared != nullptr) {
    first_test_outcome = *read_scaled_prepared(scaled_members(*this), ruiz_log, prepared);
  } else {
    if (scaling_active) equilibrate();
    form_gram(scaled_members(*this));
  }
  unbounded_rows = empty_unbounded_rows(scaled_members(*this));
  update_unscale(scaled_members(*this));
  read_products();
}

void Solver::read_products() {
  g_rows.read(G);
  q_products.read(Q);
  a_products.read(A);
  row_term_weights(G, unscale_dual, g_term_weight);
  row_term_weights(A, unscale_dual, a_term_weight);
  row_term_weights(G, Vector::Ones(n), g_row_max);
  row_term_weights(A, Vector::Ones(n), a_row_max);
}

}  // namespace pdal
}  // namespace cordavex
