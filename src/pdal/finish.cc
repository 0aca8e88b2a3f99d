// Maps the scaled iterate and the residual record back to the caller's units.
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

const Solution& Solver::finish(Status status) {
  solution.x = x.cwiseProduct(col_scale);
  solution.violation = slack.cwiseProduct(unscale_in);
  solution.y = y.cwiseProduct(unscale_y);
  solution.z = z.cwiseProduct(unscale_z);
  solution.violation_dual = (rho - z).cwiseProduct(unscale_z);
  solution.status = status;
  solution.solved = status == Status::Solved ? 1 : 0;
  solution.iterations = inner_total;
  solution.outer_iterations = outer_iter;
  solution.active_count = 0;
  solution.violated_count = 0;
  for (RowState s : row_state) {
    if (s == RowState::Active) ++solution.active_count;
    if (s == RowState::AtUpper) ++solution.violated_count;
  }
  solution.objective = objective;
  solution.primal_residual = r_prim;
  solution.dual_residual = r_dual;
  solution.gap = gap;
  if (status != Status::PrimalInfeasible) has_solution = status != Status::NumericalError;
  return solution;
}

}  // namespace pdal
}  // namespace cordavex
