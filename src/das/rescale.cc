// Ruiz equilibration of the KKT matrix [H Cs; Cs' 0] with cost scaling.
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "das/solver.h"

namespace cordavex {
namespace das {
namespace {

// Turns a KKT row norm K into its scaling factor and returns |1 - factor|.
// Tiny (or empty) rows are left alone; huge ones shrink by a fixed 0.01 per pass.
double ruiz_factor(double& K) {
  if (K < 1e-4) {
    K = 1.0;
    return 0.0;
  }
  if (K > 1e4) {
    K = 0.01;
    return 0.99;
  }
  K = 1.0 / std::sqrt(K);
  return std::abs(1.0 - K);
}

}  // namespace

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

    double dev = 0.0;
    for (int32_t i = 0; i < mp; ++i) dev = std::max(dev, ruiz_factor(row[i]));
    for (int32_t j = 0; j < n; ++j) dev = std::max(dev, ruiz_factor(col[j]));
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
