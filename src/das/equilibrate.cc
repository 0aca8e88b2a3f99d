// Ruiz equilibration of the KKT matrix [H Cs; Cs' 0] with cost scaling: the
// scaled data are H_s = c D H D, Cs = D C E and rho_s = c rho ./ E (inequality
// part of E). With equilibration off, D = E = 1 and c = 1.
#include "common/ruiz.h"
#include "das/solver.h"

namespace cordavex {
namespace das {

void Solver::equilibrate() {
  col_scale.setOnes();
  row_scale.setOnes();
  cost_scale = 1.0;
  // Scaled in the solver's own storage, then viewed by hess_s and cons_s.
  Matrix& H = hess_s_store;
  Matrix& C = cons_s_store;
  H = hess;
  C = cons;

  // The row norms of the symmetric KKT matrix are those of [H Cs] for the
  // variables and those of the columns of Cs for the constraints: the norms
  // of the stacked [H; A; G] that the shared pass computes.
  Vector col(n), row(mp);
  for (int pass = 0; settings.ruiz && pass < kRuizPasses; ++pass) {
    const double dev = ruiz_pass(H, C.leftCols(m).transpose(), C.rightCols(p).transpose(), col,
                                 row.head(m), row.tail(p));
    if (dev <= kRuizTol) break;

    H = col.asDiagonal() * H * col.asDiagonal();
    C = col.asDiagonal() * C * row.asDiagonal();
    col_scale.array() *= col.array();
    row_scale.array() *= row.array();
    const double gamma = cost_factor(H);
    H *= gamma;
    cost_scale *= gamma;
  }
  rho_s = cost_scale * rho.cwiseQuotient(row_scale.tail(p));
  view(hess_s, H);
  view(cons_s, C);
}

}  // namespace das
}  // namespace cordavex
