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

#include "pdal/solver.h"
#include "test_problems.h"

namespace cordavex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Smooth coefficients a, b of the merit, from the raw vectors rather than the
// solver's cached products.
void SmoothCoefficients(const pdal::Solver& s, double& a, double& b) {
  const Vector Qdx = s.Q * s.dx;
  a = s.sigma * s.dx.squaredNorm() + s.dx.dot(Qdx);
  b = s.dx.dot(s.Q * s.x) + s.dx.dot(s.q) + s.sigma * (s.x - s.x_prev).dot(s.dx);
  if (s.m > 0) {
    const Vector Adx = s.A * s.dx;
    const double e2 = s.eq_res.squaredNorm();
    a += (Adx.squaredNorm() + e2) / s.mu_eq;
    b += Adx.dot(s.eq_res) / s.mu_eq + Adx.dot(s.y) - e2 / s.mu_eq;
  }
}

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

double Merit(const pdal::Solver& s, double alpha) {
  double a, b;
  SmoothCoefficients(s, a, b);
  double phi = 0.5 * a * alpha * alpha + b * alpha;
  for (Eigen::Index k = 0; k < s.p; ++k) {
    const double C = s.z_est[k] + alpha * s.Gdx[k] / s.mu_in;
    const double P = s.z[k] + alpha * s.dz[k];
    phi += RowMerit(C, P, s.rho[k], s.mu_in);
  }
  return phi;
}

