#include "das/solver.h"

namespace cordavex {
namespace das {

void Solver::setup(ConstMatrixRef Q, ConstVectorRef q, ConstMatrixRef A, ConstVectorRef b,
                   ConstMatrixRef G, ConstVectorRef h, ConstVectorRef rho_in) {
  n = static_cast<int32_t>(q.size());
  m = static_cast<int32_t>(b.size());
  p = static_cast<int32_t>(h.size());
  mp = m + p;

  symmetric_part(Q, hess);

  lin = q;
  cons.resize(n, mp);
  if (m > 0) cons.leftCols(m) = A.transpose();
  if (p > 0) cons.rightCols(p) = G.transpose();
  con_rhs.resize(mp);
  con_rhs.head(m) = b;
  con_rhs.tail(p) = h;
  rho = rho_in;

  col_scale = Vector::Ones(n);
  row_scale = Vector::Ones(mp);
  cost_scale = 1.0;
  sigma = 0.0;

  state.assign(mp, RowState::Inactive);
  for (int32_t i = 0; i < m; ++i) state[i] = RowState::Equality;

  normals.resize(n, mp);
  inv_norm.resize(mp);
  upper.resize(mp);
  ldp_rhs.resize(mp);
  ldp_resid.resize(mp);
  row_tol.resize(mp);
  mult = Vector::Zero(mp);
  residual.resize(mp);
  lin_t.resize(n);
  point.resize(n);
  bound_shift = Vector::Zero(n);
  x_scaled = Vector::Zero(n);
  x_prox = Vector::Zero(n);
  gradient.resize(n);

  ws.clear();
  ws.reserve(n + 1);
  ws_gram = Matrix::Zero(n + 1, n + 1);
  ws_L = Matrix::Zero(n + 1, n + 1);
  ws_D = Vector::Zero(n + 1);
  ws_mult = Vector::Zero(n + 1);
  ws_mult_new = Vector::Zero(n + 1);
  ws_dir = Vector::Zero(n + 1);
  ws_rhs = Vector::Zero(n + 1);
  num_eq_kept = 0;
  num_eq_dependent = 0;

  warm_start = false;
  solution.status = Status::Unsolved;
}

}  // namespace das
}  // namespace cordavex
