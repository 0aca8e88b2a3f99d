// The equilibration of the das solver's KKT matrix, and the solver's stage
// that forms H and C from the caller's problem and equilibrates them.
#include "das/equilibrate.h"

#include <algorithm>

#include "common/norms.h"
#include "common/ruiz.h"
#include "das/solver.h"

namespace cordavex {
namespace das {
namespace {

// Each pass scales H and C once and measures their lines as it goes, so that
// the next pass's factors need no further read of them; the factors and
// every rounding are those of ruiz_pass, the diagonal scalings and the cost
// factor of the scaled H.
template <int kNaN>
void EquilibratePasses(Eigen::Index m, Matrix& H, Matrix& C, KktScaling& scaling, LineMaxima& h_max,
                       LineMaxima& c_max, const NonZeros* h_nz, const NonZeros* c_nz) {
  const Eigen::Index n = H.rows(), p = C.cols() - m;
  Vector col(n), row(C.cols());
  for (int pass = 0; pass < kRuizPasses; ++pass) {
    for (Eigen::Index j = 0; j < n; ++j) col[j] = nan_max(h_max.col[j], c_max.row[j]);
    row = c_max.col;
    const double dev =
        std::max({ruiz_factors(col), ruiz_factors(row.head(m)), ruiz_factors(row.tail(p))});
    if (dev <= kRuizTol) break;

    scale_lines<kNaN>(H, col, col, h_max, false, h_nz);
    scale_lines<kNaN>(C, col, row, c_max, true, c_nz);
    scaling.col.array() *= col.array();
    scaling.row.array() *= row.array();
    const double gamma = cost_factor_of(h_max.col);
    if (gamma != 1.0) scale_all<kNaN>(H, gamma, h_max, false, h_nz);
    scaling.cost *= gamma;
  }
}

}  // namespace

void EquilibrateKkt(bool ruiz, ConstVectorRef rho, Matrix& H, Matrix& C, KktScaling& scaling,
                    Vector& rho_s) {
  const Eigen::Index p = rho.size(), m = C.cols() - p;
  scaling.col.setOnes(H.rows());
  scaling.row.setOnes(C.cols());
  scaling.cost = 1.0;
  if (ruiz) {
    // The row norms of the symmetric KKT matrix are those of [H Cs] for the
    // variables and those of the columns of Cs for the constraints: the
    // column maxima of H with the row maxima of C, and C's column maxima.
    LineMaxima h_max, c_max;
    measure_lines<Eigen::PropagateNaN>(H, h_max, false);
    measure_lines<Eigen::PropagateNaN>(C, c_max, true);
    if (all_finite({&h_max, &c_max})) {
      const NonZeros h_nz = find_nonzeros(H), c_nz = find_nonzeros(C);
      EquilibratePasses<Eigen::PropagateFast>(m, H, C, scaling, h_max, c_max, &h_nz, &c_nz);
    } else {
      EquilibratePasses<Eigen::PropagateNaN>(m, H, C, scaling, h_max, c_max, nullptr, nullptr);
    }
  }
  rho_s = scaling.cost * rho.cwiseQuotient(scaling.row.tail(p));
}

void Solver::equilibrate() {
  // Scaled in the solver's own storage, then viewed by hess_s and cons_s.
  Matrix& H = hess_s_store;
  Matrix& C = cons_s_store;
  symmetric_part(problem->Q, H);
  C.resize(n, num_rows);
  if (m > 0) C.leftCols(m) = problem->A.transpose();
  if (p > 0) C.rightCols(p) = problem->G.transpose();
  EquilibrateKkt(settings.ruiz, rho, H, C, scaling, rho_s);
  view(hess_s, H);
  view(cons_s, C);
}

}  // namespace das
}  // namespace cordavex
