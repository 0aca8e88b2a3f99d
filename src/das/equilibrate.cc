// Ruiz equilibration of the KKT matrix [H Cs; Cs' 0] with cost scaling: the
// scaled data are H_s = c D H D, Cs = D C E and rho_s = c rho ./ E (inequality
// part of E). With equilibration off, D = E = 1 and c = 1.
#include "common/norms.h"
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
  symmetric_part(problem->Q, H);
  C.resize(n, mp);
  if (m > 0) C.leftCols(m) = problem->A.transpose();
  if (p > 0) C.rightCols(p) = problem->G.transpose();
  if (settings.ruiz) {
    // The row norms of the symmetric KKT matrix are those of [H Cs] for the
    // variables and those of the columns of Cs for the constraints: the
    // column maxima of H with the row maxima of C, and C's column maxima.
    LineMaxima h_max, c_max;
    measure_lines<Eigen::PropagateNaN>(H, h_max, false);
    measure_lines<Eigen::PropagateNaN>(C, c_max, true);
    if (all_finite({&h_max, &c_max})) {
      const NonZeros h_nz = find_nonzeros(H), c_nz = find_nonzeros(C);
      equilibrate_passes<Eigen::PropagateFast>(h_max, c_max, &h_nz, &c_nz);
    } else {
      equilibrate_passes<Eigen::PropagateNaN>(h_max, c_max, nullptr, nullptr);
    }
  }
  rho_s = cost_scale * rho.cwiseQuotient(row_scale.tail(p));
  view(hess_s, H);
  view(cons_s, C);
}

// Each pass scales H and C once and measures their lines as it goes, so that
// the next pass's factors need no further read of them; the factors and
// every rounding are those of ruiz_pass, the diagonal scalings and the cost
// factor of the scaled H.
template <int kNaN>
void Solver::equilibrate_passes(LineMaxima& h_max, LineMaxima& c_max, const NonZeros* h_nz,
                                const NonZeros* c_nz) {
  Matrix& H = hess_s_store;
  Matrix& C = cons_s_store;
  Vector col(n), row(mp);
  for (int pass = 0; pass < kRuizPasses; ++pass) {
    for (int32_t j = 0; j < n; ++j) col[j] = nan_max(h_max.col[j], c_max.row[j]);
    row = c_max.col;
    const double dev =
        std::max({ruiz_factors(col), ruiz_factors(row.head(m)), ruiz_factors(row.tail(p))});
    if (dev <= kRuizTol) break;

    scale_lines<kNaN>(H, col, col, h_max, false, h_nz);
    scale_lines<kNaN>(C, col, row, c_max, true, c_nz);
    col_scale.array() *= col.array();
    row_scale.array() *= row.array();
    const double gamma = cost_factor_of(h_max.col);
    if (gamma != 1.0) scale_all<kNaN>(H, gamma, h_max, false, h_nz);
    cost_scale *= gamma;
  }
}

}  // namespace das
}  // namespace cordavex
