// Ruiz equilibration of the stacked matrix [Q; A; G] with cost scaling. The
// data are scaled in place: Q_s = c D Q D, q_s = c D q, A_s = E A D, b_s = E b,
// G_s = F G D, h_s = F h, rho_s = c rho ./ F.
// prepare() keeps the equilibration for later solves of the same matrices.
#include "common/ruiz.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

void Solver::equilibrate() { scaled_.equilibrate(kRuizTol, ruiz_log); }

void Solver::reequilibrate() {
  if (!scaling_active) return;
  if (ruiz_pass(scaled_.Q(), scaled_.A(), scaled_.G(), next_col_scale, next_eq_scale,
                next_ineq_scale) <= kRuizTol)
    return;
  const Vector D_old = scaled_.D(), E_old = scaled_.E(), F_old = scaled_.F();
  const double c_old = scaled_.c();

  // Back to the caller's units, then equilibrate afresh, in the solver's own
  // storage.
  scaled_.restore_caller_units();
  equilibrate();

  // The iterate keeps its value in the caller's units.
  const double c_ratio = scaled_.c() / c_old;
  const Vector dx_ratio = D_old.cwiseQuotient(scaled_.D());
  state_.x.array() *= dx_ratio.array();
  state_.x_prev.array() *= dx_ratio.array();
  const Vector ey = E_old.cwiseQuotient(scaled_.E()) * c_ratio;
  state_.y.array() *= ey.array();
  state_.y_prev.array() *= ey.array();
  const Vector fz = F_old.cwiseQuotient(scaled_.F()) * c_ratio;
  state_.z.array() *= fz.array();
  state_.z_prev.array() *= fz.array();

  scaled_.update_unscale();
  scaled_.form_gram();
  read_products();
  factor.invalidate();
}

// The scaled problem's prepared data, then the outcome of the first
// re-equilibration test.
PreparedLayout Solver::prepared_layout(int64_t n, int64_t m, int64_t p) {
  PreparedLayout layout = ScaledProblem::prepared_layout(n, m, p);
  // The outcome of the first re-equilibration test, which prepare() adds.
  const double reequilibrate = 0.0;
  layout(reequilibrate);
  return layout;
}

void Solver::prepare(double* out) {
  double* rest = scaled_.write_prepared(ruiz_log, out);
  *rest = scaling_active && reequilibration_needed() ? 1.0 : 0.0;
}

}  // namespace pdal
}  // namespace cordavex
