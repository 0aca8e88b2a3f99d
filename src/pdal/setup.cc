#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

void Solver::setup(ConstMatrixRef Q_in, ConstVectorRef q_in, ConstMatrixRef A_in,
                   ConstVectorRef b_in, ConstMatrixRef G_in, ConstVectorRef h_in,
                   ConstVectorRef rho_in) {
  n = q_in.size();
  m = b_in.size();
  p = h_in.size();

  symmetric_part(Q_in, Q);
  q = q_in;
  A = A_in;
  b = b_in;
  G = G_in;
  h = h_in;
  rho = rho_in;

  has_solution = false;
  warm = false;
  relaxed_solved = false;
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
  relax_ready = false;
  cert_bound = 0.0;

  // Whether A x = b is consistent is judged once, on the caller's data.
  if (m != 0 && settings.check_equalities) {
    certificate.set_A(A);
    cert_bound = certificate.bound(b);
  }

  scaling_active = settings.scale && p > 0;
  next_col_scale.resize(n);
  next_eq_scale.resize(m);
  next_in_scale.resize(p);
  col_scale.setOnes(n);
  eq_row_scale.setOnes(m);
  in_row_scale.setOnes(p);
  cost_scale = 1.0;
  if (scaling_active) equilibrate();
  update_unscale_vectors();

  if (m >= 1) {
    AtA.setZero(n, n);
    add_gram_lower(AtA, A);
  }
}

}  // namespace pdal
}  // namespace cordavex
