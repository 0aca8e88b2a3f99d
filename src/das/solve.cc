// One das solve: equilibrate, factor, seed the working set, then run the
// proximal outer loop around the least-distance subproblem.
//
// With sigma > 0 each subproblem minimises 1/2 x'(H + sigma I)x + (qs - sigma
// x_prox)'x, a proximal point step around x_prox whose fixed point solves the
// unregularised problem; the loop stops once the proximal term changes the
// stationarity residual (in caller units) by no more than the tolerance.
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "das/solver.h"

namespace cordavex {
namespace das {

void Solver::compute_row_tol() {
  // The rows' size is that of their right-hand sides, known before the
  // solve; at a solution |G x| and |A x| are as large, so a row within this
  // allowance is within the one the check of the record measures.
  double size = 0.0;
  for (int32_t i = 0; i < num_rows; ++i)
    if (std::isfinite(constraint_rhs[i])) size = std::max(size, std::abs(constraint_rhs[i]));
  primal_allowance = settings.tolerance().allowance(size);
  // The allowance in the caller's units, seen through the row's scaling E_i
  // and the normalisation nu_i of its normal.
  for (int32_t i = 0; i < num_rows; ++i)
    row_tol[i] = primal_allowance * inv_norm[i] * scaling.row[i];
}

void Solver::seed(const StartPoint* start) {
  if (start == nullptr) {
    ldp.start_cold();
    x_prox.setZero();
    return;
  }
  const double c = scaling.cost;
  x_scaled = start->x.cwiseQuotient(scaling.col);
  x_prox = x_scaled;
  // Multipliers in caller units map to normalised ones as c z / (nu E). A row
  // whose multiplier is within eps_abs of its weight starts at its bound, one
  // whose multiplier exceeds eps_abs in the working set.
  for (int32_t i = 0; i < m; ++i)
    ldp.start_row(i, RowState::Equality, c / (scaling.row[i] * inv_norm[i]) * start->y[i]);
  for (int32_t j = 0; j < p; ++j) {
    const int32_t i = m + j;
    const double zj = start->z[j];
    if (std::isfinite(upper[i]) && zj >= rho[j] - settings.eps_abs) {
      ldp.start_row(i, RowState::AtUpper, upper[i]);
    } else if (zj > settings.eps_abs) {
      ldp.start_row(i, RowState::Active, c / (scaling.row[i] * inv_norm[i]) * zj);
    } else {
      ldp.start_row(i, RowState::Inactive, 0.0);
    }
  }
}

const Solution& Solver::solve(const StartPoint* start) {
  solution.iterations = 0;
  solution.outer_iterations = 0;
  ldp.clear_farkas();

  if (!equilibrate_and_factor()) return finish(Status::NumericalError);
  scale_vectors();
  seed(start);
  ldp.rebuild_working_set(eq_rows_ready ? &eq_kept : nullptr);

  int32_t escalations = 0;
  bool relaxed = false;
  Status last = Status::Unsolved;
  for (int32_t outer = 1; outer <= kMaxOuter; ++outer) {
    ++solution.outer_iterations;
    form_ldp_rhs();
    if (outer == 1 && ldp.num_eq_dependent() > 0 &&
        !ldp.equalities_consistent(inv_norm, scaling.row, primal_allowance)) {
      ldp.equality_farkas(inv_norm, scaling.row);
      return finish(Status::PrimalInfeasible);
    }

    int32_t inner = 0;
    const Status status = solve_ldp(inner);
    solution.iterations += inner;
    last = status;
    if (status == Status::NumericalError) {
      if (!escalate(escalations)) return finish(status);
      relaxed = false;
      continue;
    }
    if (status != Status::Solved) return finish(status);

    x_from_point(x_scaled);
    refine_subproblem();
    if (sigma <= 0.0) return finish(Status::Solved);
    if (proximal_term_negligible()) {
      // A relaxed centre is never accepted: one more plain step follows it.
      if (!relaxed) return finish(Status::Solved);
      x_prox = x_scaled;
      relaxed = false;
      continue;
    }
    // On a problem unbounded below the proximal steps keep their active set
    // and line up with a direction of descent that keeps every equality and
    // hard row: such a step is the certificate.
    if (inner == 1 && descent_direction_found()) return finish(Status::DualInfeasible);
    relaxed = move_centre(inner);
    if (outer == kMaxOuter) return finish(Status::MaxIterations);
  }
  // Reached only when the last round ended by re-centring (`continue`): its
  // subproblem's status stands.
  return finish(last);
}

void Solver::scale_vectors() {
  lin_s = scaling.cost * scaling.col.cwiseProduct(lin);
  constraint_rhs_s = scaling.row.cwiseProduct(constraint_rhs);
  compute_row_tol();
}

void Solver::form_ldp_rhs() {
  // u = U x_s + point_offset with point_offset = U^-T (qs - sigma x_prox),
  // and f = W'point_offset + N E d.
  point_offset = lin_s;
  if (sigma > 0.0) point_offset -= sigma * x_prox;
  chol_solve_transpose(point_offset);
  normal_products.multiply_transpose(normals, point_offset, ldp_rhs);
  ldp_rhs += inv_norm.cwiseProduct(constraint_rhs_s);
}

Status Solver::solve_ldp(int32_t& iterations) {
  return ldp.solve(settings.max_iter, iterations, [this] { return farkas_holds(); });
}

void Solver::x_from_point(Eigen::Ref<Vector> x) const {
  x = ldp.point() - point_offset;
  chol_solve(x);
}

bool Solver::escalate(int32_t& escalations) {
  if (sigma <= 0.0 || escalations >= kMaxEscalations) return false;
  // More regularisation, re-centred at the current estimate, with the
  // working set rebuilt from the multipliers reached so far.
  ldp.store_multipliers();
  x_from_point(x_prox);
  if (!factor(kEscalationGrowth * sigma)) return false;
  compute_row_tol();
  ++escalations;
  ldp.rebuild_working_set(eq_rows_ready ? &eq_kept : nullptr);
  return true;
}

bool Solver::proximal_term_negligible() const {
  // The proximal term sigma (x - x_prox) changes stationarity in caller
  // units by at most e, and the duality gap by x' times that term.
  const double c = scaling.cost;
  const auto step = x_scaled - x_prox;
  const double e = (sigma / c) * inf_norm(step.cwiseQuotient(scaling.col));
  const double gap_term = (sigma / c) * std::abs(x_scaled.dot(step));
  // Both held to the tolerance relative to the terms they change: q in
  // stationarity, q'x in the gap.
  const Tolerance tol = settings.tolerance();
  return e <= tol.allowance(inf_norm(lin)) &&
         gap_term <= tol.allowance(std::abs(lin_s.dot(x_scaled)) / c);
}

bool Solver::move_centre(int32_t inner) {
  if (inner == 1) {
    // The active set did not change: over-relax the centre update.
    x_prox += kProxRelax * (x_scaled - x_prox);
    return true;
  }
  x_prox = x_scaled;
  return false;
}

}  // namespace das
}  // namespace cordavex
