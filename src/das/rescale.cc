// Ruiz equilibration of the KKT matrix [H Cs; Cs' 0] with cost scaling.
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

  // The row norms of the symmetric KKT matrix are those of [H Cs] for the
  // variables and those of the columns of Cs for the constraints: the norms
  // of the stacked [H; A; G] that the shared pass computes.
  Vector col(n), row(mp);
  for (int32_t pass = 0; pass < settings.ruiz_passes; ++pass) {
    const double dev = ruiz_pass(hess_s, cons_s.leftCols(m).transpose(),
                                 cons_s.rightCols(p).transpose(), col, row.head(m), row.tail(p));
    if (dev <= settings.ruiz_tol) break;

    hess_s = col.asDiagonal() * hess_s * col.asDiagonal();
    cons_s = col.asDiagonal() * cons_s * row.asDiagonal();
    col_scale.array() *= col.array();
    row_scale.array() *= row.array();
    const double gamma = cost_factor(hess_s);
    hess_s *= gamma;
    cost_scale *= gamma;
  }
  rho_s = cost_scale * rho.cwiseQuotient(row_scale.tail(p));
}

}  // namespace das
}  // namespace cordavex
