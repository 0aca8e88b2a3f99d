#include "pdal/line_search.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace cordavex {
namespace pdal {

double MeritSlope(const StepRows& rows, double alpha, double a, double b) {
  const double mu_in = rows.mu_in;
  double slope = a * alpha + b;
  for (Eigen::Index k = 0; k < rows.rho.size(); ++k) {
    const double g = rows.Gdx[k];
    const double C = rows.z_est[k] + alpha * g / mu_in;
    const double P = rows.z[k] + alpha * rows.dz[k];
    const double rho = rows.rho[k];
    if (C >= rho) {
      slope += g * rho - (rho - P) * mu_in * rows.dz[k];
    } else if (C >= 0.0) {
      slope += (g - mu_in * rows.dz[k]) * (C - P) + g * C;
    } else {
      slope += P * mu_in * rows.dz[k];
    }
  }
  return slope;
}

double ExactLineSearch(const StepRows& rows, double a, double b, std::vector<double>& breakpoints) {
  const double mu_in = rows.mu_in;
  constexpr double kMax = std::numeric_limits<double>::max();
  breakpoints.clear();
  for (Eigen::Index k = 0; k < rows.rho.size(); ++k) {
    const double g = rows.Gdx[k];
    if (g == 0.0) continue;
    const double t1 = -mu_in * rows.z_est[k] / g;
    const double t2 = (rows.rho[k] - rows.z_est[k]) * mu_in / g;
    // A hard row has no kink at rho (t2 = +-inf).
    if (t1 > 0.0 && std::abs(t1) <= kMax) breakpoints.push_back(t1);
    if (t2 > 0.0 && std::abs(t2) <= kMax) breakpoints.push_back(t2);
  }
  double g = MeritSlope(rows, 0.0, a, b);
  if (g >= 0.0) return 0.0;
  // The kinks in increasing order, taken from a heap: the walk usually stops
  // after a few of them, so sorting them all would cost more than it.
  const auto later = std::greater<double>();
  std::make_heap(breakpoints.begin(), breakpoints.end(), later);
  double prev = 0.0;
  for (auto end = breakpoints.end(); end != breakpoints.begin(); --end) {
    std::pop_heap(breakpoints.begin(), end, later);
    const double t = *(end - 1);
    const double gt = MeritSlope(rows, t, a, b);
    if (gt >= 0.0) return prev + (-g) * (t - prev) / (gt - g);
    prev = t;
    g = gt;
  }
  // phi' is linear past the last kink: its root, or one step beyond the kink
  // when it does not rise.
  const double t_end = prev + 1.0;
  const double slope = MeritSlope(rows, t_end, a, b) - g;
  if (slope <= 0.0) return t_end;
  return prev - g / slope;
}

}  // namespace pdal
}  // namespace cordavex
