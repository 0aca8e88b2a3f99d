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
  for (int32_t i = 0; i < mp; ++i)
    if (std::isfinite(con_rhs[i])) size = std::max(size, std::abs(con_rhs[i]));
  primal_allowance = settings.tolerance().allowance(size);
  // The allowance in the caller's units, seen through the row's scaling E_i
  // and the normalisation nu_i of its normal.
  for (int32_t i = 0; i < mp; ++i) row_tol[i] = primal_allowance * inv_norm[i] * row_scale[i];
}

void Solver::seed(const StartPoint* start) {
  if (start == nullptr) {
    for (int32_t i = m; i < mp; ++i) state[i] = RowState::Inactive;
    mult.setZero();
    x_prox.setZero();
    return;
  }
  const double c = cost_scale;
  x_scaled = start->x.cwiseQuotient(col_scale);
  x_prox = x_scaled;
  // Multipliers in caller units map to normalised ones as c z / (nu E). A row
  // whose multiplier is within eps_abs of its weight starts at its bound, one
  // whose multiplier exceeds eps_abs in the working set.
  for (int32_t i = 0; i < m; ++i) {
    state[i] = RowState::Equality;
    mult[i] = c / (row_scale[i] * inv_norm[i]) * start->y[i];
  }
  for (int32_t j = 0; j < p; ++j) {
    const int32_t i = m + j;
    const double zj = start->z[j];
    if (std::isfinite(upper[i]) && zj >= rho[j] - settings.eps_abs) {
      state[i] = RowState::AtUpper;
      mult[i] = upper[i];
    } else if (zj > settings.eps_abs) {
      state[i] = RowState::Active;
      mult[i] = c / (row_scale[i] * inv_norm[i]) * zj;
    } else {
      state[i] = RowState::Inactive;
      mult[i] = 0.0;
    }
  }
}

const Solution& Solver::solve(const StartPoint* start) {
  solution.iterations = 0;
  solution.outer_iterations = 0;
  ldp_farkas.setZero();

  if (!equilibrate_and_factor()) return finish(Status::NumericalError);
  const double c = cost_scale;
  lin_s = c * col_scale.cwiseProduct(lin);
  con_rhs_s = row_scale.cwiseProduct(con_rhs);
  compute_row_tol();
  seed(start);
  rebuild_working_set();

  int32_t escalations = 0;
  bool relaxed = false;
  Status last = Status::Unsolved;
  for (int32_t outer = 1; outer <= kMaxOuter; ++outer) {
    ++solution.outer_iterations;
    // u = U x_s + lin_t with lin_t = U^-T (qs - sigma x_prox).
    lin_t = lin_s;
    if (sigma > 0.0) lin_t -= sigma * x_prox;
    chol_solve_transpose(lin_t);
    normal_products.multiply_transpose(normals, lin_t, ldp_rhs);
    ldp_rhs += inv_norm.cwiseProduct(con_rhs_s);

    if (outer == 1 && num_eq_dependent > 0 && !equalities_consistent()) {
      equality_farkas();
      return finish(Status::PrimalInfeasible);
    }

    int32_t inner = 0;
    const Status status = ldp(inner);
    solution.iterations += inner;
    last = status;

    if (status == Status::NumericalError) {
      if (sigma <= 0.0 || escalations >= kMaxEscalations) return finish(status);
      // Escalate: more regularisation, re-centred at the current estimate,
      // with the working set rebuilt from the multipliers reached so far.
      ws.store_mult(mult);
      x_prox = point - lin_t;
      chol_solve(x_prox);
      if (!factor(kEscalationGrowth * sigma)) return finish(Status::NumericalError);
      compute_row_tol();
      ++escalations;
      rebuild_working_set();
      relaxed = false;
      continue;
    }
    if (status != Status::Solved) return finish(status);

    x_scaled = point - lin_t;
    chol_solve(x_scaled);
    refine_subproblem();
    if (sigma <= 0.0) return finish(Status::Solved);

    // The proximal term sigma (x - x_prox) changes stationarity in caller
    // units by at most e, and the duality gap by x' times that term.
    const auto step = x_scaled - x_prox;
    const double e = (sigma / c) * inf_norm(step.cwiseQuotient(col_scale));
    const double gap_term = (sigma / c) * std::abs(x_scaled.dot(step));
    // Both held to the tolerance relative to the terms they change: q in
    // stationarity, q'x in the gap.
    const Tolerance tol = settings.tolerance();
    if (e <= tol.allowance(inf_norm(lin)) &&
        gap_term <= tol.allowance(std::abs(lin_s.dot(x_scaled)) / c)) {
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
    if (inner == 1) {
      // The active set did not change: over-relax the centre update.
      x_prox += kProxRelax * (x_scaled - x_prox);
      relaxed = true;
    } else {
      x_prox = x_scaled;
      relaxed = false;
    }
    if (outer == kMaxOuter) return finish(Status::MaxIterations);
  }
  // Reached only when the last round ended by re-centring (`continue`): its
  // subproblem's status stands.
  return finish(last);
}

}  // namespace das
}  // namespace cordavex
