// Settings of the proximal augmented-Lagrangian solver, with the defaults its
// driver uses.
#ifndef CORDAVEX_PDAL_SETTINGS_H_
#define CORDAVEX_PDAL_SETTINGS_H_

#include <cstdint>

namespace cordavex {
namespace pdal {

struct Settings {
  double eps_abs = 1e-9;             // absolute tolerance of the residuals
  double eps_rel = 0.0;              // relative tolerance (0: relative tests never pass)
  bool check_gap = true;             // convergence also requires the gap test
  double eps_gap_abs = 1e-9;         // absolute duality-gap tolerance
  double eps_gap_rel = 0.0;          // relative duality-gap tolerance
  int32_t max_reg_increases = 10;    // failed factorisations tolerated, regularisation x100 each
  bool rank_updates = true;          // allow rank-one modifications of the factor
  int32_t max_total_updates = 256;   // modifications between two full factorisations
  int32_t max_updates_per_call = 0;  // changed rows updated in one call; 0: automatic
  int32_t max_iter = 1000;           // outer iteration limit
  int32_t max_inner_iter = 1500;     // Newton steps per inner loop
  double sigma_init = 1e-6;          // initial primal proximal weight
  double mu_eq_init = 1e-3;          // initial equality penalty parameter
  double mu_in_init = 0.1;           // initial inequality penalty parameter
  double mu_eq_min = 1e-9;
  double mu_in_min = 1e-8;
  double mu_factor = 0.1;           // decrease factor of the penalty parameters
  double bcl_alpha = 0.1;           // eta_ext exponent after a penalty decrease
  double bcl_beta = 0.9;            // eta_ext exponent after an accepted iterate
  bool adaptive_mu = true;          // choose the new mu_in from stalled rows
  bool track_rows = true;           // keep per-row residuals between outer iterations
  bool gap_stall_check = true;      // decrease mu_in when only the gap lags
  int32_t gap_stall_power = 4;      // forecast horizon of that test
  bool warm_eta_cap = true;         // cap the first eta_ext on warm starts
  int32_t max_total_inner = 10000;  // beyond this many Newton steps every point is accepted
  bool scale = true;                // Ruiz equilibration requested
  int32_t ruiz_passes = 10;
  double ruiz_tol = 1e-3;
  double reequilibrate_threshold = 4.0;  // re-equilibrate when a further factor leaves [0.5, 2]
  double relax_reg = 1e-9;               // initial regularisation of the relaxation factor
};

}  // namespace pdal
}  // namespace cordavex

#endif  // CORDAVEX_PDAL_SETTINGS_H_
