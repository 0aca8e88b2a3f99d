// Maps a scaled point back to the caller's units and fills the result record:
// the nominal record from the iterate and its residual record, the relaxed
// record from the relaxation's point.
#include <cmath>

#include "common/elastic.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

void Solver::unscale_into_solution(ConstVectorRef x_s, ConstVectorRef t_s, ConstVectorRef y_s,
                                   ConstVectorRef z_s, ConstVectorRef w_s) {
  scaled_.unscale_point(x_s, t_s, y_s, z_s, w_s, solution);
  scaled_.record_unbounded_rows(unbounded_rows, solution);
}

const Solution& Solver::finish(Status status) {
  unscale_into_solution(state_.x, slack, state_.y, state_.z, scaled_.rho() - state_.z);
  solution.status = status;
  solution.iterations = state_.steps;
  solution.outer_iterations = outer_iter;
  solution.active_count = 0;
  solution.violated_count = 0;
  for (RowState s : state_.row_state) {
    if (s == RowState::Active) ++solution.active_count;
    if (s == RowState::AtUpper) ++solution.violated_count;
  }
  solution.objective = objective;
  solution.primal_residual = r_prim;
  solution.dual_residual = r_dual;
  solution.gap = gap;
  full_factorizations = factor.full_factorizations();
  rank_one_updates = factor.rank_one_updates();
  // A direction of descent is the last outer step (cert_x).
  scaled_.leave_certificate(status, cert_x, solution);
  return solution;
}

const Solution& Solver::finish_relaxed(Status status, int32_t iterations) {
  const Relaxation& r = relaxation;
  unscale_into_solution(r.x, r.t, r.y, r.row_mult, r.bound_mult);
  solution.status = status;
  solution.iterations = iterations;
  solution.outer_iterations = 0;
  count_rows_by_tolerance(solution, settings.eps_abs);
  const double c = scaled_.c();
  const Vector Qx_relaxed = scaled_.Q() * r.x;
  const double xQx = r.x.dot(Qx_relaxed);
  const double rt = elastic_cost(scaled_.rho(), r.t);
  solution.objective = (0.5 * xQx + scaled_.q().dot(r.x) + rt) / c;
  double dual = (-0.5 * xQx - scaled_.h().dot(r.row_mult)) / c;
  if (m > 0) dual -= scaled_.b().dot(r.y) / c;
  solution.gap = std::abs(solution.objective - dual);
  solution.primal_residual = r.r_prim;
  solution.dual_residual = r.r_dual;
  return solution;
}

}  // namespace pdal
}  // namespace cordavex
