// The kappa relaxation: the second record of a cold pdal solve is the point of
// the barrier-smoothed optimality conditions of the elastic problem, where each
// complementary pair, w_i t_i (violation_dual * violation) and z_i s_i
// (z * (violation - (G x - h))), equals kappa in the caller's units.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "common/norms.h"
#include "kkt_check.h"
#include "pdal/solver.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::QP;

using PdalRun = Result;

PdalRun SolvePdal(const QP& qp, double eps_abs, double target_kappa) {
  return testing::CallSolve(Method::Pdal, qp, {eps_abs, 1000, 1, target_kappa});
}

struct Case {
  const char* family;
  double kappa;
  double eps_abs;
};

QP Build(const std::string& family) {
  if (family == "weighted") return testing::RandomFeasible(41, 30, 6, 60, 5.0);
  if (family == "elastic") return testing::RandomElastic(42, 40, 8, 90);
  if (family == "stiff") {
    // One huge diagonal entry makes the equilibration scale the cost too, so
    // kappa in the solver's units differs from the caller's.
    QP qp = testing::RandomFeasible(46, 10, 2, 20, 5.0);
    qp.Q(0, 0) += 1e6;
    return qp;
  }
  return testing::RandomFeasible(43, 60, 0, 120, 1.0);  // "weighted_no_eq"
}

class PdalRelax : public ::testing::TestWithParam<Case> {};

TEST_P(PdalRelax, PairsEqualKappaAtTheRelaxedPoint) {
  const Case c = GetParam();
  const QP qp = Build(c.family);
  const PdalRun r = SolvePdal(qp, c.eps_abs, c.kappa);
  ASSERT_EQ(r.nominal.status, Status::Solved);
  const Solution& s = r.relaxed;
  ASSERT_EQ(s.status, Status::Solved);
  EXPECT_EQ(s.solved(), 1);
  EXPECT_EQ(s.outer_iterations, 0);
  EXPECT_GT(s.iterations, 0);
  EXPECT_LE(s.iterations, 50);
  // The relaxation runs to eps_abs, but never looser than 1e-6.
  const double tol = std::min(c.eps_abs, 1e-6);
  EXPECT_LT(s.primal_residual, tol);
  EXPECT_LT(s.dual_residual, tol);

  // Each product is kappa up to what the residuals allow: t and s are known
  // only through equations met to primal_residual, so a product can be off by
  // its multiplier times that.
  const Vector gx = qp.G * s.x - qp.h;
  for (int i = 0; i < qp.p(); ++i) {
    const double w = s.violation_dual[i], t = s.violation[i], z = s.z[i];
    const double slack = t - gx[i];
    ASSERT_GT(t, 0.0) << "row " << i;
    ASSERT_GT(slack, 0.0) << "row " << i;
    ASSERT_GT(w, 0.0) << "row " << i;
    ASSERT_GT(z, 0.0) << "row " << i;
    const double allowance = 1e-6 * c.kappa + 2.0 * tol * std::max(w, z);
    EXPECT_NEAR(w * t, c.kappa, allowance) << "row " << i;
    EXPECT_NEAR(z * slack, c.kappa, allowance) << "row " << i;
    EXPECT_NEAR(w + z, qp.rho[i], 2.0 * tol) << "row " << i;
  }
  // Stationarity and the equality rows hold at the relaxed point.
  const auto kkt = testing::CheckKkt(qp, s);
  EXPECT_LT(kkt.stationarity, 2.0 * tol);
  EXPECT_LT(kkt.equality, 2.0 * tol);
  // The objective is that of the relaxed x and t.
  const double objective = 0.5 * s.x.dot(qp.Q * s.x) + qp.q.dot(s.x) + qp.rho.dot(s.violation);
  EXPECT_NEAR(s.objective, objective, 1e-10 * (1.0 + std::abs(objective)));
}

INSTANTIATE_TEST_SUITE_P(
    Kappas, PdalRelax,
    ::testing::Values(Case{"weighted", 1e-2, 1e-9}, Case{"weighted", 1e-3, 1e-9},
                      Case{"weighted", 1e-4, 1e-9}, Case{"elastic", 1e-2, 1e-9},
                      Case{"elastic", 1e-3, 1e-9}, Case{"elastic", 1e-4, 1e-9},
                      Case{"weighted_no_eq", 1e-3, 1e-9}, Case{"stiff", 1e-2, 1e-9},
                      Case{"stiff", 1e-4, 1e-9}, Case{"elastic", 1e-3, 1e-3}),
    [](const auto& info) {
      const Case& c = info.param;
      return std::string(c.family) + "_kappa1e" +
             std::to_string(static_cast<int>(-std::log10(c.kappa) + 0.5)) + "_eps1e" +
             std::to_string(static_cast<int>(-std::log10(c.eps_abs) + 0.5));
    });

// As kappa shrinks the relaxed point approaches the nominal solution.
TEST(PdalRelaxLimit, TendsToTheNominalSolution) {
  for (const char* family : {"weighted", "elastic"}) {
    const QP qp = Build(family);
    double previous = INFINITY;
    for (double kappa : {1e-2, 1e-3, 1e-4, 1e-6}) {
      const PdalRun r = SolvePdal(qp, 1e-9, kappa);
      ASSERT_EQ(r.relaxed.status, Status::Solved) << family << " kappa " << kappa;
      const double distance =
          inf_norm(r.relaxed.x - r.nominal.x) + inf_norm(r.relaxed.z - r.nominal.z);
      EXPECT_LT(distance, previous) << family << " kappa " << kappa;
      previous = distance;
    }
    EXPECT_LT(previous, 1e-3) << family;
  }
}

// No relaxation for target_kappa <= 0 or NaN: the second record is a copy.
TEST(PdalRelaxLimit, NonPositiveKappaCopiesTheNominalRecord) {
  const QP qp = Build("weighted");
  for (double kappa : {0.0, -1e-3, std::nan("")}) {
    const PdalRun r = SolvePdal(qp, 1e-9, kappa);
    EXPECT_EQ(r.relaxed.x, r.nominal.x);
    EXPECT_EQ(r.relaxed.z, r.nominal.z);
    EXPECT_EQ(r.relaxed.iterations, r.nominal.iterations);
    EXPECT_EQ(r.relaxed.outer_iterations, r.nominal.outer_iterations);
  }
}

// The smoothing pair a(u) = (u + sqrt(u^2 + 4 kappa))/2, b(u) = a(u) - u, seen
// through relax_residual: a(u) b(u) = kappa and a - b = u for every u, both
// sqrt(kappa) at u = 0, and no cancellation in the small member for large |u|.
TEST(PdalRelaxPieces, PairsAreAccurateForEveryParameter) {
  const QP qp = testing::RandomFeasible(44, 3, 1, 9, 2.0);
  pdal::Solver s;
  s.settings.scale = false;
  testing::SetUp(s, qp);
  s.relax_allocate();
  const double kappa = 1e-4;
  s.pair_t << 0.0, 1e-3, -1e-3, 1.0, -1.0, 1e8, -1e8, 1e150, -1e150;
  s.pair_g = -s.pair_t;
  s.relax_residual(kappa);
  for (int pair = 0; pair < 2; ++pair) {
    const Vector& u = pair == 0 ? s.pair_t : s.pair_g;
    const Vector& a = pair == 0 ? s.bound_mult : s.row_mult;
    const Vector& b = pair == 0 ? s.t_slack : s.row_slack;
    for (int i = 0; i < 9; ++i) {
      EXPECT_GT(a[i], 0.0);
      EXPECT_GT(b[i], 0.0);
      EXPECT_NEAR(a[i] * b[i], kappa, 1e-14 * kappa) << "u = " << u[i];
      // Together with a b = kappa this pins both members; a cancelling
      // formula would lose the small one (to 0 at |u| = 1e150).
      EXPECT_NEAR(a[i] - b[i], u[i], 4e-16 * std::max(std::abs(u[i]), std::sqrt(kappa)));
    }
  }
  EXPECT_DOUBLE_EQ(s.bound_mult[0], std::sqrt(kappa));
  EXPECT_DOUBLE_EQ(s.t_slack[0], std::sqrt(kappa));
  EXPECT_DOUBLE_EQ(s.row_mult[0], std::sqrt(kappa));
  EXPECT_DOUBLE_EQ(s.row_slack[0], std::sqrt(kappa));
}

// relax_residual's residuals and norms, recomputed from their definitions on a
// random relaxed point (equilibration off, so every weight is 1).
TEST(PdalRelaxPieces, ResidualMatchesItsDefinition) {
  const QP qp = testing::RandomFeasible(45, 6, 2, 7, 2.0);
  pdal::Solver s;
  s.settings.scale = false;
  testing::SetUp(s, qp);
  s.relax_allocate();
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  for (Vector* v : {&s.relax_x, &s.relax_y, &s.relax_t, &s.pair_t, &s.pair_g})
    for (Eigen::Index i = 0; i < v->size(); ++i) (*v)[i] = normal(rng);
  const double kappa = 1e-2;
  const double r = s.relax_residual(kappa);
  const Vector& w = s.bound_mult;
  const Vector& z = s.row_mult;
  const Vector res_x =
      qp.Q * s.relax_x + qp.q + qp.G.transpose() * z + qp.A.transpose() * s.relax_y;
  const Vector res_w = qp.rho - w - z;
  const Vector res_y = qp.A * s.relax_x - qp.b;
  const Vector res_t = s.t_slack - s.relax_t;
  const Vector res_g = qp.G * s.relax_x + s.row_slack - qp.h - s.relax_t;
  const double dual = std::max(inf_norm(res_x), inf_norm(res_w));
  const double primal = std::max({inf_norm(res_y), inf_norm(res_t), inf_norm(res_g)});
  EXPECT_NEAR(s.relax_r_dual, dual, 1e-12);
  EXPECT_NEAR(s.relax_r_prim, primal, 1e-12);
  EXPECT_NEAR(r, std::max(primal, dual), 1e-12);
  const double merit = res_x.squaredNorm() + res_w.squaredNorm() + res_y.squaredNorm() +
                       res_t.squaredNorm() + res_g.squaredNorm();
  EXPECT_NEAR(s.relax_merit, merit, 1e-12 * merit);
}

// A NaN in any residual makes the whole measure NaN, so that the relaxation can
// never accept a NaN point.
TEST(PdalRelaxPieces, ResidualIsNaNWhenAnyPartIs) {
  const QP qp = testing::RandomFeasible(45, 6, 2, 7, 2.0);
  pdal::Solver s;
  testing::SetUp(s, qp);
  s.relax_allocate();
  s.relax_x[0] = std::numeric_limits<double>::quiet_NaN();  // only res_x, res_y, res_g
  EXPECT_TRUE(std::isnan(s.relax_residual(1e-2)));
  EXPECT_TRUE(std::isnan(s.relax_r_dual));
}

// The retraction maps the nominal point onto the relaxed variables:
// t = max(v + mu_in (z - rho), 0), pair_t = rho - z - t, pair_g = z - max(t - v, 0)
// with v = G x - h. A strictly inactive row (v < 0, z = 0) gets t = 0,
// pair_t = rho and pair_g = v.
TEST(PdalRelaxPieces, RetractionEncodesTheNominalPairs) {
  const QP qp = testing::RandomFeasible(47, 5, 1, 6, 2.0);
  pdal::Solver s;
  s.settings.scale = false;
  testing::SetUp(s, qp);
  s.relax_allocate();
  s.x << 0.3, -1.0, 2.0, 0.5, -0.2;
  s.y << 0.7;
  s.z << 0.0, 0.5, 2.0, 1.2, 0.0, 2.0;
  s.mu_in = 0.05;
  s.relax_init_retraction();
  EXPECT_EQ(s.relax_x, s.x);
  EXPECT_EQ(s.relax_y, s.y);
  const Vector v = qp.G * s.x - qp.h;
  for (int i = 0; i < 6; ++i) {
    const double t = std::max(v[i] + s.mu_in * (s.z[i] - qp.rho[i]), 0.0);
    EXPECT_NEAR(s.relax_t[i], t, 1e-14) << "row " << i;
    EXPECT_NEAR(s.pair_t[i], qp.rho[i] - s.z[i] - t, 1e-14) << "row " << i;
    EXPECT_NEAR(s.pair_g[i], s.z[i] - std::max(t - v[i], 0.0), 1e-14) << "row " << i;
    if (v[i] < 0.0 && s.z[i] == 0.0) {
      EXPECT_EQ(s.relax_t[i], 0.0);
      EXPECT_EQ(s.pair_t[i], qp.rho[i]);
      EXPECT_NEAR(s.pair_g[i], v[i], 1e-14);
    }
  }
}

// The damped Newton iteration backtracks until its merit does not increase
// (up to 12 halvings, which this start never exhausts): from a point far from
// the relaxed solution, no single iteration raises the merit.
TEST(PdalRelaxPieces, IterationsDoNotIncreaseTheMerit) {
  const QP qp = testing::RandomElastic(48, 8, 2, 16);
  pdal::Solver s;
  s.settings.scale = false;
  testing::SetUp(s, qp);
  s.relax_allocate();
  std::mt19937 rng(9);
  std::normal_distribution<double> normal(0.0, 3.0);
  for (Vector* v : {&s.relax_x, &s.relax_y, &s.relax_t, &s.pair_t, &s.pair_g})
    for (Eigen::Index i = 0; i < v->size(); ++i) (*v)[i] = normal(rng);
  const double kappa = 1e-3;
  double merit = (s.relax_residual(kappa), s.relax_merit);
  int decreases = 0;
  for (int it = 0; it < 40 && s.solution.status != Status::Solved; ++it) {
    s.relax_run(kappa, 1e-10, 1);
    ASSERT_NE(s.solution.status, Status::NumericalError);
    EXPECT_LE(s.relax_merit, merit) << "iteration " << it;
    decreases += s.relax_merit < merit;
    merit = s.relax_merit;
  }
  EXPECT_EQ(s.solution.status, Status::Solved);
  EXPECT_GT(decreases, 0);
}

}  // namespace
}  // namespace cordavex
