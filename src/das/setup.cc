// Takes the caller's problem and its vectors, and sizes every work array
// once, so that the least-distance loop allocates nothing.
#include "das/solver.h"

namespace cordavex {
namespace das {

void Solver::setup(const ProblemView& caller, const Options& options, const double* prepared_state,
                   const ProblemProducts* caller_products) {
  settings = options;
  prepared = prepared_state;
  n = static_cast<int32_t>(caller.n);
  m = static_cast<int32_t>(caller.m);
  p = static_cast<int32_t>(caller.p);
  mp = m + p;

  problem.emplace(caller);
  own_products.reset();
  if (caller_products == nullptr) caller_products = &own_products.emplace(caller);
  products = caller_products;
  lin = caller.q;
  con_rhs.resize(mp);
  con_rhs.head(m) = caller.b;
  con_rhs.tail(p) = caller.h;
  rho = caller.rho;

  col_scale = Vector::Ones(n);
  row_scale = Vector::Ones(mp);
  cost_scale = 1.0;
  sigma = 0.0;
  chol_diagonal = 0.0;

  state.assign(mp, RowState::Inactive);
  for (int32_t i = 0; i < m; ++i) state[i] = RowState::Equality;

  // The views start on the solver's own storage; a prepared solve points
  // them at the prepared data, and sizes that storage only if it factors
  // again (factor() assigns it whole).
  if (prepared == nullptr) {
    hess_s_store.resize(n, n);
    cons_s_store.resize(n, mp);
    chol_store.resize(n, n);
    normals_store.resize(n, mp);
  }
  view(hess_s, hess_s_store);
  view(cons_s, cons_s_store);
  view(chol, chol_store);
  view(normals, normals_store);
  // Read by finish even when the first factorisation fails before setting it.
  inv_norm = Vector::Ones(mp);
  upper.resize(mp);
  ldp_rhs.resize(mp);
  ldp_resid.resize(mp);
  row_tol.resize(mp);
  primal_allowance = settings.tolerance().allowance(0.0);
  mult = Vector::Zero(mp);
  residual.resize(mp);
  lin_t.resize(n);
  point.resize(n);
  bound_shift = Vector::Zero(n);
  x_scaled = Vector::Zero(n);
  x_prox = Vector::Zero(n);
  gradient.resize(n);
  refine_dual.resize(n);
  refine_step.resize(n);
  direction.resize(n);
  direction_Sd.resize(n);
  direction_Cd.resize(mp);
  ldp_farkas = Vector::Zero(mp);

  // At most n independent rows, and one more that is found dependent.
  ws.reset(n + 1);
  eq_rows_ready = false;
  eq_rows.reserve(m);
  ws_mult_new = Vector::Zero(n + 1);
  ws_dir = Vector::Zero(n + 1);
  ws_rhs = Vector::Zero(n + 1);
  num_eq_kept = 0;
  num_eq_dependent = 0;

  solution.status = Status::Unsolved;
}

}  // namespace das
}  // namespace cordavex
