// Ruiz equilibration of the stacked matrix [Q; A; G] with cost scaling. The
// data are scaled in place: Q_s = c D Q D, q_s = c D q, A_s = E A D, b_s = E b,
// G_s = F G D, h_s = F h, rho_s = c rho ./ F.
// prepare() keeps the equilibration for later solves of the same matrices.
#include "common/prepared_scaled.h"
#include "common/ruiz.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

void Solver::equilibrate() { ruiz_equilibrate(scaled_members(*this), kRuizTol, ruiz_log); }

void Solver::reequilibrate() {
  if (!scaling_active) return;
  if (ruiz_pass(Q, A, G, next_col_scale, next_eq_scale, next_ineq_scale) <= kRuizTol) return;
  const Vector D_old = col_scale, E_old = eq_scale, F_old = ineq_scale;
  const double c_old = cost_scale;

  // Back to the caller's units, then equilibrate afresh, in the solver's own
  // storage.
  Matrix& Q_s = own(Q, Q_store);
  Matrix& A_s = own(A, A_store);
  Matrix& G_s = own(G, G_store);
  Q_s = (1.0 / c_old) * D_old.cwiseInverse().asDiagonal() * Q_s * D_old.cwiseInverse().asDiagonal();
  q = q.cwiseQuotient(D_old) / c_old;
  if (m > 0) {
    A_s = E_old.cwiseInverse().asDiagonal() * A_s * D_old.cwiseInverse().asDiagonal();
    b = b.cwiseQuotient(E_old);
  }
  G_s = F_old.cwiseInverse().asDiagonal() * G_s * D_old.cwiseInverse().asDiagonal();
  h = h.cwiseQuotient(F_old);
  rho = rho.cwiseProduct(F_old) / c_old;
  col_scale.setOnes();
  eq_scale.setOnes();
  ineq_scale.setOnes();
  cost_scale = 1.0;
  equilibrate();

  // The iterate keeps its value in the caller's units.
  const double c_ratio = cost_scale / c_old;
  const Vector dx_ratio = D_old.cwiseQuotient(col_scale);
  x.array() *= dx_ratio.array();
  x_prev.array() *= dx_ratio.array();
  const Vector ey = E_old.cwiseQuotient(eq_scale) * c_ratio;
  y.array() *= ey.array();
  y_prev.array() *= ey.array();
  const Vector fz = F_old.cwiseQuotient(ineq_scale) * c_ratio;
  z.array() *= fz.array();
  z_prev.array() *= fz.array();

  update_unscale(scaled_members(*this));
  form_gram(scaled_members(*this));
  read_products();
  factor.invalidate();
}

// The scaled problem's prepared data, then the outcome of the first
// re-equilibration test.
PreparedLayout Solver::prepared_layout(int64_t n, int64_t m, int64_t p) {
  PreparedLayout layout = scaled_prepared_layout(n, m, p);
  // The outcome of the first re-equilibration test, which prepare() adds.
  const double reequilibrate = 0.0;
  layout(reequilibrate);
  return layout;
}

void Solver::prepare(double* out) {
  double* rest = write_scaled_prepared(scaled_members(*this), ruiz_log, out);
  *rest = scaling_active && reequilibration_needed() ? 1.0 : 0.0;
}

}  // namespace pdal
}  // namespace cordavex
