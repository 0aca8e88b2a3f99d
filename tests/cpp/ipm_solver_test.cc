// Interior-point solves through the dispatcher (and the solver's setup and
// solve), checked by the independent KKT test: the record and the edge cases
// of the main loop. The random families, warm starts and non-symmetric Q are
// checked for every method in solve_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "common/norms.h"
#include "common/reduced_matrix.h"
#include "ipm/solver.h"
#include "kkt_check.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::CheckKkt;
using testing::QP;
using testing::operator<<;

using IpmRun = Result;

IpmRun SolveIpm(const QP& qp, double eps_abs = 1e-9, int64_t max_iter = 200, int64_t ruiz = 1,
                double target_kappa = 0.0, const Vector* x0 = nullptr, const Vector* y0 = nullptr,
                const Vector* z0 = nullptr) {
  return testing::CallSolve(Method::Ipm, qp, {eps_abs, max_iter, ruiz, target_kappa, x0, y0, z0});
}

// The record's dual residual recomputed from its own fields in caller units:
// stationarity Q x + q + A'y + G'z and the elastic row w + z - rho.
double DualResidual(const QP& qp, const Solution& s) {
  const testing::KktReport kkt = CheckKkt(qp, s);
  return std::max(kkt.stationarity, inf_norm(s.violation_dual + s.z - qp.rho));
}

// max_iter of 0, or one that narrows to 0 or below in 32 bits: MaxIterations
// with 0 iterations, and a record that describes the cold start point.
class IpmMaxIter : public ::testing::TestWithParam<int64_t> {};

