// The stages of the interior-point iteration run alone on a state given from
// outside: the state is exchanged with the solver's own, the stage runs as
// solve() runs it, and the state is exchanged back.
#include "ipm/iterate_state.h"

#include <utility>

#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

// Swapping is its own inverse, so a second call restores both sides. Vectors trade buffers instead
// of being copied. Between the two calls the caller's object holds the solver's own state.
void Solver::exchange_state(IterateState& st) {
  for (auto [mine, theirs] :
       {std::pair{&x, &st.x},  {&v, &st.v},           {&y, &st.y},           {&t, &st.t},
        {&s, &st.s},           {&w, &st.w},           {&z, &st.z},           {&x_prox, &st.x_prox},
        {&v_prox, &st.v_prox}, {&y_prox, &st.y_prox}, {&w_prox, &st.w_prox}, {&z_prox, &st.z_prox},
        {&res_x, &st.res_x},   {&res_v, &st.res_v},   {&res_eq, &st.res_eq}, {&res_t, &st.res_t},
        {&res_s, &st.res_s},   {&rhs_x, &st.rhs_x},   {&rhs_v, &st.rhs_v},   {&rhs_eq, &st.rhs_eq},
        {&rhs_t, &st.rhs_t},   {&rhs_s, &st.rhs_s}})
    mine->swap(*theirs);
  for (auto [mine, theirs] : {std::pair{&reg_primal, &st.reg_primal},
                              {&reg_dual, &st.reg_dual},
                              {&reg_floor, &st.reg_floor},
                              {&primal_res, &st.primal_res},
                              {&dual_res, &st.dual_res},
                              {&prev_primal_res, &st.prev_primal_res},
                              {&prev_dual_res, &st.prev_dual_res},
                              {&objective, &st.objective},
                              {&gap, &st.gap},
                              {&primal_prox_dist, &st.primal_prox_dist},
                              {&dual_prox_dist, &st.dual_prox_dist}})
    std::swap(*mine, *theirs);
  // Swapped separately because the list above holds pairs of pointers to double.
  std::swap(start_solved, st.start_solved);
}

// Returns a copy by aggregate initialisation, so the order here must follow the declaration order
// in IterateState. Two neighbours of equal type, such as reg_primal and reg_dual, would trade
// places without a compile error.
IterateState Solver::state() const {
  return {x,
          v,
          y,
          t,
          s,
          w,
          z,
          x_prox,
          v_prox,
          y_prox,
          w_prox,
          z_prox,
          reg_primal,
          reg_dual,
          reg_floor,
          res_x,
          res_v,
          res_eq,
          res_t,
          res_s,
          rhs_x,
          rhs_v,
          rhs_eq,
          rhs_t,
          rhs_s,
          primal_res,
          dual_res,
          prev_primal_res,
          prev_dual_res,
          objective,
          gap,
          primal_prox_dist,
          dual_prox_dist,
          start_solved};
}

// The state is exchanged back before the result is returned, so the solver regains its own state
// even when init_cold() reports failure, and the caller receives whatever that stage left.
bool Solver::run_cold_start(IterateState& state) {
  exchange_state(state);
  const bool ok = init_cold();
  exchange_state(state);
  return ok;
}

// The caller's state supplies what the warm start reads beyond the three vectors, such as
// regularisations already in place. Whether the start met the tolerances comes back in
// start_solved.
void Solver::run_warm_start(ConstVectorRef x0, ConstVectorRef y0, ConstVectorRef z0,
                            IterateState& state) {
  exchange_state(state);
  warm_start_from(x0, y0, z0);
  exchange_state(state);
}

// The residuals come first because the right-hand sides are those residuals plus the proximal
// terms; in the other order they would be built from stale values.
void Solver::run_residuals(IterateState& state) {
  exchange_state(state);
  update_residuals();
  update_newton_rhs();
  exchange_state(state);
}

}  // namespace ipm
}  // namespace cordavex
