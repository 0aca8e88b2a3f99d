// The kappa relaxation of the interior-point solver through the dispatcher
// (and, where the dispatcher would mask a fault, the solver's relax): the second
// record is the point of the central path where every complementarity product
// of the elastic problem equals target_kappa in the caller's units, and it is
// the same point the augmented-Lagrangian solver's relaxation reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/norms.h"
#include "ipm/solver.h"
#include "kkt_check.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::QP;

// A cold call through a driver, as the FFI handler makes it.
Result Solve(Method method, const QP& qp, double target_kappa, double eps_abs = 1e-9,
             int64_t ruiz = 1) {
  return testing::CallSolve(method, qp, {eps_abs, 200, ruiz, target_kappa});
}

struct Case {
  const char* family;
  uint32_t seed;
  int n, m, p;
  int64_t ruiz;
  double eps_abs;
};

// Finite weights throughout. "costly" multiplies Q and q by 1e6, which leaves
// a cost scale c far below 1 after equilibration.
QP Build(const Case& c) {
  const std::string family = c.family;
  if (family == "weighted") return testing::RandomFeasible(c.seed, c.n, c.m, c.p, 5.0);
  if (family == "elastic") return testing::RandomElastic(c.seed, c.n, c.m, c.p);
  if (family == "costly") {
    QP qp = testing::RandomElastic(c.seed, c.n, c.m, c.p);
    qp.Q *= 1e6;
    qp.q *= 1e6;
    qp.rho *= 1e6;
    return qp;
  }
  QP qp = testing::RandomLP(c.seed, c.n, c.m, c.p);
  qp.rho.setConstant(1e3);
  return qp;
}

struct RelaxCase {
  Case problem;
  double kappa;
};

class IpmRelax : public ::testing::TestWithParam<RelaxCase> {};

// At the relaxed point, with t = violation and s = violation - (G x - h) in
// caller units, w t = kappa and z s = kappa on every row, to the relaxation's
// tolerance min(1e-6, eps_abs) plus what its residuals (below that tolerance)
// can move the products; the residuals of A x = b, of stationarity and of
// w + z = rho are below it too.
TEST_P(IpmRelax, ProductsEqualKappaInCallerUnits) {
  const Case c = GetParam().problem;
  const double kappa = GetParam().kappa;
  const QP qp = Build(c);
  if (std::string(c.family) == "costly") {
    ipm::Solver probe;
    testing::SetUp(probe, qp);
    ASSERT_LT(probe.cost_scale, 1e-2);
  }
  const Result r = Solve(Method::Ipm, qp, kappa, c.eps_abs, c.ruiz);
  ASSERT_EQ(r.nominal.status, Status::Solved);
  const Solution& s = r.relaxed;
  ASSERT_EQ(s.status, Status::Solved) << "iterations " << s.iterations;
  EXPECT_EQ(s.solved(), 1);
  EXPECT_GT(s.iterations, 0);
  EXPECT_LE(s.iterations, 50);
  const double tol = std::min(1e-6, c.eps_abs);
  EXPECT_LT(s.primal_residual, tol);
  EXPECT_LT(s.dual_residual, tol);
  // Recomputing Q x + q + A'y + G'z rounds at the size of its terms (large for
  // "costly").
  const testing::KktReport kkt = testing::CheckKkt(qp, s);
  Vector terms = (qp.Q.cwiseAbs() * s.x.cwiseAbs()).cwiseMax(qp.q.cwiseAbs());
  terms = terms.cwiseMax(qp.G.transpose().cwiseAbs() * s.z.cwiseAbs());
  if (qp.m() > 0) terms = terms.cwiseMax(qp.A.transpose().cwiseAbs() * s.y.cwiseAbs());
  EXPECT_LT(kkt.stationarity, tol + 1e-14 * inf_norm(terms));
  EXPECT_LT(kkt.equality, tol);
  EXPECT_LT(inf_norm(s.violation_dual + s.z - qp.rho), tol);

  const Vector slack = s.violation - (qp.G * s.x - qp.h);
  for (int i = 0; i < qp.p(); ++i) {
    EXPECT_GT(s.violation[i], 0.0) << "row " << i;
    EXPECT_GT(slack[i], 0.0) << "row " << i;
    EXPECT_GT(s.violation_dual[i], 0.0) << "row " << i;
    EXPECT_GT(s.z[i], 0.0) << "row " << i;
    const double bound = tol * (2.0 + std::abs(s.violation_dual[i]) + std::abs(s.z[i]));
    EXPECT_NEAR(s.violation_dual[i] * s.violation[i], kappa, bound) << "row " << i;
    EXPECT_NEAR(s.z[i] * slack[i], kappa, bound) << "row " << i;
  }
}