TEST_P(IpmMaxIter, ReportsTheStartPoint) {
  const QP qp = testing::RandomElastic(17, 8, 2, 12);
  for (int64_t ruiz : {0, 1}) {
    const IpmRun r = SolveIpm(qp, 1e-9, GetParam(), ruiz, 1e-3);
    const Solution& s = r.nominal;
    EXPECT_EQ(s.status, Status::MaxIterations);
    EXPECT_EQ(s.solved(), 0);
    EXPECT_EQ(s.iterations, 0);
    EXPECT_GT(s.dual_residual, 1e-3);
    EXPECT_NEAR(s.dual_residual, DualResidual(qp, s), 1e-12 * (1.0 + s.dual_residual));
    // The equality residual alone bounds the primal residual from below.
    EXPECT_GE(s.primal_residual, inf_norm(qp.A * s.x - qp.b) - 1e-12);
    // The cold point is interior: every multiplier of the elastic rows is
    // strictly positive.
    EXPECT_GT(s.z.minCoeff(), 0.0);
    EXPECT_GT(s.violation_dual.minCoeff(), 0.0);
    // The iteration limit leaves a usable point: the relaxation runs from it.
    EXPECT_GT(r.relaxed.iterations, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, IpmMaxIter,
                         ::testing::Values(int64_t{0}, int64_t{-3}, int64_t{1} << 32));

// The limit is checked after each step: max_iter = 2^32 + 3 narrows to 3.
TEST(IpmSolve, NarrowedIterationLimitCountsSteps) {
  const QP qp = testing::RandomElastic(18, 20, 4, 30);
  const Solution s = SolveIpm(qp, 1e-9, (int64_t{1} << 32) + 3).nominal;
  EXPECT_EQ(s.status, Status::MaxIterations);
  EXPECT_EQ(s.iterations, 3);
}

// Two copies of an equality row with different right-hand sides.
QP InconsistentEqualities(int p) {
  return testing::WithRepeatedEqualityRow(testing::RandomFeasible(19, 6, 2, p, 2.0), 1.0);
}

// The equality certificate ends a cold solve at x = 0, v = 0, y = 0,
// t = s = w = z = 1, with that point's residuals and no relaxation afterwards;
// the record's y and z are the certificate.
TEST(IpmSolve, InconsistentEqualitiesArePrimalInfeasible) {
  for (int p : {8, 0}) {
    const QP qp = InconsistentEqualities(p);
    const IpmRun r = SolveIpm(qp, 1e-9, 200, 0, 1e-3);
    const Solution& s = r.nominal;
    EXPECT_EQ(s.status, Status::PrimalInfeasible) << "p = " << p;
    EXPECT_EQ(s.solved(), 0);
    EXPECT_EQ(s.iterations, 0);
    EXPECT_EQ(inf_norm(s.x), 0.0);
    EXPECT_EQ(inf_norm(s.violation), 0.0);
    EXPECT_EQ(s.z, Vector::Zero(p));
    const testing::CertificateReport c = testing::CheckFarkas(qp, s.y, s.z);
    EXPECT_NEAR(c.gain, 1.0, 1e-12);
    EXPECT_LT(c.residual, 1e-12);
    EXPECT_EQ(s.violation_dual, Vector::Ones(p));
    // Unscaled: primal |b| with the unit slack rows h - 1 and v - t = -1;
    // dual q + G'1 and w + z - rho = 2 - rho.
    const Vector ones = Vector::Ones(p);
    double primal = inf_norm(qp.b), dual = inf_norm(qp.q + qp.G.transpose() * ones);
    if (p > 0) {
      primal = std::max({primal, 1.0, inf_norm(qp.h - ones)});
      dual = std::max(dual, inf_norm(2.0 * ones - qp.rho));
    }
    EXPECT_NEAR(s.primal_residual, primal, 1e-12);
    EXPECT_NEAR(s.dual_residual, dual, 1e-12);
    EXPECT_NEAR(s.objective, 0.0, 1e-15);
    EXPECT_EQ(r.relaxed.status, Status::PrimalInfeasible);
    EXPECT_EQ(r.relaxed.x, s.x);
    EXPECT_EQ(r.relaxed.iterations, 0);
  }
  // A warm call keeps the caller's x.
  const QP qp = InconsistentEqualities(8);
  const Vector x0 = Vector::LinSpaced(6, -1.0, 1.0), y0 = Vector::LinSpaced(3, 1.0, 2.0);
  const Vector z0 = Vector::Constant(8, 1.5);
  const Solution warm = SolveIpm(qp, 1e-9, 200, 1, 0.0, &x0, &y0, &z0).nominal;
  EXPECT_EQ(warm.status, Status::PrimalInfeasible);
  EXPECT_LT(inf_norm(warm.x - x0), 1e-14);
  EXPECT_NEAR(testing::CheckFarkas(qp, warm.y, warm.z).gain, 1.0, 1e-12);
  EXPECT_GE(warm.primal_residual, inf_norm(qp.A * x0 - qp.b) - 1e-12);
}

// Without rows and with Q = 0, a q outside the range of A' makes the problem
// unbounded: the equality kernel's point misses the dual test, NumericalError.
TEST(IpmSolve, UnboundedEqualityOnlyProblemIsANumericalError) {
  QP qp = testing::RandomFeasible(23, 3, 1, 0);
  qp.Q.setZero();
  qp.q = Vector::Ones(3);
  qp.A << 1.0, 0.0, 0.0;
  qp.b << 0.5;
  const IpmRun r = SolveIpm(qp, 1e-9, 200, 1, 1e-3);
  EXPECT_EQ(r.nominal.status, Status::NumericalError);
  EXPECT_EQ(r.nominal.iterations, 0);
  EXPECT_GT(r.nominal.dual_residual, 1e-9);
  EXPECT_EQ(r.relaxed.status, Status::NumericalError);
}

// A Q with a negative eigenvalue along x_n, which only the equality row
// 1e-3 x_n = 1e-3 b_n touches: the problem is strictly convex on the feasible
// set, but at rho_p = 1e-6, delta = 1e-4 the reduced matrix has -0.05 + 1e-6 +
// 1e-2 on that axis. Three 100-fold escalations (rho_p = 1, delta = 100) make
// it positive definite. (Unscaled: equilibration would scale the equality row
// up until its term covers the negative eigenvalue.)
QP CoveredOnlyByAnEqualityRow() {
  QP qp = testing::RandomFeasible(21, 10, 1, 16, 5.0);
  const int n = 10;
  qp.Q.row(n - 1).setZero();
  qp.Q.col(n - 1).setZero();
  qp.Q(n - 1, n - 1) = -0.05;
  qp.G.col(n - 1).setZero();
  qp.A.setZero();
  qp.A(0, n - 1) = 1e-3;
  qp.b[0] = 1e-3 * 0.2;
  return qp;
}

TEST(IpmSolve, FailedFactorisationIsRetriedAndTheSolveContinues) {
  const QP qp = CoveredOnlyByAnEqualityRow();
  // The reduced matrix at the cold start's unit pairs does not factor.
  Matrix AtA;
  form_gram_lower(qp.A, AtA);
  ipm::NewtonSystem newton;
  newton.resize(10, 1, 16);
  const Vector ones = Vector::Ones(16);
  newton.update_scalings(ones, ones, ones, ones, ipm::kRegPrimalInit, ipm::kRegDualInit);
  newton.set_structure(qp.G, qp.A);
  ASSERT_FALSE(newton.factor(qp.Q, AtA));

  const Solution s = SolveIpm(qp, 1e-9, 200, 0).nominal;
  ASSERT_EQ(s.status, Status::Solved)
      << "primal " << s.primal_residual << " dual " << s.dual_residual << " gap " << s.gap
      << " iterations " << s.iterations;
  EXPECT_NEAR(s.x[9], 0.2, 1e-9);
  EXPECT_LT(CheckKkt(qp, s).max(), 1e-7) << CheckKkt(qp, s).describe();
}

// The same failure inside the iteration: a warm start does not factorise, so
// the first iteration meets it. After one iteration both regularisations have
// grown by 100^3 (then moved by the centre rules, which multiply each by
// 1 - mu_rate or 1 - 0.666 mu_rate), the floor by 10^3 up to eps_abs, and the
// retry counter is back at 0.
TEST(IpmSolve, FailedFactorisationInTheIterationRaisesBothRegularisations) {
  const QP qp = CoveredOnlyByAnEqualityRow();
  for (const double eps_abs : {1e-6, 1e-8}) {
    ipm::Solver s;
    Options options;
    options.ruiz = false;
    options.eps_abs = eps_abs;
    options.max_iter = 1;
    testing::SetUp(s, qp, options);
    const Vector x0 = Vector::Zero(10), y0 = Vector::Zero(1), z0 = Vector::Ones(16);
    const double two_p = 32.0;
    ipm::Solver start;  // the same warm start, to read the mu the solve begins at
    testing::SetUp(start, qp, options);
    start.warm_start_from(x0, y0, z0);
    const ipm::IterateState& begin = start.state();
    const double mu_start = (begin.t.dot(begin.w) + begin.s.dot(begin.z)) / two_p;
    const StartPoint point(10, 1, 16, x0.data(), y0.data(), z0.data());
    const Solution& sol = s.solve(&point);
    EXPECT_EQ(sol.status, Status::MaxIterations);
    EXPECT_EQ(sol.iterations, 1);
    const ipm::IterateState& end = s.state();
    EXPECT_DOUBLE_EQ(end.reg_floor, std::min(eps_abs, 1e-7));
    const double mu_end = (end.t.dot(end.w) + end.s.dot(end.z)) / two_p;
    const double rate = std::max(0.0, (mu_start - mu_end) / mu_start);
    auto one_of = [&](double reg, double base) {
      return std::abs(reg - std::max(end.reg_floor, (1.0 - rate) * base)) <= 1e-12 * base ||
             std::abs(reg - std::max(end.reg_floor, (1.0 - 0.666 * rate) * base)) <= 1e-12 * base;
    };
    EXPECT_PRED2(one_of, end.reg_primal, 1e-6 * 1e6);
    EXPECT_PRED2(one_of, end.reg_dual, 1e-4 * 1e6);
  }
}

// The record's counts: a row is violated when its violation exceeds eps_abs,
// otherwise active when its z does. A warm call with max_iter = 0 reports the
// stored warm point: unscaled, at x0 = 0 the violations are max(0, -h), the
// multipliers z0 and rho - z0, and with q = -G'z0 every residual is at
// rounding, so the positivity shift (1e-8) leaves them all in place.
TEST(IpmRecord, CountsRowsAgainstEpsAbs) {
  Matrix G = Matrix::Identity(4, 2).eval();
  G.row(2) << 1.0, 1.0;
  G.row(3) << 1.0, -1.0;
  const Vector h = (Vector(4) << -2e-7, -1e-7, 1.0, 1.0).finished();
  const Vector z0 = (Vector(4) << 1.0, 1.0, 1e-7, 2e-7).finished();
  const Vector rho = Vector::Constant(4, 2.0);
  const QP qp = testing::MakeQP(Matrix::Identity(2, 2), -(G.transpose() * z0), Matrix(0, 2),
                                Vector(0), G, h, rho);
  const Vector x0 = Vector::Zero(2), y0(0);
  const Solution s = SolveIpm(qp, 1e-7, 0, 0, 0.0, &x0, &y0, &z0).nominal;
  EXPECT_EQ(s.status, Status::MaxIterations);
  EXPECT_EQ(s.solved(), 0);
  EXPECT_EQ(s.iterations, 0);
  EXPECT_EQ(s.outer_iterations, 0);
  EXPECT_EQ(s.x, x0);
  EXPECT_EQ(s.violation, (Vector(4) << 2e-7, 1e-7, 0.0, 0.0).finished());
  EXPECT_EQ(s.z, z0);
  EXPECT_EQ(s.violation_dual, rho - z0);
  // The point is optimal but for complementarity, which the rows near eps_abs
  // keep at about 2e-7.
  const testing::KktReport kkt = CheckKkt(qp, s);
  EXPECT_LT(kkt.stationarity, 1e-15) << kkt.describe();
  EXPECT_EQ(kkt.violation + kkt.violation_dual + kkt.multiplier_box, 0.0) << kkt.describe();
  // Row 0 is violated; row 1 (violation exactly eps_abs) is not, and is active
  // through its z; rows 2 and 3 hold with z at and above eps_abs.
  EXPECT_EQ(s.violated_count, 1);
  EXPECT_EQ(s.active_count, 2);
}

struct FailureCase {
  const char* name;
  double q_diagonal;  // Q = q_diagonal I
  double q0;          // q[0]
  int64_t ruiz;
  int iterations;
};

class IpmNumericalError : public ::testing::TestWithParam<FailureCase> {};

// A factorisation that keeps failing ends the solve with NumericalError: at
// the cold start (0 iterations) or in the iteration where it failed. No
// relaxation follows.
TEST_P(IpmNumericalError, EndsTheSolveWithoutARelaxation) {
  const FailureCase c = GetParam();
  QP qp = testing::RandomFeasible(22, 6, 1, 8, 2.0);
  qp.Q = c.q_diagonal * Matrix::Identity(6, 6);
  qp.q[0] = c.q0;
  const IpmRun r = SolveIpm(qp, 1e-9, 200, c.ruiz, 1e-3);
  EXPECT_EQ(r.nominal.status, Status::NumericalError);
  EXPECT_EQ(r.nominal.solved(), 0);
  EXPECT_EQ(r.nominal.iterations, c.iterations);
  EXPECT_EQ(r.relaxed.status, Status::NumericalError);
  EXPECT_EQ(r.relaxed.iterations, r.nominal.iterations);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpmNumericalError,
                         ::testing::Values(
                             // rho_p would have to exceed 1e20; ten escalations reach 1e14.
                             FailureCase{"indefinite_beyond_the_retries", -1e20, 1.0, 0, 0},
                             // The cold point is NaN, so is the first iteration's matrix.
                             FailureCase{"nan_data", 1.0, std::numeric_limits<double>::quiet_NaN(),
                                         1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A problem in large units: x = x_unit * u, the cost times cost_unit, the rows
// of G (with h) times row_unit. Its solution is x_unit u* with multipliers
// cost_unit / row_unit times those of the problem in u.
struct UnitsCase {
  const char* name;
  bool elastic;
  double x_unit, cost_unit, row_unit;
  bool solved;  // whether the figures come within eps_abs = 1e-9, rounding included
};

QP InUnits(const QP& base, const UnitsCase& c) {
  return testing::MakeQP(base.Q * (c.cost_unit / (c.x_unit * c.x_unit)),
                         base.q * (c.cost_unit / c.x_unit), base.A / c.x_unit, base.b,
                         base.G * (c.row_unit / c.x_unit), base.h * c.row_unit,
                         base.rho * (c.cost_unit / c.row_unit));
}

// eps_abs plus the rounding of terms of size `scale`.
double Allowed(double eps_abs, double scale) { return eps_abs + 1e-12 * scale; }

class IpmUnits : public ::testing::TestWithParam<UnitsCase> {};

// Equilibration solves such a problem as well as the one in u, but in the
// caller's units the terms of the gap (or of the rows) may be so large that
// their rounding alone exceeds eps_abs = 1e-9. The solve must still reach the
// rounding floor: the point satisfies stationarity, the rows and the duality
// gap to eps_abs plus 1e-12 times the size of their terms, and maps back onto
// the solution in u. It is reported solved only when every figure is within
// eps_abs itself, the gap with room for its rounding; otherwise as a
// numerical error.
TEST_P(IpmUnits, ReachesTheRoundingFloorAndClaimsOnlyEpsAbs) {
  const UnitsCase c = GetParam();
  const QP base =
      c.elastic ? testing::RandomElastic(41, 12, 3, 18) : testing::RandomFeasible(41, 12, 3, 18);
  const Solution reference = SolveIpm(base).nominal;
  ASSERT_EQ(reference.status, Status::Solved);
  const QP qp = InUnits(base, c);
  const Solution s = SolveIpm(qp, 1e-9, 1000).nominal;
  // At the floor of an absolute eps_abs the check reports the point almost
  // solved (or solved where rounding happens to fall within eps_abs).
  ASSERT_TRUE(s.status == Status::Solved || s.status == Status::AlmostSolved ||
              s.status == Status::NumericalError)
      << static_cast<int>(s.status);

  const testing::KktReport kkt = CheckKkt(qp, s);
  const Vector Qx = qp.Q * s.x, Aty = qp.A.transpose() * s.y, Gtz = qp.G.transpose() * s.z;
  const Vector Ax = qp.A * s.x, Gx = qp.G * s.x;
  const double dual_scale = std::max({inf_norm(Qx), inf_norm(qp.q), inf_norm(Aty), inf_norm(Gtz)});
  const double row_scale = std::max({inf_norm(Ax), inf_norm(qp.b), inf_norm(Gx), inf_norm(qp.h)});
  EXPECT_LE(kkt.stationarity, Allowed(1e-9, dual_scale)) << kkt.describe();
  EXPECT_LE(kkt.equality, Allowed(1e-9, row_scale)) << kkt.describe();
  EXPECT_LE(kkt.hard_violation, Allowed(1e-9, row_scale)) << kkt.describe();
  EXPECT_LE(kkt.violation, Allowed(1e-9, row_scale)) << kkt.describe();
  EXPECT_LE(kkt.multiplier_box, Allowed(1e-9, inf_norm(s.z))) << kkt.describe();
  double penalty = 0.0, penalty_scale = 0.0;
  for (Eigen::Index i = 0; i < qp.rho.size(); ++i)
    if (!std::isinf(qp.rho[i])) {
      penalty += qp.rho[i] * s.violation[i];
      penalty_scale = std::max(penalty_scale, std::abs(qp.rho[i] * s.violation[i]));
    }
  const double xQx = s.x.dot(Qx), qx = qp.q.dot(s.x), by = qp.b.dot(s.y), hz = qp.h.dot(s.z);
  const double gap = std::abs(xQx + qx + by + hz + penalty);
  EXPECT_LE(gap, Allowed(1e-9, std::max({std::abs(xQx), std::abs(qx), std::abs(by), std::abs(hz),
                                         penalty_scale})));
  // The same point as in u, to the accuracy of the solve there.
  EXPECT_LE(inf_norm(s.x / c.x_unit - reference.x), 1e-6 * (1.0 + inf_norm(reference.x)));

  EXPECT_EQ(s.solved(), c.solved) << kkt.describe() << " gap " << gap;
  if (s.solved()) {
    EXPECT_LE(std::max({kkt.stationarity, kkt.equality, kkt.hard_violation, kkt.violation,
                        kkt.multiplier_box, gap}),
              1e-9)
        << kkt.describe() << " gap " << gap;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpmUnits,
    ::testing::Values(
        // Gap terms near 1e12: their rounding alone is about 1e-4.
        UnitsCase{"large_cost", false, 1.0, 1e12, 1.0, false},
        // |x| near 1e6: the terms of the rows near 1e6 (those of the gap stay near 1).
        UnitsCase{"large_x", false, 1e6, 1.0, 1.0, true},
        // Rows near 1e6 with multipliers near 1e-6.
        UnitsCase{"large_rows", false, 1.0, 1.0, 1e6, true},
        // |x| and rows near 1e6, multipliers near 1e4, gap terms near 1e10.
        UnitsCase{"large_x_and_rows", false, 1e6, 1e10, 1e6, false},
        // All three at once, and with priced rows, whose penalty joins the gap.
        UnitsCase{"large_everything", false, 1e4, 1e14, 1e2, false},
        UnitsCase{"large_everything_elastic", true, 1e4, 1e14, 1e2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows in units of 1e10 leave the equilibrated iterate with its pairs at
// rounding level (mu near 1e-13) and a dual residual far above eps_abs that no
// later step reduces: the solve ends with MaxIterations once 50 iterations in
// a row have made no progress, long before max_iter, and reports the
// residuals of the point it ended at.
TEST(IpmSolve, EndsAStalledSolveWithMaxIterations) {
  const QP qp =
      InUnits(testing::RandomFeasible(41, 12, 3, 18), {"stalls", false, 1.0, 1.0, 1e10, false});
  const Solution s = SolveIpm(qp, 1e-9, 100000).nominal;
  EXPECT_EQ(s.status, Status::MaxIterations);
  EXPECT_LT(s.iterations, 1000);
  EXPECT_GT(s.dual_residual, 1e-6);
  EXPECT_NEAR(DualResidual(qp, s), s.dual_residual, 1e-6 * s.dual_residual);
}

// Warm starts by the quality of the start point. A near start is the solution
// of the same problem with q, b and h moved by `shift` (relative to q); a poor
// start is the solution of another problem of the same sizes. Every warm solve
// ends solved at the cold solve's point and passes the independent KKT check;
// a start takes at most `max_steps` iterations (-1: no bound). The exact
// solution takes none when it meets the tolerances before the lift inside the
// orthant would move it (a lifted start took one or two); the elastic family's
// can miss them by a rounding and take one step.
using testing::WarmCase;

class IpmWarm : public ::testing::TestWithParam<WarmCase> {};

TEST_P(IpmWarm, SolvesFromTheStartInStepsThatFollowItsQuality) {
  const WarmCase c = GetParam();
  for (uint32_t seed = 40; seed < 43; ++seed) {
    const QP qp = testing::WarmFamily(c.family, seed);
    const Solution start = SolveIpm(testing::WarmStartSource(c, qp, seed)).nominal;
    ASSERT_EQ(start.status, Status::Solved);
    const Solution cold = SolveIpm(qp).nominal;
    const Solution warm = SolveIpm(qp, 1e-9, 200, 1, 0.0, &start.x, &start.y, &start.z).nominal;
    ASSERT_EQ(warm.status, Status::Solved) << "seed " << seed;
    EXPECT_LT(CheckKkt(qp, warm).max(), 1e-8) << "seed " << seed << CheckKkt(qp, warm).describe();
    EXPECT_LT(inf_norm(warm.x - cold.x), 1e-6 * (1.0 + inf_norm(cold.x))) << "seed " << seed;
    if (c.max_steps >= 0) {
      EXPECT_LE(warm.iterations, c.max_steps) << "seed " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpmWarm,
    ::testing::Values(WarmCase{"exact_hard", 0, 0.0, 0}, WarmCase{"exact_elastic", 2, 0.0, 1},
                      WarmCase{"near_hard", 0, 1e-6, 4}, WarmCase{"near_elastic", 2, 1e-6, 4},
                      WarmCase{"near_lp", 3, 1e-6, 4}, WarmCase{"poor_hard", 0, -1.0, -1},
                      WarmCase{"poor_elastic", 2, -1.0, -1}, WarmCase{"poor_lp", 3, -1.0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordavex
