// The exact line search of the pdal inner loop against a brute-force
// minimisation of the merit it minimises.
//
// Along a Newton step the merit is
//   phi(alpha) = a alpha^2/2 + b alpha
//              + sum_k mu_in/2 [psi_k(C_k) + (clip(C_k, 0, rho_k) - P_k)^2],
// with C_k = z_est_k + alpha Gdx_k/mu_in, P_k = z_k + alpha dz_k and psi_k the
// C^1 function that is 0 below 0, C^2 on [0, rho_k] and 2 rho_k C - rho_k^2
// above. The test evaluates phi directly from this form. The cases are built so
// that P_k meets the clipped estimate at every kink, which makes phi convex with
// a continuous derivative; its minimiser is then the unique root of phi' and the
// line search must find it exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pdal/line_search.h"

namespace cordavex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A step: the smooth coefficients and the rows.
struct Step {
  double a = 0.0, b = 0.0, mu_in = 0.0;
  Vector z_est, Gdx, z, dz, rho;

  pdal::StepRows rows() const { return {z_est, Gdx, z, dz, rho, mu_in}; }
};

double RowMerit(double C, double P, double rho, double mu) {
  double psi;
  if (C < 0.0) {
    psi = 0.0;
  } else if (C < rho) {
    psi = C * C;
  } else {
    psi = 2.0 * rho * C - rho * rho;
  }
  const double clipped = std::min(std::max(C, 0.0), rho);
  return 0.5 * mu * (psi + (clipped - P) * (clipped - P));
}

double Merit(const Step& s, double alpha) {
  double phi = 0.5 * s.a * alpha * alpha + s.b * alpha;
  for (Eigen::Index k = 0; k < s.rho.size(); ++k) {
    const double C = s.z_est[k] + alpha * s.Gdx[k] / s.mu_in;
    const double P = s.z[k] + alpha * s.dz[k];
    phi += RowMerit(C, P, s.rho[k], s.mu_in);
  }
  return phi;
}

// Derivative of Merit, differentiated by hand from the form above.
double Slope(const Step& s, double alpha) {
  double d = s.a * alpha + s.b;
  const double mu = s.mu_in;
  for (Eigen::Index k = 0; k < s.rho.size(); ++k) {
    const double g = s.Gdx[k], rho = s.rho[k];
    const double C = s.z_est[k] + alpha * g / mu;
    const double P = s.z[k] + alpha * s.dz[k];
    const double dpsi = C < 0.0 ? 0.0 : C < rho ? 2.0 * C : 2.0 * rho;
    const double clipped = std::min(std::max(C, 0.0), rho);
    const double dclipped = (C >= 0.0 && C < rho) ? g / mu : 0.0;
    d += 0.5 * mu * dpsi * g / mu + mu * (clipped - P) * (dclipped - s.dz[k]);
  }
  return d;
}

// The root of the (continuous, nondecreasing) derivative by bisection; 0 when
// the merit does not decrease.
double BruteForceMinimiser(const Step& s) {
  if (Slope(s, 0.0) >= 0.0) return 0.0;
  double hi = 1.0;
  while (Slope(s, hi) < 0.0) hi *= 2.0;
  double lo = 0.0;
  for (int it = 0; it < 200 && hi - lo > 1e-15 * hi; ++it) {
    const double mid = 0.5 * (lo + hi);
    (Slope(s, mid) < 0.0 ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// Kinds of inequality row along the step.
enum class Row {
  Crossing,  // estimate inside (0, rho), crosses one bound once
  Entering,  // estimate below 0 and rising through 0 and then through rho
  Away,      // estimate outside [0, rho] and moving away: no kink
  Flat,      // G dx = 0: no kink, but the row still moves P
  Hard,      // rho = inf, estimate below 0 rising through 0
};

struct Case {
  const char* name;
  uint32_t seed;
  std::vector<Row> rows;
  double target;     // where the merit's minimiser is placed (<= 0: not a descent direction)
  bool equal_kinks;  // give rows 0 and 1 the same kink
};

// A random step of the given case: curvature a > 0, rows of the given kinds,
// and b chosen so that the minimiser lies at the target.
Step Build(const Case& c) {
  const int p = static_cast<int>(c.rows.size());
  std::mt19937 rng(c.seed + 1000);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Step s;
  s.a = 0.1 + 2.0 * unit(rng);
  s.b = normal(rng);
  s.mu_in = 0.05 + 0.2 * unit(rng);
  for (Vector* v : {&s.z_est, &s.Gdx, &s.z, &s.dz, &s.rho}) v->resize(p);

  const double mu = s.mu_in;
  for (int k = 0; k < p; ++k) {
    const double rho = c.rows[k] == Row::Hard ? kInf : 0.5 + 2.0 * unit(rng);
    s.rho[k] = rho;
    const double kink = 0.1 + 2.0 * unit(rng);  // step length of the (first) kink
    double g = 0.0;
    switch (c.rows[k]) {
      case Row::Crossing: {
        s.z_est[k] = rho * (0.1 + 0.8 * unit(rng));
        const double bound = unit(rng) < 0.5 ? 0.0 : rho;
        g = (bound - s.z_est[k]) * mu / kink;
        s.dz[k] = normal(rng);
        s.z[k] = bound - kink * s.dz[k];  // P meets the bound at the kink
        break;
      }
      case Row::Entering:
        s.z_est[k] = -(0.1 + unit(rng));
        g = -s.z_est[k] * mu / kink;
        s.z[k] = s.z_est[k];  // P follows C through both kinks
        s.dz[k] = g / mu;
        break;
      case Row::Hard:
        s.z_est[k] = -(0.1 + unit(rng));
        g = -s.z_est[k] * mu / kink;
        s.dz[k] = normal(rng);
        s.z[k] = -kink * s.dz[k];
        break;
      case Row::Away:
        if (unit(rng) < 0.5) {
          s.z_est[k] = -(0.1 + unit(rng));
          g = -(0.1 + unit(rng));
        } else {
          s.z_est[k] = rho + 0.1 + unit(rng);
          g = 0.1 + unit(rng);
        }
        s.z[k] = rho * unit(rng);
        s.dz[k] = normal(rng);
        break;
      case Row::Flat:
        s.z_est[k] = rho * (2.0 * unit(rng) - 0.5);
        s.z[k] = rho * unit(rng);
        s.dz[k] = normal(rng);
        break;
    }
    s.Gdx[k] = g;
  }
  if (c.equal_kinks) {
    // Row 1 takes over row 0's kink: same estimate, same direction.
    s.z_est[1] = s.z_est[0];
    s.Gdx[1] = s.Gdx[0];
    s.rho[1] = s.rho[0];
    s.z[1] = s.z[0];
    s.dz[1] = s.dz[0];
  }

  // Shift b so that phi' vanishes at the target (or is positive at 0).
  s.b += c.target > 0.0 ? -Slope(s, c.target) : 0.25 - Slope(s, 0.0);
  return s;
}

class PdalLineSearch : public ::testing::TestWithParam<Case> {};

TEST_P(PdalLineSearch, FindsTheExactMinimiser) {
  const Case& c = GetParam();
  const Step s = Build(c);
  std::vector<double> breakpoints;
  const double reference = BruteForceMinimiser(s);
  const double alpha = pdal::ExactLineSearch(s.rows(), s.a, s.b, breakpoints);
  if (c.target <= 0.0) {
    EXPECT_EQ(alpha, 0.0);
    return;
  }
  EXPECT_NEAR(alpha, c.target, 1e-9 * (1.0 + c.target));
  EXPECT_NEAR(alpha, reference, 1e-9 * (1.0 + reference));
  // No point of a fine grid does better.
  const double phi = Merit(s, alpha);
  const double scale = 1.0 + std::abs(phi);
  for (int i = 0; i <= 4000; ++i) {
    const double t = 2.5 * reference * i / 4000.0;
    ASSERT_GE(Merit(s, t), phi - 1e-12 * scale) << "at alpha = " << t;
  }
}

// The kernel's phi' is the derivative of the merit: it matches the slope
// differentiated by hand and a central difference of phi, between the kinks.
TEST_P(PdalLineSearch, SlopeIsTheDerivativeOfTheMerit) {
  const Step s = Build(GetParam());
  for (int i = 0; i <= 60; ++i) {
    const double t = 0.05 * i + 0.013;
    const double slope = pdal::MeritSlope(s.rows(), t, s.a, s.b);
    const double scale = 1.0 + std::abs(slope);
    EXPECT_NEAR(slope, Slope(s, t), 1e-12 * scale) << "at alpha = " << t;
    const double h = 1e-7;
    EXPECT_NEAR(slope, (Merit(s, t + h) - Merit(s, t - h)) / (2.0 * h), 1e-4 * scale)
        << "at alpha = " << t;
  }
}

TEST_P(PdalLineSearch, CollectsOnlyPositiveKinksOfMovingRows) {
  const Case& c = GetParam();
  const Step s = Build(c);
  std::vector<double> breakpoints = {-1.0, 5.0};  // stale content is cleared
  pdal::ExactLineSearch(s.rows(), s.a, s.b, breakpoints);
  size_t expected = 0;
  for (size_t k = 0; k < c.rows.size(); ++k) {
    if (c.rows[k] == Row::Crossing || c.rows[k] == Row::Hard) expected += 1;
    if (c.rows[k] == Row::Entering) expected += 2;
  }
  EXPECT_EQ(breakpoints.size(), expected);
  for (const double t : breakpoints) EXPECT_GT(t, 0.0);
}

using R = Row;
const Case kCases[] = {
    {"mixed_small", 1, {R::Crossing, R::Entering, R::Away, R::Flat, R::Hard}, 0.7, false},
    {"mixed_wide",
     2,
     {R::Crossing, R::Crossing, R::Entering, R::Entering, R::Away, R::Away, R::Flat, R::Hard,
      R::Crossing, R::Crossing, R::Entering, R::Hard},
     1.3,
     false},
    {"first_piece", 3, {R::Crossing, R::Crossing, R::Entering, R::Crossing}, 0.02, false},
    {"past_last_kink", 4, {R::Crossing, R::Entering, R::Hard}, 7.5, false},
    {"equal_kinks", 5, {R::Crossing, R::Crossing, R::Entering, R::Away}, 1.0, true},
    {"equal_entering", 6, {R::Entering, R::Entering, R::Crossing}, 0.9, true},
    {"only_flat_rows", 7, {R::Flat, R::Flat, R::Flat}, 0.8, false},
    // Without rows the merit is a quadratic: alpha = -b/a, not capped at 1.
    {"no_rows", 8, {}, 0.6, false},
    {"no_rows_long_step", 11, {}, 3.7, false},
    {"not_descent", 9, {R::Crossing, R::Entering, R::Flat, R::Hard}, -1.0, false},
    {"not_descent_no_rows", 10, {}, -1.0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PdalLineSearch, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordavex
