// End-to-end das solves through its driver, checked by the independent KKT test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "das/driver.h"
#include "das/solver.h"
#include "kkt_check.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::CheckKkt;
using testing::QP;

constexpr double kInf = std::numeric_limits<double>::infinity();

using DasRun = testing::Records;

DasRun SolveDas(const QP& qp, double eps_abs = 1e-9, int64_t max_iter = 1000, int64_t ruiz = 1,
                const Vector* x0 = nullptr, const Vector* y0 = nullptr,
                const Vector* z0 = nullptr) {
  return testing::CallDriver(RunDas, qp, {eps_abs, max_iter, ruiz, 0.0, x0, y0, z0});
}

struct Case {
  const char* family;
  uint32_t seed;
  int n, m, p;
};

class DasRandom : public ::testing::TestWithParam<Case> {};

TEST_P(DasRandom, SolvesToKktTolerance) {
  const Case c = GetParam();
  const std::string family = c.family;
  const QP qp = family == "feasible"   ? testing::RandomFeasible(c.seed, c.n, c.m, c.p)
                : family == "weighted" ? testing::RandomFeasible(c.seed, c.n, c.m, c.p, 5.0)
                : family == "elastic"  ? testing::RandomElastic(c.seed, c.n, c.m, c.p)
                                       : testing::RandomLP(c.seed, c.n, c.m, c.p);
  const DasRun r = SolveDas(qp);
  const Solution& s = r.first;
  ASSERT_EQ(s.status, Status::Solved);
  const auto kkt = CheckKkt(qp, s);
  // Linear programs stop on the proximal tolerance; strictly convex ones are exact.
  const double tol = family == "lp" ? 1e-6 : 1e-7;
  EXPECT_LT(kkt.max(), tol) << kkt.describe();
  // The record's own residuals agree with the recomputed ones.
  EXPECT_NEAR(s.dual_residual, kkt.stationarity, 1e-12 * (1 + kkt.stationarity));
  EXPECT_NEAR(s.primal_residual, kkt.equality, 1e-12 * (1 + kkt.equality));
  EXPECT_TRUE(std::isfinite(s.objective));
  EXPECT_TRUE(std::isfinite(s.gap));
  EXPECT_LT(s.gap, 1e-6 * (1 + std::abs(s.objective)));
  // das returns the same record twice.
  EXPECT_EQ(r.second.x, s.x);
  EXPECT_EQ(r.second.status, s.status);
  // Violated rows sit at their weight with a zero bound multiplier.
  for (int i = 0; i < qp.p(); ++i) {
    if (s.violation[i] > 1e-6) {
      EXPECT_EQ(s.z[i], qp.rho[i]);
      EXPECT_EQ(s.violation_dual[i], 0.0);
    }
  }
  if (family == "elastic") {
    EXPECT_GT(s.violated_count, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, DasRandom,
    ::testing::Values(Case{"feasible", 1, 5, 1, 10}, Case{"feasible", 2, 20, 5, 40},
                      Case{"feasible", 3, 50, 12, 100}, Case{"feasible", 4, 100, 25, 200},
                      Case{"feasible", 5, 200, 50, 400}, Case{"feasible", 6, 30, 0, 60},
                      Case{"feasible", 7, 30, 7, 0}, Case{"weighted", 8, 40, 10, 80},
                      Case{"elastic", 9, 10, 2, 20}, Case{"elastic", 10, 60, 15, 120},
                      Case{"elastic", 11, 150, 30, 300}, Case{"lp", 12, 10, 2, 25},
                      Case{"lp", 13, 30, 5, 70}),
    [](const auto& info) {
      return std::string(info.param.family) + "_n" + std::to_string(info.param.n) + "_m" +
             std::to_string(info.param.m) + "_p" + std::to_string(info.param.p);
    });

}  // namespace
}  // namespace cordavex

namespace cordavex {
namespace {

QP Tiny(Matrix Q, Vector q, Matrix A, Vector b, Matrix G, Vector h, Vector rho) {
  return QP{std::move(Q), std::move(q), std::move(A),  std::move(b),
            std::move(G), std::move(h), std::move(rho)};
}

Vector Vec(std::initializer_list<double> v) {
  Vector out(v.size());
  int i = 0;
  for (double x : v) out[i++] = x;
  return out;
}

TEST(DasSolve, UnconstrainedIsOneIteration) {
  const QP base = testing::RandomFeasible(21, 8, 0, 0);
  const DasRun r = SolveDas(base);
  EXPECT_EQ(r.first.status, Status::Solved);
  EXPECT_EQ(r.first.iterations, 1);
  EXPECT_EQ(r.first.outer_iterations, 1);
  const Vector expected = -base.Q.llt().solve(base.q);
  EXPECT_LT((r.first.x - expected).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_EQ(r.first.primal_residual, 0.0);
}

TEST(DasSolve, NonSymmetricQBehavesLikeItsSymmetricPart) {
  QP qp = testing::RandomFeasible(22, 10, 2, 15);
  const DasRun sym = SolveDas(qp);
  Matrix skew = Matrix::Random(10, 10);
  skew = skew - skew.transpose().eval();
  qp.Q += skew;
  const DasRun skewed = SolveDas(qp);
  EXPECT_EQ(skewed.first.status, Status::Solved);
  EXPECT_LT((skewed.first.x - sym.first.x).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(DasSolve, RuizIsAnOnOffSwitch) {
  const QP qp = testing::RandomFeasible(23, 15, 3, 30);
  const DasRun one = SolveDas(qp, 1e-9, 1000, 1);
  const DasRun five = SolveDas(qp, 1e-9, 1000, 5);
  const DasRun off = SolveDas(qp, 1e-9, 1000, 0);
  EXPECT_EQ(one.first.x, five.first.x);
  EXPECT_EQ(one.first.z, five.first.z);
  EXPECT_EQ(one.first.iterations, five.first.iterations);
  ASSERT_EQ(off.first.status, Status::Solved);
  EXPECT_LT(CheckKkt(qp, off.first).max(), 1e-7);
}

TEST(DasSolve, LinearProgramUsesTheProximalLoop) {
  // minimise -x1 - x2 over the box [-1, 1]^2 with x1 + x2 <= 1.5: the optimum is
  // the edge x1 + x2 = 1.5; with sigma > 0 the proximal loop needs several rounds.
  const double inf = kInf;
  Matrix G(5, 2);
  G << 1, 0, 0, 1, -1, 0, 0, -1, 1, 1;
  const QP qp = Tiny(Matrix::Zero(2, 2), Vec({-1, -1}), Matrix(0, 2), Vector(0), G,
                     Vec({1, 1, 1, 1, 1.5}), Vector::Constant(5, inf));
  const DasRun r = SolveDas(qp);
  ASSERT_EQ(r.first.status, Status::Solved);
  EXPECT_GT(r.first.outer_iterations, 1);
  EXPECT_NEAR(r.first.x.sum(), 1.5, 1e-8);
  EXPECT_NEAR(r.first.z[4], 1.0, 1e-6);
  EXPECT_NEAR(r.first.objective, -1.5, 1e-8);
  EXPECT_LT(CheckKkt(qp, r.first).max(), 1e-7);
}

TEST(DasSolve, ZeroWeightRowsAreViolatedForFree) {
  // minimise 1/2 ||x - (2, 2)||^2 with x1 <= 0 free to violate and x2 <= 0 hard.
  Matrix G(2, 2);
  G << 1, 0, 0, 1;
  const QP qp = Tiny(Matrix::Identity(2, 2), Vec({-2, -2}), Matrix(0, 2), Vector(0), G, Vec({0, 0}),
                     Vec({0.0, kInf}));
  const DasRun r = SolveDas(qp);
  ASSERT_EQ(r.first.status, Status::Solved);
  EXPECT_NEAR(r.first.x[0], 2.0, 1e-12);
  EXPECT_NEAR(r.first.x[1], 0.0, 1e-12);
  EXPECT_EQ(r.first.z[0], 0.0);
  EXPECT_NEAR(r.first.z[1], 2.0, 1e-12);
  EXPECT_NEAR(r.first.violation[0], 2.0, 1e-12);
  EXPECT_EQ(r.first.violation_dual[1], kInf);
  EXPECT_NEAR(r.first.objective, -2.0, 1e-12);  // 1/2 * 4 - 2 * 2
}

TEST(DasSolve, DependentAndInconsistentEqualityRows) {
  QP qp = testing::WithRepeatedEqualityRow(testing::RandomFeasible(24, 6, 2, 4), 0.0);
  const DasRun consistent = SolveDas(qp);
  ASSERT_EQ(consistent.first.status, Status::Solved);
  EXPECT_LT(CheckKkt(qp, consistent.first).max(), 1e-7);
  EXPECT_EQ(consistent.first.y[2], 0.0);  // the dependent copy carries nothing

  qp.b[2] = qp.b[0] + 1.0;
  const DasRun inconsistent = SolveDas(qp);
  EXPECT_EQ(inconsistent.first.status, Status::PrimalInfeasible);
  EXPECT_EQ(inconsistent.first.iterations, 0);
  EXPECT_EQ(inconsistent.first.solved, 0);
}

TEST(DasSolve, MaxIterOneStopsBeforeAnyWork) {
  const QP qp = testing::RandomFeasible(25, 10, 2, 20);
  const DasRun r = SolveDas(qp, 1e-9, 1);
  EXPECT_EQ(r.first.status, Status::MaxIterations);
  EXPECT_EQ(r.first.solved, 0);
  EXPECT_EQ(r.first.x, Vector::Zero(10));
  EXPECT_EQ(r.second.status, Status::MaxIterations);
  EXPECT_EQ(r.first.z.size(), 20);
  EXPECT_EQ(r.first.violation_dual.size(), 20);
}

TEST(DasSolve, HardInfeasibleRowsAreReported) {
  // x <= -1 and -x <= -1 cannot both hold.
  Matrix G(2, 1);
  G << 1, -1;
  const QP qp = Tiny(Matrix::Identity(1, 1), Vec({0}), Matrix(0, 1), Vector(0), G, Vec({-1, -1}),
                     Vec({kInf, kInf}));
  EXPECT_EQ(SolveDas(qp).first.status, Status::PrimalInfeasible);
}

TEST(DasSolve, WarmStartReachesTheSameSolution) {
  for (const QP& qp :
       {testing::RandomFeasible(26, 30, 6, 60), testing::RandomElastic(27, 30, 6, 60)}) {
    const DasRun cold = SolveDas(qp);
    ASSERT_EQ(cold.first.status, Status::Solved);
    const DasRun warm = SolveDas(qp, 1e-9, 1000, 1, &cold.first.x, &cold.first.y, &cold.first.z);
    ASSERT_EQ(warm.first.status, Status::Solved);
    EXPECT_LT(warm.first.iterations, cold.first.iterations);
    EXPECT_LT((warm.first.x - cold.first.x).cwiseAbs().maxCoeff(), 1e-8);
    EXPECT_LT(CheckKkt(qp, warm.first).max(), 1e-7);
  }
}

TEST(DasSolve, WarmMultiplierAtItsWeightStartsAtUpper) {
  const QP qp = testing::RandomElastic(28, 8, 0, 9);
  const Vector x0 = Vector::Zero(8), y0(0);
  Vector z0 = Vector::Zero(9);
  z0[0] = qp.rho[0];
  z0[1] = 0.5e-9;
  das::Solver solver;
  solver.setup(qp.Q, qp.q, qp.A, qp.b, qp.G, qp.h, qp.rho);
  solver.x0 = x0;
  solver.y0 = y0;
  solver.z0 = z0;
  solver.warm_start = true;
  solver.settings.max_iter = 1;  // stop right after seeding the working set
  solver.solve();
  EXPECT_EQ(solver.state[0], das::Solver::RowState::AtUpper);
  EXPECT_EQ(solver.state[1], das::Solver::RowState::Inactive);
}

}  // namespace
}  // namespace cordavex
