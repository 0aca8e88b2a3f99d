// The pieces of pdal's kappa relaxation (the smoothing pairs, the residual, the
// retraction from the nominal point, the damped Newton iteration), driven
// directly. The relaxed records that reach the caller are checked, for pdal and
// ipm alike, in relaxation_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "common/norms.h"
#include "pdal/factor.h"
#include "pdal/relax.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::QP;

// The relaxation's pieces run on a problem in the caller's units (every
// unscale weight 1).

struct RelaxData {
  explicit RelaxData(const QP& problem)
      : qp(problem),
        ones_n(Vector::Ones(qp.n())),
        ones_m(Vector::Ones(qp.m())),
        ones_p(Vector::Ones(qp.p())) {
    // The lower triangle of A'A, empty without equality rows, as the solver keeps it.
    if (qp.m() > 0) AtA = qp.A.transpose() * qp.A;
  }
  pdal::RelaxProblem view() const {
    return {qp.Q, qp.q, qp.A, qp.b, qp.G, qp.h, qp.rho, AtA, ones_n, ones_m, ones_p, ones_p};
  }

  QP qp;
  Matrix AtA;
  Vector ones_n, ones_m, ones_p;
};

// The smoothing pair a(u) = (u + sqrt(u^2 + 4 kappa))/2, b(u) = a(u) - u, seen
// through the residual: a(u) b(u) = kappa and a - b = u for every u, both
// sqrt(kappa) at u = 0, and no cancellation in the small member for large |u|.
TEST(PdalRelaxPieces, PairsAreAccurateForEveryParameter) {
  const RelaxData data(testing::RandomFeasible(44, 3, 1, 9, 2.0));
  pdal::Relaxation r;
  r.resize(3, 1, 9);
  const double kappa = 1e-4;
  r.pair_t << 0.0, 1e-3, -1e-3, 1.0, -1.0, 1e8, -1e8, 1e150, -1e150;
  r.pair_g = -r.pair_t;
  r.residual(data.view(), kappa);
  for (int pair = 0; pair < 2; ++pair) {
    const Vector& u = pair == 0 ? r.pair_t : r.pair_g;
    const Vector& a = pair == 0 ? r.bound_mult : r.row_mult;
    const Vector& b = pair == 0 ? r.t_slack : r.row_slack;
    for (int i = 0; i < 9; ++i) {
      EXPECT_GT(a[i], 0.0);
      EXPECT_GT(b[i], 0.0);
      EXPECT_NEAR(a[i] * b[i], kappa, 1e-14 * kappa) << "u = " << u[i];
      // Together with a b = kappa this pins both members; a cancelling
      // formula would lose the small one (to 0 at |u| = 1e150).
      EXPECT_NEAR(a[i] - b[i], u[i], 4e-16 * std::max(std::abs(u[i]), std::sqrt(kappa)));
    }
  }
  EXPECT_DOUBLE_EQ(r.bound_mult[0], std::sqrt(kappa));
  EXPECT_DOUBLE_EQ(r.t_slack[0], std::sqrt(kappa));
  EXPECT_DOUBLE_EQ(r.row_mult[0], std::sqrt(kappa));
  EXPECT_DOUBLE_EQ(r.row_slack[0], std::sqrt(kappa));
}

// The residuals and norms, recomputed from their definitions on a random
// relaxed point.
TEST(PdalRelaxPieces, ResidualMatchesItsDefinition) {
  const RelaxData data(testing::RandomFeasible(45, 6, 2, 7, 2.0));
  const QP& qp = data.qp;
  pdal::Relaxation r;
  r.resize(6, 2, 7);
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  for (Vector* v : {&r.x, &r.y, &r.t, &r.pair_t, &r.pair_g})
    for (Eigen::Index i = 0; i < v->size(); ++i) (*v)[i] = normal(rng);
  const double kappa = 1e-2;
  const double residual = r.residual(data.view(), kappa);
  const Vector& w = r.bound_mult;
  const Vector& z = r.row_mult;
  const Vector res_x = qp.Q * r.x + qp.q + qp.G.transpose() * z + qp.A.transpose() * r.y;
  const Vector res_w = qp.rho - w - z;
  const Vector res_y = qp.A * r.x - qp.b;
  const Vector res_t = r.t_slack - r.t;
  const Vector res_g = qp.G * r.x + r.row_slack - qp.h - r.t;
  const double dual = std::max(inf_norm(res_x), inf_norm(res_w));
  const double primal = std::max({inf_norm(res_y), inf_norm(res_t), inf_norm(res_g)});
  EXPECT_NEAR(r.r_dual, dual, 1e-12);
  EXPECT_NEAR(r.r_prim, primal, 1e-12);
  EXPECT_NEAR(residual, std::max(primal, dual), 1e-12);
  const double merit = res_x.squaredNorm() + res_w.squaredNorm() + res_y.squaredNorm() +
                       res_t.squaredNorm() + res_g.squaredNorm();
  EXPECT_NEAR(r.merit, merit, 1e-12 * merit);
}

// A NaN in any residual makes the whole measure NaN, so that the relaxation can
// never accept a NaN point.
TEST(PdalRelaxPieces, ResidualIsNaNWhenAnyPartIs) {
  const RelaxData data(testing::RandomFeasible(45, 6, 2, 7, 2.0));
  pdal::Relaxation r;
  r.resize(6, 2, 7);
  r.x[0] = std::numeric_limits<double>::quiet_NaN();  // only res_x, res_y, res_g
  EXPECT_TRUE(std::isnan(r.residual(data.view(), 1e-2)));
  EXPECT_TRUE(std::isnan(r.r_dual));
}

// The retraction maps the nominal point onto the relaxed variables:
// t = max(v + mu_in (z - rho), 0), pair_t = rho - z - t, pair_g = z - max(t - v, 0)
// with v = G x - h. A strictly inactive row (v < 0, z = 0) gets t = 0,
// pair_t = rho and pair_g = v.
TEST(PdalRelaxPieces, RetractionEncodesTheNominalPairs) {
  const RelaxData data(testing::RandomFeasible(47, 5, 1, 6, 2.0));
  const QP& qp = data.qp;
  pdal::Relaxation r;
  r.resize(5, 1, 6);
  Vector x(5), y(1), z(6);
  x << 0.3, -1.0, 2.0, 0.5, -0.2;
  y << 0.7;
  z << 0.0, 0.5, 2.0, 1.2, 0.0, 2.0;
  const double mu_in = 0.05;
  r.start_from(data.view(), x, y, z, mu_in);
  EXPECT_EQ(r.x, x);
  EXPECT_EQ(r.y, y);
  const Vector v = qp.G * x - qp.h;
  for (int i = 0; i < 6; ++i) {
    const double t = std::max(v[i] + mu_in * (z[i] - qp.rho[i]), 0.0);
    EXPECT_NEAR(r.t[i], t, 1e-14) << "row " << i;
    EXPECT_NEAR(r.pair_t[i], qp.rho[i] - z[i] - t, 1e-14) << "row " << i;
    EXPECT_NEAR(r.pair_g[i], z[i] - std::max(t - v[i], 0.0), 1e-14) << "row " << i;
    if (v[i] < 0.0 && z[i] == 0.0) {
      EXPECT_EQ(r.t[i], 0.0);
      EXPECT_EQ(r.pair_t[i], qp.rho[i]);
      EXPECT_NEAR(r.pair_g[i], v[i], 1e-14);
    }
  }
}

// The damped Newton iteration backtracks until its merit does not increase
// (up to 12 halvings, which this start never exhausts): from a point far from
// the relaxed solution, no single iteration raises the merit.
TEST(PdalRelaxPieces, IterationsDoNotIncreaseTheMerit) {
  const RelaxData data(testing::RandomElastic(48, 8, 2, 16));
  pdal::Relaxation r;
  r.resize(8, 2, 16);
  pdal::NewtonFactor factor;
  factor.resize(8, 16);
  std::mt19937 rng(9);
  std::normal_distribution<double> normal(0.0, 3.0);
  for (Vector* v : {&r.x, &r.y, &r.t, &r.pair_t, &r.pair_g})
    for (Eigen::Index i = 0; i < v->size(); ++i) (*v)[i] = normal(rng);
  const double kappa = 1e-3;
  double merit = (r.residual(data.view(), kappa), r.merit);
  int decreases = 0;
  Status status = Status::MaxIterations;
  for (int it = 0; it < 40 && status != Status::Solved; ++it) {
    int32_t iterations = -1;
    status = r.run(data.view(), factor, kappa, 1e-10, 1, iterations);
    ASSERT_NE(status, Status::NumericalError);
    EXPECT_LE(iterations, 1);
    EXPECT_LE(r.merit, merit) << "iteration " << it;
    decreases += r.merit < merit;
    merit = r.merit;
  }
  EXPECT_EQ(status, Status::Solved);
  EXPECT_GT(decreases, 0);
}

}  // namespace
}  // namespace cordavex
