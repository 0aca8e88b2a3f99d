// Settings of the interior-point solver, with the defaults its driver uses.
#ifndef CORDAVEX_IPM_SETTINGS_H_
#define CORDAVEX_IPM_SETTINGS_H_

#include <cstdint>

namespace cordavex {
namespace ipm {

struct Settings {
  double eps_abs = 1e-9;           // absolute tolerance of the residual tests
  double eps_rel = 0.0;            // relative tolerance; also gates the certificate test
  bool check_gap = true;           // the duality gap must pass too
  double eps_gap_abs = 1e-9;       // absolute duality-gap tolerance
  double eps_gap_rel = 0.0;        // relative duality-gap tolerance
  int32_t max_reg_increases = 10;  // failed factorisations tolerated, regularisation x100 each
  int32_t max_iter = 200;          // iteration limit
  double reg_primal_init = 1e-6;   // starting primal regularisation
  double reg_dual_init = 1e-4;     // starting dual regularisation
  double prox_stall_tol = 0.9;     // proximal distance threshold of the stall rules
  double reg_floor_init = 1e-10;   // starting lower bound of the regularisations
  double reg_floor_min = 1e-13;    // lower bound after the iteration stalls
  int32_t primal_stall_limit = 7;  // primal-centre misses before the floor may drop
  int32_t dual_stall_limit = 7;    // dual-centre misses before the floor may drop
  double step_fraction = 0.99;     // fraction of the step to the boundary taken
  double warm_shift_factor = 0.1;  // warm-start positivity shift, times the residuals
  double warm_shift_min = 1e-8;
  double warm_shift_max = 1.0;
  bool scale = true;  // Ruiz equilibration
  int32_t ruiz_passes = 10;
  double ruiz_tol = 0.001;
};

}  // namespace ipm
}  // namespace cordavex

#endif  // CORDAVEX_IPM_SETTINGS_H_
