// The pieces of pdal's kappa relaxation (the smoothing pairs, the residual, the
// retraction from the nominal point, the damped Newton iteration), driven
// directly, and its relaxed records on problems with hard rows, which only pdal
// takes. The relaxed records with finite weights are checked, for pdal and ipm
// alike, in relaxation_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/norms.h"
#include "kkt_check.h"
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
    structure.read(qp.G);
  }
  pdal::RelaxProblem view() const {
    return {qp.Q,   qp.q, qp.A,   qp.b,   qp.G,   structure, qp.h,
            qp.rho, AtA,  ones_n, ones_m, ones_p, ones_p};
  }

  QP qp;
  Matrix AtA;
  RowStructure structure;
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
// pair_t = rho and pair_g = v. A hard row (rows 1 and 4) gets t = 0,
// pair_t = 0 and pair_g = z - max(-v, 0), and the residual then prices none of
// it: w = inf, t's slack 0, every residual finite.
TEST(PdalRelaxPieces, RetractionEncodesTheNominalPairs) {
  QP hard_rows = testing::RandomFeasible(47, 5, 1, 6, 2.0);
  hard_rows.rho[1] = hard_rows.rho[4] = std::numeric_limits<double>::infinity();
  const RelaxData data(hard_rows);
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
    if (std::isinf(qp.rho[i])) {
      EXPECT_EQ(r.t[i], 0.0) << "row " << i;
      EXPECT_EQ(r.pair_t[i], 0.0) << "row " << i;
      EXPECT_NEAR(r.pair_g[i], z[i] - std::max(-v[i], 0.0), 1e-14) << "row " << i;
      continue;
    }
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
  EXPECT_TRUE(std::isfinite(r.residual(data.view(), 1e-3)));
  for (int i : {1, 4}) {
    EXPECT_EQ(r.bound_mult[i], std::numeric_limits<double>::infinity());
    EXPECT_EQ(r.t_slack[i], 0.0);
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

// Relaxed records of problems with hard rows (rho = +inf): a hard row relaxes
// as a plain inequality, with violation 0, violation_dual +inf and
// z s = kappa for its slack s = h - G x > 0; a finite row keeps both pairs.
struct HardCase {
  const char* name;
  uint32_t seed;
  int n, m, p;
  int64_t ruiz;
  // Every `soft_every`-th row gets the finite weight 5 (0: every row hard).
  int soft_every;
};

QP BuildHard(const HardCase& c) {
  QP qp = testing::RandomFeasible(c.seed, c.n, c.m, c.p);
  if (c.soft_every > 0)
    for (int i = 0; i < c.p; i += c.soft_every) qp.rho[i] = 5.0;
  return qp;
}

const HardCase kHardCases[] = {
    {"all_hard", 51, 8, 2, 16, 1, 0},
    {"all_hard_large", 52, 40, 10, 80, 1, 0},
    {"all_hard_no_equalities", 53, 20, 0, 40, 1, 0},
    {"all_hard_unscaled", 54, 15, 3, 30, 0, 0},
    {"mixed", 55, 12, 3, 24, 1, 2},
    {"mixed_large", 56, 60, 15, 120, 1, 3},
    {"mixed_unscaled", 57, 20, 5, 40, 0, 3},
};

class PdalHardRows : public ::testing::TestWithParam<std::tuple<HardCase, double>> {};

TEST_P(PdalHardRows, RelaxAsPlainInequalities) {
  const HardCase& c = std::get<0>(GetParam());
  const double kappa = std::get<1>(GetParam());
  const QP qp = BuildHard(c);
  const Result r = testing::CallSolve(Method::Pdal, qp, {1e-9, 1000, c.ruiz, kappa});
  ASSERT_EQ(r.nominal.status, Status::Solved);
  const Solution& s = r.relaxed;
  ASSERT_EQ(s.status, Status::Solved) << "iterations " << s.iterations;
  EXPECT_GT(s.iterations, 0);
  const double tol = 1e-9;
  EXPECT_LT(s.primal_residual, tol);
  EXPECT_LT(s.dual_residual, tol);

  // Q x + q + A'y + G'z = 0 and A x = b, recomputed.
  const testing::KktReport kkt = testing::CheckKkt(qp, s);
  EXPECT_LT(kkt.stationarity, 2.0 * tol);
  EXPECT_LT(kkt.equality, 2.0 * tol);

  // The row slack and t are known through equations met to the primal
  // residual, so a product can be off by its multiplier times that.
  const Vector slack = s.violation - (qp.G * s.x - qp.h);
  int hard = 0;
  for (int i = 0; i < qp.p(); ++i) {
    const double z = s.z[i], t = s.violation[i], w = s.violation_dual[i];
    ASSERT_GT(z, 0.0) << "row " << i;
    ASSERT_GT(slack[i], 0.0) << "row " << i;
    if (std::isinf(qp.rho[i])) {
      ++hard;
      EXPECT_EQ(t, 0.0) << "row " << i;
      EXPECT_EQ(w, std::numeric_limits<double>::infinity()) << "row " << i;
      EXPECT_NEAR(z * slack[i], kappa, 1e-6 * kappa + 2.0 * tol * z) << "row " << i;
      continue;
    }
    ASSERT_GT(t, 0.0) << "row " << i;
    ASSERT_GT(w, 0.0) << "row " << i;
    const double allowance = 1e-6 * kappa + 2.0 * tol * std::max(w, z);
    EXPECT_NEAR(w * t, kappa, allowance) << "row " << i;
    EXPECT_NEAR(z * slack[i], kappa, allowance) << "row " << i;
    EXPECT_NEAR(w + z, qp.rho[i], 2.0 * tol) << "row " << i;
  }
  EXPECT_GT(hard, 0);
  // The objective prices only the finite rows' violations.
  double objective = 0.5 * s.x.dot(qp.Q * s.x) + qp.q.dot(s.x);
  for (int i = 0; i < qp.p(); ++i)
    if (!std::isinf(qp.rho[i])) objective += qp.rho[i] * s.violation[i];
  EXPECT_NEAR(s.objective, objective, 1e-10 * (1.0 + std::abs(objective)));
}

INSTANTIATE_TEST_SUITE_P(Cases, PdalHardRows,
                         ::testing::Combine(::testing::ValuesIn(kHardCases),
                                            ::testing::Values(1e-2, 1e-3, 1e-4)),
                         [](const auto& info) {
                           const double kappa = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) + "_kappa1em" +
                                  std::to_string(std::lround(-std::log10(kappa)));
                         });

class PdalHardRowsLimit : public ::testing::TestWithParam<HardCase> {};

// As kappa shrinks the relaxed point approaches the nominal solution.
TEST_P(PdalHardRowsLimit, TendsToTheNominalSolution) {
  const QP qp = BuildHard(GetParam());
  double previous = INFINITY;
  for (double kappa : {1e-2, 1e-3, 1e-4, 1e-6}) {
    const Result r = testing::CallSolve(Method::Pdal, qp, {1e-9, 1000, GetParam().ruiz, kappa});
    ASSERT_EQ(r.relaxed.status, Status::Solved) << "kappa " << kappa;
    const double distance =
        inf_norm(r.relaxed.x - r.nominal.x) + inf_norm(r.relaxed.z - r.nominal.z);
    EXPECT_LT(distance, previous) << "kappa " << kappa;
    previous = distance;
  }
  EXPECT_LT(previous, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Cases, PdalHardRowsLimit, ::testing::Values(kHardCases[1], kHardCases[5]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordavex
