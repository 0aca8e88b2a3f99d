// pdal solves through the dispatcher (and the solver itself), checked by the
// independent KKT test: the outer loop's edge cases. The random families and
// warm starts are checked for every method in solve_test.cc.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "common/norms.h"
#include "kkt_check.h"
#include "pdal/solver.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::CheckKkt;
using testing::QP;
using testing::operator<<;

constexpr double kInf = std::numeric_limits<double>::infinity();

using PdalRun = Result;

PdalRun SolvePdal(const QP& qp, double eps_abs = 1e-9, int64_t max_iter = 1000, int64_t ruiz = 1,
                  double target_kappa = 0.0, const Vector* x0 = nullptr, const Vector* y0 = nullptr,
                  const Vector* z0 = nullptr) {
  return testing::CallSolve(Method::Pdal, qp, {eps_abs, max_iter, ruiz, target_kappa, x0, y0, z0});
}

// max_iter of 0, or one that narrows to 0 or below in 32 bits: the start
// point's residuals, MaxIterations, no outer iteration and no Newton step. With
// equilibration off the cold point is known in closed form:
// (Q + sigma I + A'A/mu_eq) x = -q + A'b/mu_eq, y = (A x - b)/mu_eq, z = 0.
class PdalMaxIter : public ::testing::TestWithParam<int64_t> {};

TEST_P(PdalMaxIter, ReportsTheColdPoint) {
  const QP qp = testing::RandomFeasible(31, 8, 2, 12, 2.0);
  const PdalRun r = SolvePdal(qp, 1e-9, GetParam(), 0);
  const Solution& s = r.nominal;
  EXPECT_EQ(s.status, Status::MaxIterations);
  EXPECT_EQ(s.outer_iterations, 0);
  EXPECT_EQ(s.iterations, 0);

  const double sigma = 1e-6, mu_eq = 1e-3, mu_in = 0.1;
  const Matrix K = qp.Q + sigma * Matrix::Identity(8, 8) + qp.A.transpose() * qp.A / mu_eq;
  const Vector x = K.llt().solve(-qp.q + qp.A.transpose() * qp.b / mu_eq);
  const Vector y = (qp.A * x - qp.b) / mu_eq;
  EXPECT_LT(inf_norm(s.x - x), 1e-10 * (1.0 + inf_norm(x)));
  EXPECT_LT(inf_norm(s.y - y), 1e-8 * (1.0 + inf_norm(y)));
  EXPECT_EQ(inf_norm(s.z), 0.0);
  EXPECT_NEAR(s.dual_residual, inf_norm(qp.Q * x + qp.q + qp.A.transpose() * y),
              1e-9 * (1.0 + s.dual_residual));
  // Primal: the equality residual, or the part of G x - h beyond the slack
  // max(G x - h - mu_in rho, 0) that z = 0 allows.
  const Vector v = qp.G * x - qp.h;
  double r_in = 0.0;
  for (int i = 0; i < qp.p(); ++i)
    r_in = std::max(r_in, v[i] - std::max(v[i] - mu_in * qp.rho[i], 0.0));
  EXPECT_NEAR(s.primal_residual, std::max(r_in, inf_norm(qp.A * x - qp.b)),
              1e-9 * (1.0 + s.primal_residual));
}

INSTANTIATE_TEST_SUITE_P(Limits, PdalMaxIter,
                         ::testing::Values(int64_t{0}, int64_t{-3}, int64_t{1} << 32,
                                           int64_t{1} << 31));

// Without equality rows and with every row inactive at the cold point
// x = -(Q + sigma I)^-1 q, that point meets a loose tolerance (dual residual
// sigma |x|, gap sigma |x|^2): Solved before any Newton step.
TEST(PdalSolve, ColdPointThatAlreadyConverges) {
  QP qp = testing::RandomFeasible(32, 10, 0, 15, 3.0);
  qp.q /= 10.0;
  const Vector x_unc = -qp.Q.llt().solve(qp.q);
  qp.h = qp.G * x_unc + Vector::Ones(15);
  for (int64_t ruiz : {0, 1}) {
    const PdalRun r = SolvePdal(qp, 1e-3, 1000, ruiz);
    const Solution& s = r.nominal;
    EXPECT_EQ(s.status, Status::Solved);
    EXPECT_EQ(s.iterations, 0);
    EXPECT_EQ(s.outer_iterations, 0);
    EXPECT_EQ(s.active_count, 0);
    EXPECT_EQ(inf_norm(s.z), 0.0);
    EXPECT_LT(CheckKkt(qp, s).max(), 1e-3);
    EXPECT_LT(inf_norm(s.x - x_unc), 1e-3);
  }
}

