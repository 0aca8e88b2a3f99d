// Maps a das iterate back to the caller's units and fills the result record
// with its residuals, objective and duality gap.
#include <algorithm>
#include <cmath>

#include "common/elastic.h"
#include "common/norms.h"
#include "das/solver.h"

namespace cordavex {
namespace das {

const Solution& Solver::finish(Status status) {
  solution.status = status;
  solution.x = scaling.col.cwiseProduct(x_scaled);
  report_multipliers();
  report_residuals();
  // The certificates replace the vectors the status names (see Status); the
  // residuals stay those of the last iterate.
  if (status == Status::PrimalInfeasible) {
    report_farkas();
  } else if (status == Status::DualInfeasible) {
    solution.x = direction;
  }
  return solution;
}

void Solver::report_multipliers() {
  // Normalised multipliers map back as mult * nu * E / c; a row held at its
  // bound reports exactly its weight.
  solution.y.resize(m);
  solution.z.resize(p);
  solution.active_count = 0;
  solution.violated_count = 0;
  for (int32_t i = 0; i < num_rows; ++i) {
    double value = 0.0;
    switch (ldp.state()[i]) {
      case RowState::AtUpper:
        value = rho[i - m];
        ++solution.violated_count;
        break;
      case RowState::Active:
        ++solution.active_count;
        [[fallthrough]];
      case RowState::Equality:
        value = ldp.mult()[i] * inv_norm[i] * scaling.row[i] / scaling.cost;
        break;
      case RowState::Inactive:
      case RowState::Dependent:
        break;
    }
    if (i < m) {
      solution.y[i] = value;
    } else {
      solution.z[i - m] = value;
    }
  }
}

void Solver::report_residuals() {
  const Vector& x = solution.x;
  products->A(x, residual.head(m));
  products->G(x, residual.tail(p));
  residual -= constraint_rhs;
  solution.violation = residual.tail(p).cwiseMax(0.0);
  solution.violation_dual = rho - solution.z;

  products->symmetric(x, gradient);
  const double w = x.dot(gradient);
  gradient += lin;
  // refine_dual is free once the iteration is over.
  products->A_transpose(solution.y, refine_dual);
  gradient += refine_dual;
  products->G_transpose(solution.z, refine_dual);
  gradient += refine_dual;
  solution.dual_residual = inf_norm(gradient);
  solution.primal_residual = inf_norm(residual.head(m));

  const double objective = 0.5 * w + lin.dot(x) + elastic_cost(rho, solution.violation);
  solution.objective = objective;
  const double dual =
      -0.5 * w - constraint_rhs.head(m).dot(solution.y) - constraint_rhs.tail(p).dot(solution.z);
  solution.gap = std::abs(objective - dual);
}

void Solver::report_farkas() {
  // The least-distance Farkas direction as multipliers of the caller's rows,
  // mapped like the multipliers (see infeasibility.cc).
  for (int32_t i = 0; i < num_rows; ++i) {
    const double value = ldp.farkas()[i] * inv_norm[i] * scaling.row[i] / scaling.cost;
    if (i < m) {
      solution.y[i] = value;
    } else {
      solution.z[i - m] = std::max(value, 0.0);
    }
  }
}

}  // namespace das
}  // namespace cordavex
