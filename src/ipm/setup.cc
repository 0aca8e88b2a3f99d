// The solver's copy of the problem, its storage sized once for the solve, and
// the equilibration.
#include <cmath>

#include "common/norms.h"
#include "common/prepared_scaled.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

void Solver::setup(const ProblemView& problem, const Options& options, double equality_bound,
                   const double* prepared) {
  load_problem(problem, options, equality_bound, prepared != nullptr, *this);
  reg_primal = reg_dual = 0.0;

  for (Vector* vec :
       {&x, &x_prox, &res_x, &rhs_x, &Qx, &Gtz, &Aty, &cert_dual, &cert_x, &cert_prox, &cert_Qx})
    vec->setZero(n);
  for (Vector* vec : {&y, &y_prox, &res_eq, &rhs_eq, &Ax, &cert_Ax}) vec->setZero(m);
  for (Vector* vec :
       {&v,     &t,     &s,     &w,     &z,      &v_prox, &w_prox, &z_prox, &res_v,  &res_t,
        &res_s, &rhs_v, &rhs_t, &rhs_s, &rhs_tw, &rhs_sz, &Gx_v,   &zero_p, &cert_z, &cert_Gx})
    vec->setZero(p);
  newton.resize(n, m, p);
  hard_rows.clear();
  for (Eigen::Index i = 0; i < p; ++i)
    if (std::isinf(rho[i])) hard_rows.push_back(i);
  newton.set_hard_rows(hard_rows);
  pair_count = static_cast<double>(2 * p - static_cast<Eigen::Index>(hard_rows.size()));

  scaling_active = settings.ruiz && p > 0;
  clear_log(ruiz_log, n, m, p);
  if (prepared != nullptr) {
    read_scaled_prepared(scaled_members(*this), ruiz_log, prepared);
  } else {
    if (scaling_active) equilibrate();
    form_gram(scaled_members(*this));
  }
  unbounded_rows = empty_unbounded_rows(scaled_members(*this));
  newton.set_structure(G, A);
  q_products.read(Q);
  update_unscale(scaled_members(*this));
  row_term_weights(G, unscale_dual, g_term_weight);
  row_term_weights(A, unscale_dual, a_term_weight);
}

}  // namespace ipm
}  // namespace cordavex
