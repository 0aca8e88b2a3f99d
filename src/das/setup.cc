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
  num_rows = m + p;

  problem.emplace(caller);
  own_products.reset();
  if (caller_products == nullptr) caller_products = &own_products.emplace(caller);
  products = caller_products;
  lin = caller.q;
  constraint_rhs.resize(num_rows);
  constraint_rhs.head(m) = caller.b;
  constraint_rhs.tail(p) = caller.h;
  rho = caller.rho;

  scaling.col = Vector::Ones(n);
  scaling.row = Vector::Ones(num_rows);
  scaling.cost = 1.0;
  sigma = 0.0;
  diagonal_factor = false;

  // The views start on the solver's own storage; a prepared solve points
  // them at the prepared data, and sizes that storage only if it factors
  // again (factor() assigns it whole).
  if (prepared == nullptr) {
    hess_s_store.resize(n, n);
    cons_s_store.resize(n, num_rows);
    chol_store.resize(n, n);
    normals_store.resize(n, num_rows);
  }
  view(hess_s, hess_s_store);
  view(cons_s, cons_s_store);
  view(chol, chol_store);
  view(normals, normals_store);
  // Read by finish even when the first factorisation fails before setting it.
  inv_norm = Vector::Ones(num_rows);
  upper.resize(num_rows);
  ldp_rhs.resize(num_rows);
  row_tol.resize(num_rows);
  primal_allowance = settings.tolerance().allowance(0.0);
  residual.resize(num_rows);
  point_offset.resize(n);
  x_scaled = Vector::Zero(n);
  x_prox = Vector::Zero(n);
  gradient.resize(n);
  refine_dual.resize(n);
  refine_step.resize(n);
  direction.resize(n);
  direction_Sd.resize(n);
  direction_Cd.resize(num_rows);

  ldp.reset(n, m, p);
  ldp.bind(normals, normal_products, upper, ldp_rhs, row_tol);
  eq_rows_ready = false;
  ws_step = Vector::Zero(n + 1);
  ws_rhs = Vector::Zero(n + 1);

  solution.status = Status::Unsolved;
}

}  // namespace das
}  // namespace cordavex