// Both solvers smooth the same conditions, so their relaxed points agree: to
// 1e-6 when eps_abs = 1e-9; with a loose eps_abs both stop at residuals of
// 1e-6, which the smoothed system's conditioning may enlarge a few times.
TEST_P(IpmRelax, AgreesWithThePdalRelaxation) {
  const Case c = GetParam().problem;
  const double kappa = GetParam().kappa;
  const QP qp = Build(c);
  const Result ipm = Solve(Method::Ipm, qp, kappa, c.eps_abs, c.ruiz);
  const Result pdal = Solve(Method::Pdal, qp, kappa, c.eps_abs, c.ruiz);
  ASSERT_EQ(ipm.relaxed.status, Status::Solved);
  ASSERT_EQ(pdal.relaxed.status, Status::Solved);
  const double agree = std::max(1e-6, 10.0 * std::min(1e-6, c.eps_abs));
  EXPECT_LT(inf_norm(ipm.relaxed.x - pdal.relaxed.x), agree * (1.0 + inf_norm(pdal.relaxed.x)));
  EXPECT_LT(inf_norm(ipm.relaxed.z - pdal.relaxed.z), agree * (1.0 + inf_norm(pdal.relaxed.z)));
}

std::vector<RelaxCase> RelaxCases() {
  const Case problems[] = {
      {"weighted", 1, 8, 2, 16, 1, 1e-9},      {"weighted", 2, 40, 10, 80, 1, 1e-9},
      {"weighted", 3, 20, 0, 40, 0, 1e-9},     {"elastic", 4, 12, 3, 24, 1, 1e-9},
      {"elastic", 5, 60, 15, 120, 1, 1e-9},    {"costly", 6, 15, 3, 30, 1, 1e-9},
      {"lp", 7, 10, 2, 25, 1, 1e-9},           {"elastic", 8, 20, 5, 40, 1, 1e-3},
      {"weighted", 13, 200, 50, 400, 1, 1e-9}, {"lp", 14, 100, 25, 200, 1, 1e-9},
  };
  std::vector<RelaxCase> cases;
  for (const Case& c : problems)
    for (double kappa : {1e-2, 1e-3, 1e-4}) cases.push_back({c, kappa});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Families, IpmRelax, ::testing::ValuesIn(RelaxCases()), [](const auto& info) {
      const Case& c = info.param.problem;
      return std::string(c.family) + "_n" + std::to_string(c.n) + "_m" + std::to_string(c.m) +
             (c.ruiz ? "" : "_unscaled") + (c.eps_abs > 1e-6 ? "_loose" : "") + "_kappa1em" +
             std::to_string(static_cast<int>(std::lround(-std::log10(info.param.kappa))));
    });

// A relaxation that meets NaN never ends solved: every product and residual
// is then NaN, and a NaN measure fails the test instead of being dropped. An
// infinite target gives the first Newton step infinite right-hand sides and a
// NaN direction, from a nominal point that is solved. The solver is called
// directly: the dispatcher would demote a false Solved claim and hide it.
TEST(IpmRelaxNaN, NeverEndsSolved) {
  const QP qp = testing::RandomElastic(15, 8, 2, 12);
  ipm::Solver s;
  testing::SetUp(s, qp);
  ASSERT_EQ(s.solve(nullptr).status, Status::Solved);
  const Solution& relaxed = s.relax(std::numeric_limits<double>::infinity());
  EXPECT_NE(relaxed.status, Status::Solved);
  EXPECT_TRUE(relaxed.x.hasNaN());
}

struct NoRelaxCase {
  const char* name;
  QP qp;
  double kappa;
  Status status;
};

QP InconsistentEqualities() {
  return testing::WithRepeatedEqualityRow(testing::RandomFeasible(9, 6, 2, 8, 2.0), 1.0);
}

QP NanData() {
  QP qp = testing::RandomFeasible(10, 6, 1, 8, 2.0);
  qp.q[0] = std::numeric_limits<double>::quiet_NaN();
  return qp;
}

class IpmNoRelax : public ::testing::TestWithParam<NoRelaxCase> {};

// No relaxation without a positive target, without rows, or without a usable
// point: the second record is the first.
TEST_P(IpmNoRelax, SecondEqualsFirst) {
  const NoRelaxCase& c = GetParam();
  const Result r = Solve(Method::Ipm, c.qp, c.kappa);
  EXPECT_EQ(r.nominal.status, c.status);
  EXPECT_EQ(r.relaxed.status, r.nominal.status);
  EXPECT_EQ(r.relaxed.solved(), r.nominal.solved());
  EXPECT_EQ(r.relaxed.iterations, r.nominal.iterations);
  EXPECT_TRUE(r.relaxed.x.cwiseEqual(r.nominal.x).all() || r.nominal.x.hasNaN());
  EXPECT_TRUE(r.relaxed.z.cwiseEqual(r.nominal.z).all() || r.nominal.z.hasNaN());
  EXPECT_TRUE(r.relaxed.y.cwiseEqual(r.nominal.y).all() || r.nominal.y.hasNaN());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpmNoRelax,
    ::testing::Values(
        NoRelaxCase{"kappa_zero", testing::RandomElastic(11, 10, 2, 20), 0.0, Status::Solved},
        NoRelaxCase{"kappa_negative", testing::RandomElastic(11, 10, 2, 20), -1e-3, Status::Solved},
        NoRelaxCase{"kappa_nan", testing::RandomElastic(11, 10, 2, 20),
                    std::numeric_limits<double>::quiet_NaN(), Status::Solved},
        NoRelaxCase{"no_rows", testing::RandomFeasible(12, 10, 3, 0), 1e-3, Status::Solved},
        NoRelaxCase{"primal_infeasible", InconsistentEqualities(), 1e-3, Status::PrimalInfeasible},
        NoRelaxCase{"numerical_error", NanData(), 1e-3, Status::NumericalError}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordavex
