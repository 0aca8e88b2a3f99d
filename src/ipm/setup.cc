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
    if (std::isinf(scaled_.rho()[i])) hard_rows.push_back(i);
  newton.set_hard_rows(hard_rows);
  pair_count = static_cast<double>(2 * p - static_cast<Eigen::Index>(hard_rows.size()));

  scaling_active = settings.ruiz && p > 0;
  clear_log(ruiz_log, n, m, p);
  if (prepared != nullptr) {
    scaled_.read_prepared(ruiz_log, prepared);
  } else {
    if (scaling_active) equilibrate();
    scaled_.form_gram();
  }
  unbounded_rows = scaled_.empty_unbounded_rows();
  newton.set_structure(scaled_.G(), scaled_.A());
  q_products.read(scaled_.Q());
  scaled_.update_unscale();
  row_term_weights(scaled_.G(), scaled_.unscale_dual(), g_term_weight);
  row_term_weights(scaled_.A(), scaled_.unscale_dual(), a_term_weight);
}

}  // namespace ipm
}  // namespace cordavex