// rho = 0 everywhere: every multiplier is clipped to 0 and the rows have no
// effect, so the answer is that of the equality-constrained problem.
TEST(PdalSolve, ZeroWeightsGiveTheEqualityConstrainedSolution) {
  QP qp = testing::RandomFeasible(33, 12, 3, 20);
  qp.rho.setZero();
  Matrix kkt = Matrix::Zero(15, 15);
  kkt << qp.Q, qp.A.transpose(), qp.A, Matrix::Zero(3, 3);
  Vector rhs(15);
  rhs << -qp.q, qp.b;
  const Vector sol = kkt.fullPivLu().solve(rhs);
  for (int64_t ruiz : {0, 1}) {
    const PdalRun r = SolvePdal(qp, 1e-9, 1000, ruiz);
    const Solution& s = r.nominal;
    ASSERT_EQ(s.status, Status::Solved);
    EXPECT_LT(inf_norm(s.x - sol.head(12)), 1e-8);
    EXPECT_LT(inf_norm(s.y - sol.tail(3)), 1e-7);
    EXPECT_EQ(inf_norm(s.z), 0.0);
    EXPECT_LT(CheckKkt(qp, s).max(), 1e-7);
    EXPECT_GT(s.violated_count + s.active_count, 0);  // the unconstrained optimum violates rows
  }
}

// Two copies of an equality row with different right-hand sides.
QP InconsistentEqualities(int p) {
  return testing::WithRepeatedEqualityRow(testing::RandomFeasible(34, 6, 2, p, 2.0), 1.0);
}

// The equality certificate ends the solve at the start point, cold (zero) or
// warm, with that point's residuals; y and z hold the certificate.
TEST(PdalSolve, InconsistentEqualitiesArePrimalInfeasible) {
  for (int p : {8, 0}) {
    const QP qp = InconsistentEqualities(p);
    const PdalRun cold = SolvePdal(qp, 1e-9, 1000, 1, 1e-3);
    EXPECT_EQ(cold.nominal.status, Status::PrimalInfeasible) << "p = " << p;
    EXPECT_EQ(cold.nominal.solved(), 0);
    EXPECT_EQ(cold.nominal.iterations, 0);
    EXPECT_EQ(cold.nominal.outer_iterations, 0);
    EXPECT_EQ(cold.nominal.active_count + cold.nominal.violated_count, 0);
    EXPECT_EQ(inf_norm(cold.nominal.x), 0.0);
    EXPECT_NEAR(cold.nominal.primal_residual, inf_norm(qp.b), 1e-12);  // h > 0: rows hold at x = 0
    EXPECT_NEAR(cold.nominal.dual_residual, inf_norm(qp.q), 1e-12);
    // No relaxation after an infeasible solve: the second record is a copy.
    EXPECT_EQ(cold.relaxed.status, Status::PrimalInfeasible);
    EXPECT_EQ(cold.relaxed.x, cold.nominal.x);
  }
  const QP qp = InconsistentEqualities(8);
  Vector x0 = Vector::LinSpaced(6, -1.0, 1.0), y0 = Vector::Ones(3), z0(8);
  z0 << -1.0, 0.5, 3.0, 1.0, -0.1, 2.5, 0.0, 1.5;
  const PdalRun warm = SolvePdal(qp, 1e-9, 1000, 1, 0.0, &x0, &y0, &z0);
  EXPECT_EQ(warm.nominal.status, Status::PrimalInfeasible);
  EXPECT_LT(inf_norm(warm.nominal.x - x0), 1e-14);
  EXPECT_EQ(warm.nominal.z, Vector::Zero(8));
  const testing::CertificateReport c = testing::CheckFarkas(qp, warm.nominal.y, warm.nominal.z);
  EXPECT_NEAR(c.gain, 1.0, 1e-12);
  EXPECT_LT(c.residual, 1e-12);
  EXPECT_NEAR(warm.nominal.primal_residual, inf_norm(qp.A * x0 - qp.b), 1e-12);
}

