// Maps the scaled iterate back to the caller's units and fills the record.
#include <limits>

#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

const Solution& Solver::finish(Status status, int iterations) {
  scaled_.unscale_point(state_.x, state_.v, state_.y, state_.z, state_.w, solution);
  // A hard row cannot be violated at any price.
  for (const Eigen::Index i : hard_rows)
    solution.violation_dual[i] = std::numeric_limits<double>::infinity();
  scaled_.record_unbounded_rows(unbounded_rows, solution);
  solution.status = status;
  solution.iterations = iterations;
  solution.outer_iterations = 0;
  count_rows_by_tolerance(solution, settings.eps_abs);
  solution.objective = state_.objective;
  solution.primal_residual = state_.primal_res;
  solution.dual_residual = state_.dual_res;
  solution.gap = state_.gap;
  // A direction of descent is kept in cert_x.
  scaled_.leave_certificate(status, cert_x, solution);
  return solution;
}

}  // namespace ipm
}  // namespace cordavex
