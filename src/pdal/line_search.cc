// Exact line search along the Newton step. The derivative phi'(alpha) of the
// subproblem's merit along the step is piecewise linear, with kinks where a
// row's estimate z_est + alpha G dx / mu_in crosses 0 or rho; the minimiser is
// the root of the first linear piece on which phi' turns non-negative.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pdal/solver.h"

namespace cordavex {
namespace pdal {

double Solver::merit_slope(double alpha, double a, double b) const {
  double slope = a * alpha + b;
  for (Eigen::Index k = 0; k < p; ++k) {
    const double g = Gdx[k];
    const double C = z_est[k] + alpha * g / mu_in;
    const double P = z[k] + alpha * dz[k];
    if (C >= rho[k]) {
      slope += g * rho[k] - (rho[k] - P) * mu_in * dz[k];
    } else if (C >= 0.0) {
      slope += (g - mu_in * dz[k]) * (C - P) + g * C;
    } else {
      slope += P * mu_in * dz[k];
    }
  }
  return slope;
}

double Solver::line_search() {
  // Smooth part: phi'(alpha) = a alpha + b before the row terms.
  double a = sigma * dx.squaredNorm() + dx.dot(Qdx);
  double b = dx.dot(Qx) + dx.dot(q) + sigma * (x - x_prev).dot(dx);
  if (m > 0) {
    const double eq2 = eq_res.squaredNorm();
    a += (Adx.squaredNorm() + eq2) / mu_eq;
    b += Adx.dot(eq_res) / mu_eq + Adx.dot(y) - eq2 / mu_eq;
  }

  constexpr double kMax = std::numeric_limits<double>::max();
  breakpoints.clear();
  for (Eigen::Index k = 0; k < p; ++k) {
    const double g = Gdx[k];
    if (g == 0.0) continue;
    const double t1 = -mu_in * z_est[k] / g;
    const double t2 = (rho[k] - z_est[k]) * mu_in / g;
    if (t1 > 0.0 && std::abs(t1) <= kMax) breakpoints.push_back(t1);
    if (t2 > 0.0 && std::abs(t2) <= kMax) breakpoints.push_back(t2);
  }
  std::sort(breakpoints.begin(), breakpoints.end());

  double g = merit_slope(0.0, a, b);
  if (g >= 0.0) return 0.0;
  double prev = 0.0;
  for (double t : breakpoints) {
    const double gt = merit_slope(t, a, b);
    if (gt >= 0.0) return prev + (-g) * (t - prev) / (gt - g);
    prev = t;
    g = gt;
  }
  const double t_end = prev + 1.0;
  const double slope = merit_slope(t_end, a, b) - g;
  if (slope <= 0.0) return t_end;
  return prev - g / slope;
}

}  // namespace pdal
}  // namespace cordavex
