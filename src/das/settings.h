// Settings of the dual active-set solver, with the defaults its driver uses.
#ifndef CORDAVEX_DAS_SETTINGS_H_
#define CORDAVEX_DAS_SETTINGS_H_

#include <cstdint>

namespace cordavex {
namespace das {

struct Settings {
  double eps_abs = 1e-9;          // absolute tolerance
  double eps_rel = 0.0;           // relative tolerance, multiplies |d_i| in the row tolerance
  double pivot_tol = 3.7e-11;     // a working-set pivot at or below this means dependence
  double chol_ratio_tol = 1e-11;  // accept U only if min U_ii^2 > this * max U_ii^2
  double reg_init = 1e-6;         // first regularisation, relative to max(1, max |H_ii|)
  double prox_tol = 0.0;          // proximal tolerance; <= 0 means eps_abs
  double prox_relax = 1.5;        // over-relaxation of the proximal centre (used if > 1)
  int32_t max_reg_retries = 3;    // regularisation escalations after a numerical failure
  int32_t max_iter = 1000;        // iteration limit of one least-distance solve
  int32_t max_outer = 1000;       // proximal outer iteration limit
  bool scale = true;              // run the Ruiz equilibration
  int32_t ruiz_passes = 10;       // maximum number of Ruiz passes
  double ruiz_tol = 0.001;        // stop when every new factor is within this of 1
  bool check_equalities = true;   // test consistency of equality rows dropped as dependent
  double progress_tol = 1e-14;    // smallest dual-objective increase counted as progress
  int32_t max_stall = 10;         // drop passes without progress before a recovery
  double final_pivot_tol = 1e-9;  // smallest pivot accepted at optimality without a refactor
};

}  // namespace das
}  // namespace cordavex

#endif  // CORDAVEX_DAS_SETTINGS_H_