// Derivative of Merit, differentiated by hand from the form above.
double MeritSlope(const pdal::Solver& s, double alpha) {
  double a, b;
  SmoothCoefficients(s, a, b);
  double d = a * alpha + b;
  const double mu = s.mu_in;
  for (Eigen::Index k = 0; k < s.p; ++k) {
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
double BruteForceMinimiser(const pdal::Solver& s) {
  if (MeritSlope(s, 0.0) >= 0.0) return 0.0;
  double hi = 1.0;
  while (MeritSlope(s, hi) < 0.0) hi *= 2.0;
  double lo = 0.0;
  for (int it = 0; it < 200 && hi - lo > 1e-15 * hi; ++it) {
    const double mid = 0.5 * (lo + hi);
    (MeritSlope(s, mid) < 0.0 ? lo : hi) = mid;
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
  int n, m;
  std::vector<Row> rows;
  double target;     // where the merit's minimiser is placed (<= 0: not a descent direction)
  bool equal_kinks;  // give rows 0 and 1 the same kink
};

// A solver after setup, with every member the line search reads set from the
// random case: Newton step, centre, parameters and rows.
class PdalLineSearch : public ::testing::TestWithParam<Case> {
 protected:
  void Build(const Case& c) {
    const int p = static_cast<int>(c.rows.size());
    const testing::QP qp = testing::RandomFeasible(c.seed, c.n, c.m, p, 2.0);
    s.settings.scale = false;
    testing::SetUp(s, qp);
    std::mt19937 rng(c.seed + 1000);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto random = [&](Vector& v) {
      for (Eigen::Index i = 0; i < v.size(); ++i) v[i] = normal(rng);
    };
    random(s.x);
    random(s.x_prev);
    random(s.dx);
    random(s.y);
    random(s.eq_res);
    s.sigma = 1e-3;
    s.mu_eq = 1e-2;
    s.mu_in = 0.05 + 0.2 * unit(rng);
    s.Qx = s.Q * s.x;
    s.Qdx = s.Q * s.dx;
    if (s.m > 0) s.Adx = s.A * s.dx;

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

    // Shift q along dx so that phi' vanishes at the target (or is positive at 0).
    const double shift = c.target > 0.0 ? -MeritSlope(s, c.target) : 0.25 - MeritSlope(s, 0.0);
    s.q += shift * s.dx / s.dx.squaredNorm();
  }

  pdal::Solver s;
};

TEST_P(PdalLineSearch, FindsTheExactMinimiser) {
  const Case& c = GetParam();
  Build(c);
  const double reference = BruteForceMinimiser(s);
  const double alpha = s.line_search();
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

TEST_P(PdalLineSearch, CollectsOnlyPositiveKinksOfMovingRows) {
  const Case& c = GetParam();
  Build(c);
  s.line_search();
  size_t expected = 0;
  for (size_t k = 0; k < c.rows.size(); ++k) {
    if (c.rows[k] == Row::Crossing || c.rows[k] == Row::Hard) expected += 1;
    if (c.rows[k] == Row::Entering) expected += 2;
  }
  EXPECT_EQ(s.breakpoints.size(), expected);
  EXPECT_TRUE(std::is_sorted(s.breakpoints.begin(), s.breakpoints.end()));
}

using R = Row;
const Case kCases[] = {
    {"mixed_small", 1, 4, 1, {R::Crossing, R::Entering, R::Away, R::Flat, R::Hard}, 0.7, false},
    {"mixed_wide",
     2,
     12,
     3,
     {R::Crossing, R::Crossing, R::Entering, R::Entering, R::Away, R::Away, R::Flat, R::Hard,
      R::Crossing, R::Crossing, R::Entering, R::Hard},
     1.3,
     false},
    {"first_piece", 3, 6, 0, {R::Crossing, R::Crossing, R::Entering, R::Crossing}, 0.02, false},
    {"past_last_kink", 4, 6, 2, {R::Crossing, R::Entering, R::Hard}, 7.5, false},
    {"equal_kinks", 5, 5, 1, {R::Crossing, R::Crossing, R::Entering, R::Away}, 1.0, true},
    {"equal_entering", 6, 5, 0, {R::Entering, R::Entering, R::Crossing}, 0.9, true},
    {"only_flat_rows", 7, 5, 2, {R::Flat, R::Flat, R::Flat}, 0.8, false},
    {"no_rows", 8, 5, 2, {}, 0.6, false},
    {"not_descent", 9, 6, 1, {R::Crossing, R::Entering, R::Flat, R::Hard}, -1.0, false},
    {"not_descent_no_rows", 10, 4, 0, {}, -1.0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PdalLineSearch, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without inequality rows the merit is a quadratic: alpha = -b/a, not capped at 1.
TEST(PdalLineSearchQuadratic, NoRowsGivesMinusBOverA) {
  const testing::QP qp = testing::RandomFeasible(11, 5, 2, 0);
  pdal::Solver s;
  s.settings.scale = false;
  testing::SetUp(s, qp);
  s.sigma = 1e-6;
  s.mu_eq = 1e-3;
  s.mu_in = 0.1;
  s.x.setLinSpaced(-1.0, 1.0);
  s.x_prev.setZero();
  s.dx = -(s.Q * s.x + s.q);  // steepest descent of the smooth part
  s.y << 0.5, -0.25;
  s.eq_res = s.A * s.x - s.b;
  s.Qx = s.Q * s.x;
  s.Qdx = s.Q * s.dx;
  s.Adx = s.A * s.dx;
  double a, b;
  SmoothCoefficients(s, a, b);
  ASSERT_LT(b, 0.0);
  EXPECT_NEAR(s.line_search(), -b / a, 1e-13 * (-b / a));
  EXPECT_TRUE(s.breakpoints.empty());
}

// One inner-loop step around it: rows are classified from z_est with ties
// going to the higher state (z_est = rho is AtUpper, z_est = 0 Active, NaN
// Inactive), a step is taken even when the measure already meets eta, and the
// multipliers stay in [0, rho].
TEST(PdalInnerLoop, ClassifiesRowsAndAlwaysStepsOnce) {
  const testing::QP qp = testing::RandomFeasible(12, 4, 1, 5, 2.0);
  pdal::Solver s;
  s.settings.scale = false;
  testing::SetUp(s, qp);
  s.sigma = 1e-6;
  s.mu_eq = 1e-3;
  s.mu_in = 0.1;
  s.x << 1.0, -0.5, 0.25, 2.0;
  s.x_prev = s.x;
  s.z << 1.0, 0.5, 0.0, 1.5, 2.0;
  s.z_prev = s.z;
  s.z_est << s.rho[0], 0.0, -1e-300, std::numeric_limits<double>::quiet_NaN(), 1.0;
  ASSERT_TRUE(s.inner_loop(1e300));
  EXPECT_EQ(s.inner_total, 1);
  using pdal::RowState;
  const RowState expected[] = {RowState::AtUpper, RowState::Active, RowState::Inactive,
                               RowState::Inactive, RowState::Active};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(s.row_state[k], expected[k]) << "row " << k;
  for (int k = 0; k < 5; ++k) {
    EXPECT_GE(s.z[k], 0.0) << "row " << k;
    EXPECT_LE(s.z[k], s.rho[k]) << "row " << k;
  }
}

// With eta = 0 the loop runs until max_inner_iter steps and still reports success.
TEST(PdalInnerLoop, StopsAfterMaxInnerIter) {
  const testing::QP qp = testing::RandomElastic(13, 6, 2, 12);
  pdal::Solver s;
  s.settings.scale = false;
  s.settings.max_inner_iter = 3;
  testing::SetUp(s, qp);
  ASSERT_TRUE(s.cold_init());
  s.Gx = s.G * s.x;
  s.z_est = (s.Gx - s.h) / s.mu_in + s.z_prev;
  ASSERT_TRUE(s.inner_loop(0.0));
  EXPECT_EQ(s.inner_total, 3);
  EXPECT_TRUE(s.x.allFinite());
  EXPECT_TRUE((s.z.array() >= 0.0).all() && (s.z.array() <= s.rho.array()).all());
}

}  // namespace
}  // namespace cordavex
