#include "dispatch/solved_check.h"

#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "dispatch/record_figures.h"

namespace cordavex {
namespace {

// Running maximum of residual / allowance; NaN sticks.
struct Worst {
  double eps;
  double value = 0.0;
  void add(double residual, double scale) {
    const double allowed = eps + kSolvedRoundingFactor * scale;
    const double ratio = residual <= 0.0 ? 0.0 : residual / allowed;
    if (std::isnan(value)) return;
    value = std::isnan(ratio) || std::isnan(allowed) ? NAN : std::max(value, ratio);
  }
};

}  // namespace

double SolvedViolation(const ProblemView& pr, double eps_abs, const Solution& s, bool gap) {
  if (s.x.size() != pr.n || s.y.size() != pr.m || s.z.size() != pr.p ||
      s.violation.size() != pr.p || s.violation_dual.size() != pr.p)
    return NAN;
  Worst worst{eps_abs};
  const Vector abs_x = s.x.cwiseAbs(), abs_y = s.y.cwiseAbs(), abs_z = s.z.cwiseAbs();

  const RecordProducts products = FormProducts(pr, s);

  // Each entry's scale is the sum of the magnitudes of the products it is
  // made of: what rounding in forming it can reach.
  const Vector Sx_scale = 0.5 * (pr.Q.cwiseAbs() * abs_x + pr.Q.cwiseAbs().transpose() * abs_x);
  const Vector stationarity_scale = Sx_scale + pr.q.cwiseAbs() +
                                    pr.A.cwiseAbs().transpose() * abs_y +
                                    pr.G.cwiseAbs().transpose() * abs_z;
  for (Eigen::Index j = 0; j < pr.n; ++j)
    worst.add(std::abs(products.stationarity[j]), stationarity_scale[j]);

  const Vector Ax_scale = pr.A.cwiseAbs() * abs_x;
  for (Eigen::Index i = 0; i < pr.m; ++i)
    worst.add(std::abs(products.Ax[i] - pr.b[i]), Ax_scale[i] + std::abs(pr.b[i]));

  const Vector Gx_scale = pr.G.cwiseAbs() * abs_x;
  double penalty_scale = 0.0;
  for (Eigen::Index i = 0; i < pr.p; ++i) {
    const double v = s.violation[i], z = s.z[i], weight = pr.rho[i];
    const double row_scale = Gx_scale[i] + std::abs(pr.h[i]) + std::abs(v);
    worst.add(products.Gx[i] - pr.h[i] - v, row_scale);
    worst.add(-v, std::abs(v));
    worst.add(-z, std::abs(z));
    if (std::isinf(weight)) {
      worst.add(v, row_scale);
    } else {
      worst.add(z - weight, std::max(std::abs(z), weight));
      worst.add(std::abs(s.violation_dual[i] - (weight - z)),
                std::max({std::abs(z), weight, std::abs(s.violation_dual[i])}));
      // rho_i v_i carries the rounding of G_i x - h_i, rho_i times over.
      if (v != 0.0) penalty_scale += weight * row_scale;
    }
  }

  if (gap) {
    // The duality gap: the elastic objective less that of the dual point.
    const double scale = abs_x.dot(Sx_scale) + pr.q.cwiseAbs().dot(abs_x) +
                         pr.b.cwiseAbs().dot(abs_y) + pr.h.cwiseAbs().dot(abs_z) + penalty_scale;
    worst.add(std::abs(products.gap), scale);
  }
  return worst.value;
}

void DemoteUnverified(const ProblemView& problem, double eps_abs, Solution& s, bool gap) {
  if (!s.solved()) return;
  if (SolvedViolation(problem, eps_abs, s, gap) <= 1.0) return;
  s.status = Status::NumericalError;
}

}  // namespace cordavex