// Contradictory hard rows: every outer iteration is rejected and the penalties
// fall to their floors, after which the hard rows' multipliers grow into a
// Farkas certificate that ends the solve well before the iteration limit.
TEST(PdalSolve, InfeasibleHardRowsEndWithACertificate) {
  Matrix G(2, 3);
  G << 1, 0, 0, -1, 0, 0;
  Vector h(2);
  h << -1.0, -1.0;  // x1 <= -1 and x1 >= 1
  const QP qp = testing::MakeQP(Matrix::Identity(3, 3), Vector::Ones(3), Matrix(0, 3), Vector(0), G,
                                h, Vector::Constant(2, kInf));
  pdal::Solver s;
  Options options;
  options.max_iter = 30;
  testing::SetUp(s, qp, options);
  const Solution& sol = s.solve(nullptr);
  EXPECT_EQ(sol.status, Status::PrimalInfeasible);
  EXPECT_LT(sol.outer_iterations, 15);
  EXPECT_DOUBLE_EQ(s.state().penalties.mu_in, pdal::kMuInMin);
  EXPECT_GE(s.state().penalties.mu_eq, pdal::kMuEqMin);
  EXPECT_TRUE(sol.x.allFinite());
  EXPECT_GT(sol.primal_residual, 0.5);
  // The solver's record is not yet scaled to a unit gain.
  const testing::CertificateReport c = testing::CheckFarkas(qp, sol.y, sol.z);
  EXPECT_EQ(c.sign, 0.0);
  EXPECT_LT(c.residual, 1e-8 * c.gain) << c.describe();
}

// A NaN in the data makes the cold point non-finite: NumericalError, and the
// relaxation is not attempted.
TEST(PdalSolve, NonFiniteDataIsANumericalError) {
  QP qp = testing::RandomFeasible(36, 5, 1, 6, 2.0);
  qp.q[2] = std::numeric_limits<double>::quiet_NaN();
  const PdalRun r = SolvePdal(qp, 1e-9, 1000, 0, 1e-3);
  EXPECT_EQ(r.nominal.status, Status::NumericalError);
  EXPECT_EQ(r.nominal.solved(), 0);
  EXPECT_EQ(r.relaxed.status, Status::NumericalError);
  EXPECT_EQ(r.relaxed.iterations, r.nominal.iterations);
}

// Warm starts by the quality of the start point. A near start is the solution
// of the same problem with q, b and h moved by `shift` (relative to q); a poor
// start is the solution of another problem of the same sizes. Every warm solve
// ends solved at the cold solve's point and passes the independent KKT check;
// a near start takes at most `max_steps` Newton steps (-1: no bound), which
// the cold schedule restarted from such a start exceeded (about twice as many
// steps), and the exact solution none.
using testing::WarmCase;

class PdalWarm : public ::testing::TestWithParam<WarmCase> {};

TEST_P(PdalWarm, SolvesFromTheStartInStepsThatFollowItsQuality) {
  const WarmCase c = GetParam();
  for (uint32_t seed = 40; seed < 43; ++seed) {
    const QP qp = testing::WarmFamily(c.family, seed);
    const Solution start = SolvePdal(testing::WarmStartSource(c, qp, seed)).nominal;
    ASSERT_EQ(start.status, Status::Solved);
    const Solution cold = SolvePdal(qp).nominal;
    const Solution warm = SolvePdal(qp, 1e-9, 1000, 1, 0.0, &start.x, &start.y, &start.z).nominal;
    ASSERT_EQ(warm.status, Status::Solved) << "seed " << seed;
    EXPECT_LT(CheckKkt(qp, warm).max(), 1e-8) << "seed " << seed << CheckKkt(qp, warm).describe();
    EXPECT_LT(inf_norm(warm.x - cold.x), 1e-6 * (1.0 + inf_norm(cold.x))) << "seed " << seed;
    if (c.max_steps >= 0) {
      EXPECT_LE(warm.iterations, c.max_steps) << "seed " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PdalWarm,
    ::testing::Values(WarmCase{"exact_hard", 0, 0.0, 0}, WarmCase{"near_hard", 0, 1e-6, 3},
                      WarmCase{"near_priced", 1, 1e-6, 3}, WarmCase{"near_elastic", 2, 1e-6, 3},
                      WarmCase{"near_lp", 3, 1e-6, 3}, WarmCase{"closer_hard", 0, 1e-3, 10},
                      WarmCase{"closer_elastic", 2, 1e-3, 16}, WarmCase{"poor_hard", 0, -1.0, -1},
                      WarmCase{"poor_elastic", 2, -1.0, -1}, WarmCase{"poor_lp", 3, -1.0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordavex
