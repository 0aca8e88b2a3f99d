// das solves through the dispatcher, each solved record checked by the
// independent KKT test: the behaviours of the active-set method itself. The
// random families, warm starts and non-symmetric Q are checked for every
// method in solve_test.cc.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/norms.h"
#include "kkt_check.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::CheckKkt;
using testing::QP;

constexpr double kInf = std::numeric_limits<double>::infinity();

using DasRun = Result;

DasRun SolveDas(const QP& qp, double eps_abs = 1e-9, int64_t max_iter = 1000, int64_t ruiz = 1,
                const Vector* x0 = nullptr, const Vector* y0 = nullptr,
                const Vector* z0 = nullptr) {
  return testing::CallSolve(Method::Das, qp, {eps_abs, max_iter, ruiz, 0.0, x0, y0, z0});
}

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

struct Sizes {
  uint32_t seed;
  int n, m, p;
};

class DasSolveSatisfied : public ::testing::TestWithParam<Sizes> {};

TEST_P(DasSolveSatisfied, FirstPassIsOptimal) {
  // Every inequality row holds with slack 1 at the minimiser subject to the
  // equality rows, which the test finds from the KKT system [Q A'; A 0]: the
  // first least-distance pass, with only the equality rows in the working
  // set, is optimal, and no regularisation is needed.
  const Sizes c = GetParam();
  QP qp = testing::RandomFeasible(c.seed, c.n, c.m, c.p);
  Matrix K = Matrix::Zero(c.n + c.m, c.n + c.m);
  K.topLeftCorner(c.n, c.n) = qp.Q;
  K.topRightCorner(c.n, c.m) = qp.A.transpose();
  K.bottomLeftCorner(c.m, c.n) = qp.A;
  Vector rhs(c.n + c.m);
  rhs << -qp.q, qp.b;
  const Vector xy = K.fullPivLu().solve(rhs);
  const Vector x = xy.head(c.n), y = xy.tail(c.m);
  qp.h = qp.G * x + Vector::Ones(c.p);

  const Solution sol = SolveDas(qp).nominal;
  ASSERT_EQ(sol.status, Status::Solved);
  EXPECT_EQ(sol.iterations, 1);
  EXPECT_EQ(sol.outer_iterations, 1);
  EXPECT_LT(inf_norm(sol.x - x), 1e-10 * (1.0 + inf_norm(x)));
  EXPECT_LT(inf_norm(sol.y - y), 1e-9 * (1.0 + inf_norm(y)));
  EXPECT_EQ(sol.z, Vector::Zero(c.p));
  EXPECT_EQ(sol.active_count, 0);
  EXPECT_EQ(sol.violated_count, 0);
  if (c.m == 0) {
    EXPECT_EQ(sol.primal_residual, 0.0);
  }
  EXPECT_LT(CheckKkt(qp, sol).max(), 1e-9) << CheckKkt(qp, sol).describe();
}

INSTANTIATE_TEST_SUITE_P(Das, DasSolveSatisfied,
                         ::testing::Values(Sizes{21, 8, 0, 0}, Sizes{206, 5, 0, 0},
                                           Sizes{212, 5, 0, 6}, Sizes{217, 6, 2, 8},
                                           Sizes{211, 6, 4, 0}, Sizes{220, 8, 8, 3}),
                         [](const auto& info) {
                           return "n" + std::to_string(info.param.n) + "_m" +
                                  std::to_string(info.param.m) + "_p" +
                                  std::to_string(info.param.p);
                         });

TEST(DasSolve, RuizIsAnOnOffSwitch) {
  const QP qp = testing::RandomFeasible(23, 15, 3, 30);
  const DasRun one = SolveDas(qp, 1e-9, 1000, 1);
  const DasRun five = SolveDas(qp, 1e-9, 1000, 5);
  const DasRun off = SolveDas(qp, 1e-9, 1000, 0);
  EXPECT_EQ(one.nominal.x, five.nominal.x);
  EXPECT_EQ(one.nominal.z, five.nominal.z);
  EXPECT_EQ(one.nominal.iterations, five.nominal.iterations);
  ASSERT_EQ(off.nominal.status, Status::Solved);
  EXPECT_LT(CheckKkt(qp, off.nominal).max(), 1e-7);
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
  ASSERT_EQ(r.nominal.status, Status::Solved);
  EXPECT_GT(r.nominal.outer_iterations, 1);
  EXPECT_NEAR(r.nominal.x.sum(), 1.5, 1e-8);
  EXPECT_NEAR(r.nominal.z[4], 1.0, 1e-6);
  EXPECT_NEAR(r.nominal.objective, -1.5, 1e-8);
  EXPECT_LT(CheckKkt(qp, r.nominal).max(), 1e-7);
}

TEST(DasSolve, ZeroWeightRowsAreViolatedForFree) {
  // minimise 1/2 ||x - (2, 2)||^2 with x1 <= 0 free to violate and x2 <= 0 hard.
  Matrix G(2, 2);
  G << 1, 0, 0, 1;
  const QP qp = Tiny(Matrix::Identity(2, 2), Vec({-2, -2}), Matrix(0, 2), Vector(0), G, Vec({0, 0}),
                     Vec({0.0, kInf}));
  const DasRun r = SolveDas(qp);
  ASSERT_EQ(r.nominal.status, Status::Solved);
  EXPECT_NEAR(r.nominal.x[0], 2.0, 1e-12);
  EXPECT_NEAR(r.nominal.x[1], 0.0, 1e-12);
  EXPECT_EQ(r.nominal.z[0], 0.0);
  EXPECT_NEAR(r.nominal.z[1], 2.0, 1e-12);
  EXPECT_NEAR(r.nominal.violation[0], 2.0, 1e-12);
  EXPECT_EQ(r.nominal.violation_dual[1], kInf);
  EXPECT_NEAR(r.nominal.objective, -2.0, 1e-12);  // 1/2 * 4 - 2 * 2
  EXPECT_LT(CheckKkt(qp, r.nominal).max(), 1e-12);
}

TEST(DasSolve, DependentAndInconsistentEqualityRows) {
  QP qp = testing::WithRepeatedEqualityRow(testing::RandomFeasible(24, 6, 2, 4), 0.0);
  const DasRun consistent = SolveDas(qp);
  ASSERT_EQ(consistent.nominal.status, Status::Solved);
  EXPECT_LT(CheckKkt(qp, consistent.nominal).max(), 1e-7);
  EXPECT_EQ(consistent.nominal.y[2], 0.0);  // the dependent copy carries nothing

  qp.b[2] = qp.b[0] + 1.0;
  const DasRun inconsistent = SolveDas(qp);
  EXPECT_EQ(inconsistent.nominal.status, Status::PrimalInfeasible);
  EXPECT_EQ(inconsistent.nominal.iterations, 0);
  EXPECT_EQ(inconsistent.nominal.solved(), 0);
}

TEST(DasSolve, MaxIterOneStopsBeforeAnyWork) {
  const QP qp = testing::RandomFeasible(25, 10, 2, 20);
  const DasRun r = SolveDas(qp, 1e-9, 1);
  EXPECT_EQ(r.nominal.status, Status::MaxIterations);
  EXPECT_EQ(r.nominal.solved(), 0);
  EXPECT_EQ(r.nominal.x, Vector::Zero(10));
  EXPECT_EQ(r.relaxed.status, Status::MaxIterations);
  EXPECT_EQ(r.nominal.z.size(), 20);
  EXPECT_EQ(r.nominal.violation_dual.size(), 20);
}

// Q = -I has no factor at any regularisation that das accepts: the solve ends
// before its first factorisation is set up, and the record holds zero
// multipliers (not whatever the unwritten work arrays held).
TEST(DasSolve, FailedFirstFactorisationReportsFiniteMultipliers) {
  QP qp = testing::RandomFeasible(29, 2, 8, 0);
  qp.Q = -Matrix::Identity(2, 2);
  const DasRun r = SolveDas(qp);
  EXPECT_EQ(r.nominal.status, Status::NumericalError);
  EXPECT_EQ(r.nominal.y, Vector::Zero(8));
  EXPECT_TRUE(std::isfinite(r.nominal.dual_residual));
}

TEST(DasSolve, HardInfeasibleRowsAreReported) {
  // x <= -1 and -x <= -1 cannot both hold.
  Matrix G(2, 1);
  G << 1, -1;
  const QP qp = Tiny(Matrix::Identity(1, 1), Vec({0}), Matrix(0, 1), Vector(0), G, Vec({-1, -1}),
                     Vec({kInf, kInf}));
  EXPECT_EQ(SolveDas(qp).nominal.status, Status::PrimalInfeasible);
}

TEST(DasSolve, WarmMultiplierAtItsWeightStartsAtUpper) {
  // An iteration limit of 1 stops right after the working set is seeded, and
  // the record reports the seeded states: a row at its bound with exactly its
  // weight, counted as violated; a row below eps_abs inactive with 0.
  const QP qp = testing::RandomElastic(28, 8, 0, 9);
  const Vector x0 = Vector::Zero(8), y0(0);
  Vector z0 = Vector::Zero(9);
  z0[0] = qp.rho[0];
  z0[1] = 0.5e-9;
  const DasRun r = SolveDas(qp, 1e-9, 1, 1, &x0, &y0, &z0);
  EXPECT_EQ(r.nominal.status, Status::MaxIterations);
  EXPECT_EQ(r.nominal.z, (Vector(9) << qp.rho[0], Vector::Zero(8)).finished());
  EXPECT_EQ(r.nominal.violated_count, 1);
  EXPECT_EQ(r.nominal.active_count, 0);
}

}  // namespace
}  // namespace cordavex
