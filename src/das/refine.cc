// Iterative refinement of a solved least-distance subproblem in the scaled
// x-space.
//
// x comes back from u as U^-1 (u - point_offset). When sigma is small, point_offset holds
// U^-T (qs - sigma x_prox) with entries far larger than u - point_offset, and the
// subtraction loses the digits the caller's tolerance needs: the working rows
// then miss equality, and their multipliers turn the miss into a duality gap.
// The working set, with the rows held at their bound, fixes the KKT system of
// the subproblem
//   [H + sigma I   C_W] [x  ]   [sigma x_prox - qs - C_U rho_U]
//   [C_W'          0  ] [z_W] = [d_W                          ]
// whose residuals are formed here from the scaled data directly, and whose
// corrections reuse U and the working set's factors: with a = U^-T (-r_d),
//   M dmu = W_W'a + N r_p,   dx = U^-1 (a - W_W dmu),   dz_W = N dmu,
// where N holds the normalisations nu_i and M = W_W'W_W (its LDL' is the
// working set's).
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "das/solver.h"

namespace cordavex {
namespace das {

double Solver::subproblem_residual() {
  // r_d = (H + sigma I) x - sigma x_prox + qs + sum of C_i z_i over the working
  // rows and the rows at their bound, with z_i = mult_i nu_i.
  if (diagonal_factor) {
    refine_dual = hess_s.diagonal().cwiseProduct(x_scaled);
  } else {
    refine_dual.noalias() = hess_s * x_scaled;
  }
  refine_dual += lin_s;
  if (sigma > 0.0) refine_dual += sigma * (x_scaled - x_prox);
  const WorkingSet& ws = ldp.working_set();
  const int32_t k = ws.size();
  for (int32_t t = 0; t < k; ++t) {
    const int32_t row = ws.row(t);
    refine_dual += (ws.mult()[t] * inv_norm[row]) * cons_s.col(row);
    ws_rhs[t] = cons_s.col(row).dot(x_scaled) - constraint_rhs_s[row];
  }
  for (int32_t i = m; i < num_rows; ++i)
    if (ldp.state()[i] == RowState::AtUpper)
      refine_dual += (upper[i] * inv_norm[i]) * cons_s.col(i);
  return nan_max(inf_norm(refine_dual), inf_norm(ws_rhs.head(k)));
}

void Solver::refine_subproblem() {
  const WorkingSet& ws = ldp.working_set();
  Vector& ws_mult = ldp.working_multipliers();
  const int32_t k = ws.size();
  double before = subproblem_residual();
  for (int step = 0; step < kMaxSolutionRefinements && before > 0.0; ++step) {
    // a = U^-T (-r_d); rhs_t = W_t'a + nu_t r_p,t.
    refine_step = -refine_dual;
    chol_solve_transpose(refine_step);
    for (int32_t t = 0; t < k; ++t) {
      const int32_t row = ws.row(t);
      ws_rhs[t] = normal_products.column_dot(normals, row, refine_step) + inv_norm[row] * ws_rhs[t];
    }
    ws.ldl_solve(k, ws_rhs, ws_step);
    for (int32_t t = 0; t < k; ++t)
      normal_products.add_column(normals, -ws_step[t], ws.row(t), refine_step);
    chol_solve(refine_step);

    // Keep the correction only while it lowers the residual.
    x_scaled += refine_step;
    ws_mult.head(k) += ws_step.head(k);
    const double after = subproblem_residual();
    if (!(after < before)) {
      x_scaled -= refine_step;
      ws_mult.head(k) -= ws_step.head(k);
      break;
    }
    before = after;
  }
  ldp.store_multipliers();
}

}  // namespace das
}  // namespace cordavex
