// The state of the interior-point iteration that its stages read and leave:
// the point, the proximal centres and regularisations, the residuals with
// the Newton right-hand sides, and their measures.
#ifndef CORDAVEX_IPM_ITERATE_STATE_H_
#define CORDAVEX_IPM_ITERATE_STATE_H_

#include "common/dense.h"

namespace cordavex {
namespace ipm {

// Vectors in the solver's (scaled) units, measures in the caller's.
struct IterateState {
  // The variables x and v, the multipliers y and the pairs (t, w), (s, z).
  Vector x, v, y, t, s, w, z;
  // The centres of the primal (x, v) and dual (y, w, z) variables, the
  // regularisations that weigh the distance from them, and their floor.
  Vector x_prox, v_prox, y_prox, w_prox, z_prox;
  double reg_primal = 0.0, reg_dual = 0.0, reg_floor = 0.0;
  // The residuals of the optimality conditions, and the right-hand sides:
  // those plus the proximal terms.
  Vector res_x, res_v, res_eq, res_t, res_s;
  Vector rhs_x, rhs_v, rhs_eq, rhs_t, rhs_s;
  // The primal and dual measures, and those before the last update.
  double primal_res = 0.0, dual_res = 0.0, prev_primal_res = 0.0, prev_dual_res = 0.0;
  double objective = 0.0, gap = 0.0;
  // The regularised distances of the point from its centres.
  double primal_prox_dist = 0.0, dual_prox_dist = 0.0;
  // Whether the last warm start met the tolerances as the caller gave it.
  bool start_solved = false;
};

}  // namespace ipm
}  // namespace cordavex

#endif  // CORDAVEX_IPM_ITERATE_STATE_H_
