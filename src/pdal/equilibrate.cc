// Ruiz equilibration of the stacked matrix [Q; A; G] with cost scaling. The
// data are scaled in place: Q_s = c D Q D, q_s = c D q, A_s = E A D, b_s = E b,
// G_s = F G D, h_s = F h, rho_s = c rho ./ F.
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {
namespace {

// Replaces a column or row maximum by its scaling factor and returns the
// factor's deviation from 1. Nearly empty lines are left alone; huge ones
// shrink by at most 100 per pass.
double ToFactor(double& v) {
  if (v < 1e-4) {
    v = 1.0;
    return 0.0;
  }
  if (v > 1e4) {
    v = 0.01;
    return 0.99;
  }
  v = 1.0 / std::sqrt(v);
  return std::abs(1.0 - v);
}

double ToFactors(Eigen::Ref<Vector> v) {
  double dev = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) dev = std::max(dev, ToFactor(v[i]));
  return dev;
}

}  // namespace

double Solver::scaling_pass(Eigen::Ref<Vector> col, Eigen::Ref<Vector> eq,
                            Eigen::Ref<Vector> in) const {
  for (Eigen::Index j = 0; j < n; ++j) col[j] = Q.col(j).cwiseAbs().maxCoeff();
  eq.setZero();
  in.setZero();
  if (m > 0) fold_max_abs(A, col, eq);
  fold_max_abs(G, col, in);
  return std::max({ToFactors(col), ToFactors(eq), ToFactors(in)});
}

void Solver::equilibrate() {
  if (settings.ruiz_passes < 1) return;
  for (int32_t pass = 0; pass < settings.ruiz_passes; ++pass) {
    const Vector& d = next_col_scale;
    const Vector& e = next_eq_scale;
    const Vector& f = next_in_scale;
    if (scaling_pass(next_col_scale, next_eq_scale, next_in_scale) <= settings.ruiz_tol) break;

    Q = d.asDiagonal() * Q * d.asDiagonal();
    q.array() *= d.array();
    if (m > 0) {
      A = e.asDiagonal() * A * d.asDiagonal();
      b.array() *= e.array();
      eq_row_scale.array() *= e.array();
    }
    G = f.asDiagonal() * G * d.asDiagonal();
    h.array() *= f.array();
    rho.array() /= f.array();
    col_scale.array() *= d.array();
    in_row_scale.array() *= f.array();

    // Cost scaling: bring the mean column maximum of Q down to at most 1.
    double s = 0.0;
    for (Eigen::Index j = 0; j < n; ++j) s += Q.col(j).cwiseAbs().maxCoeff();
    if (n > 0) s /= static_cast<double>(n);
    const double X = s > 1.0 ? 1.0 / s : 1.0;
    Q *= X;
    q *= X;
    rho *= X;
    cost_scale *= X;
  }
}

void Solver::reequilibrate() {
  if (!scaling_active) return;
  if (scaling_pass(next_col_scale, next_eq_scale, next_in_scale) <= settings.ruiz_tol) return;
  const Vector D_old = col_scale, E_old = eq_row_scale, F_old = in_row_scale;
  const double c_old = cost_scale;

  // Back to the caller's units, then equilibrate afresh.
  Q = (1.0 / c_old) * D_old.cwiseInverse().asDiagonal() * Q * D_old.cwiseInverse().asDiagonal();
  q = q.cwiseQuotient(D_old) / c_old;
  if (m > 0) {
    A = E_old.cwiseInverse().asDiagonal() * A * D_old.cwiseInverse().asDiagonal();
    b = b.cwiseQuotient(E_old);
  }
  G = F_old.cwiseInverse().asDiagonal() * G * D_old.cwiseInverse().asDiagonal();
  h = h.cwiseQuotient(F_old);
  rho = rho.cwiseProduct(F_old) / c_old;
  col_scale.setOnes();
  eq_row_scale.setOnes();
  in_row_scale.setOnes();
  cost_scale = 1.0;
  equilibrate();

  // The iterate keeps its value in the caller's units.
  const double c_ratio = cost_scale / c_old;
  const Vector dx_ratio = D_old.cwiseQuotient(col_scale);
  x.array() *= dx_ratio.array();
  x_prev.array() *= dx_ratio.array();
  const Vector ey = E_old.cwiseQuotient(eq_row_scale) * c_ratio;
  y.array() *= ey.array();
  y_prev.array() *= ey.array();
  const Vector fz = F_old.cwiseQuotient(in_row_scale) * c_ratio;
  z.array() *= fz.array();
  z_prev.array() *= fz.array();

  update_unscale_vectors();
  if (m > 0) {
    AtA.setZero(n, n);
    AtA.selfadjointView<Eigen::Lower>().rankUpdate(A.transpose());
  }
  factor_dirty = true;
}

void Solver::update_unscale_vectors() {
  unscale_dual = (cost_scale * col_scale).cwiseInverse();
  unscale_eq = eq_row_scale.cwiseInverse();
  unscale_in = in_row_scale.cwiseInverse();
  unscale_y = eq_row_scale / cost_scale;
  unscale_z = in_row_scale / cost_scale;
}

}  // namespace pdal
}  // namespace cordavex
