// Ruiz equilibration of the KKT matrix [H Cs; Cs' 0] with cost scaling.
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "common/ruiz.h"
#include "das/solver.h"

namespace cordavex {
namespace das {

void Solver::rescale_matrices() {
  const Vector& D = col_scale;
  const Vector& E = row_scale;
  hess_s = cost_scale * D.asDiagonal() * hess * D.asDiagonal();
  cons_s = D.asDiagonal() * cons * E.asDiagonal();
  rho_s = cost_scale * rho.cwiseQuotient(E.tail(p));
  if (!settings.scale) return;

  col_scale.setOnes();
  row_scale.setOnes();
  cost_scale = 1.0;
  hess_s = hess;
  cons_s = cons;

  Vector col(n), row(mp);
  for (int32_t pass = 0; pass < settings.ruiz_passes; ++pass) {
    for (int32_t j = 0; j < n; ++j) col[j] = hess_s.col(j).cwiseAbs().maxCoeff();
    row.setZero();
    // col collects the infinity norms of the rows of [H Cs], row those of the
    // columns of Cs: together the row norms of the symmetric KKT matrix.
    fold_max_abs(cons_s, row, col);

    const double dev = std::max(ruiz_factors(row), ruiz_factors(col));
    if (dev <= settings.ruiz_tol) break;

    hess_s = col.asDiagonal() * hess_s * col.asDiagonal();
    cons_s = col.asDiagonal() * cons_s * row.asDiagonal();
    col_scale.array() *= col.array();
    row_scale.array() *= row.array();

    // Cost scaling: bring the mean column norm of H down to at most 1.
    double l = 0.0;
    for (int32_t j = 0; j < n; ++j) l += hess_s.col(j).cwiseAbs().maxCoeff();
    if (n > 1) l /= n;
    const double s = l > 1.0 ? 1.0 / l : 1.0;
    hess_s *= s;
    cost_scale *= s;
  }
  rho_s = cost_scale * rho.cwiseQuotient(row_scale.tail(p));
}

}  // namespace das
}  // namespace cordavex
