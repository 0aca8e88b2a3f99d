// The state of one outer iteration's subproblem in the augmented-Lagrangian
// solver, as its inner loop reads and leaves it.
#ifndef CORDAVEX_PDAL_SUBPROBLEM_STATE_H_
#define CORDAVEX_PDAL_SUBPROBLEM_STATE_H_

#include <cstdint>
#include <vector>

#include "common/dense.h"
#include "pdal/factor.h"

namespace cordavex {
namespace pdal {

// The penalty and proximal parameters of an outer iteration.
struct Penalties {
  double sigma = 0.0;
  double mu_eq = 0.0;
  double mu_in = 0.0;
};

// In the solver's (scaled) units: the point (x, y, z), the proximal centre
// (x_prev, y_prev, z_prev), the multiplier estimate z_est = z_prev +
// (G x - h)/mu_in at the point, the parameters, each row's state as the last
// step classified it, and the Newton steps taken since the solve began.
struct SubproblemState {
  Vector x, y, z, x_prev, y_prev, z_prev, z_est;
  Penalties penalties;
  std::vector<RowState> row_state;
  int32_t steps = 0;
};

}  // namespace pdal
}  // namespace cordavex

#endif  // CORDAVEX_PDAL_SUBPROBLEM_STATE_H_
