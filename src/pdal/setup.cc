#include "common/reduced_matrix.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

void Solver::setup(const ProblemView& problem, const Options& options, double equality_bound) {
  settings.eps_abs = options.eps_abs;
  settings.eps_gap_abs = options.eps_abs;
  settings.max_iter = options.max_iter;
  settings.scale = options.ruiz;
  n = problem.n;
  m = problem.m;
  p = problem.p;

  load_problem(problem, scaled_members(*this));
  cert_bound = equality_bound;

  factor_dirty = true;
  factor_valid = false;
  sigma = mu_eq = mu_in = 0.0;

  for (Vector* v :
       {&x, &x_prev, &grad, &newton_rhs, &dx, &Qdx, &Qx, &Gtz, &Gt_dz_target, &Aty, &update_row})
    v->setZero(n);
  for (Vector* v : {&y, &y_prev, &eq_res, &dy, &Adx, &Ax}) v->setZero(m);
  for (Vector* v : {&z, &z_prev, &z_est, &slack, &slack_excess, &ineq_res, &dz_target, &row_res,
                    &row_res_prev, &dz, &Gdx, &Gx})
    v->setZero(p);
  row_state.assign(p, RowState::Inactive);
  in_factor.assign(p, false);
  breakpoints.clear();
  breakpoints.reserve(2 * p);
  changed_rows.clear();
  changed_rows.reserve(p);
  W.resize(p, n);
  K.resize(n, n);
  updates_since_refactor = 0;

  scaling_active = settings.scale && p > 0;
  next_col_scale.resize(n);
  next_eq_scale.resize(m);
  next_ineq_scale.resize(p);
  if (scaling_active) equilibrate();
  update_unscale(scaled_members(*this));
  form_gram_lower(A, AtA);
}

}  // namespace pdal
}  // namespace cordavex
