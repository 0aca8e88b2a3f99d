// Maps the scaled iterate back to the caller's units and fills the record.
#include <cmath>
#include <limits>

#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

const Solution& Solver::finish(Status status, int iterations) {
  solution.x = x.cwiseProduct(col_scale);
  solution.violation = v.cwiseProduct(unscale_ineq);
  solution.y = y.cwiseProduct(unscale_y);
  solution.z = z.cwiseProduct(unscale_z);
  solution.violation_dual = w.cwiseProduct(unscale_z);
  // A hard row cannot be violated at any price.
  for (const Eigen::Index i : hard_rows)
    solution.violation_dual[i] = std::numeric_limits<double>::infinity();
  record_unbounded_rows(unbounded_rows, scaled_members(*this), solution);
  solution.status = status;
  solution.iterations = iterations;
  solution.outer_iterations = 0;
  count_rows_by_tolerance(solution, settings.eps_abs);
  solution.objective = objective;
  solution.primal_residual = primal_res;
  solution.dual_residual = dual_res;
  solution.gap = gap;
  // The certificates replace the vectors the status names (see Status): the
  // multipliers of the priced rows leave the Farkas certificate, the
  // direction replaces the point.
  if (status == Status::PrimalInfeasible) {
    for (Eigen::Index i = 0; i < p; ++i)
      if (!std::isinf(rho[i])) solution.z[i] = 0.0;
  } else if (status == Status::DualInfeasible) {
    solution.x = cert_x.cwiseProduct(col_scale);
  }
  return solution;
}

}  // namespace ipm
}  // namespace cordavex
