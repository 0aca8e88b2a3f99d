// The kappa relaxation through the dispatcher, for both methods that offer it:
// the second record of a cold call with target_kappa > 0 is the point of the
// barrier-smoothed optimality conditions of the elastic problem, where each
// complementary pair, w_i t_i (violation_dual * violation) and z_i s_i
// (z * (violation - (G x - h))), equals kappa in the caller's units. Both
// methods smooth the same conditions, so they reach the same point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "common/norms.h"
#include "ipm/solver.h"
#include "kkt_check.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::QP;

const char* Name(Method method) { return method == Method::Pdal ? "pdal" : "ipm"; }

// The iteration limit each method's relaxation tests have always run with.
int64_t MaxIter(Method method) { return method == Method::Pdal ? 1000 : 200; }

// A cold call through the dispatcher, as the FFI handler makes it.
Result Solve(Method method, const QP& qp, double target_kappa, double eps_abs = 1e-9,
             int64_t ruiz = 1) {
  return testing::CallSolve(method, qp, {eps_abs, MaxIter(method), ruiz, target_kappa});
}

struct Problem {
  const char* family;
  uint32_t seed;
  int n, m, p;
  int64_t ruiz;
  double eps_abs;
};

// Finite weights throughout, so that every method takes every problem.
// "stiff" has one huge diagonal entry, which makes the equilibration scale the
// cost too (kappa in the solver's units differs from the caller's); "costly"
// multiplies Q, q and rho by 1e6, which leaves a cost scale far below 1. Its
// stationarity and gap are sums of terms near 1e6, whose rounding alone is
// about 1e-9, so it is solved to 1e-7.
QP Build(const Problem& c) {
  const std::string family = c.family;
  if (family == "weighted") return testing::RandomFeasible(c.seed, c.n, c.m, c.p, 5.0);
  if (family == "unit") return testing::RandomFeasible(c.seed, c.n, c.m, c.p, 1.0);
  if (family == "elastic") return testing::RandomElastic(c.seed, c.n, c.m, c.p);
  if (family == "stiff") {
    QP qp = testing::RandomFeasible(c.seed, c.n, c.m, c.p, 5.0);
    qp.Q(0, 0) += 1e6;
    return qp;
  }
  if (family == "costly") {
    QP qp = testing::RandomElastic(c.seed, c.n, c.m, c.p);
    qp.Q *= 1e6;
    qp.q *= 1e6;
    qp.rho *= 1e6;
    return qp;
  }
  QP qp = testing::RandomLP(c.seed, c.n, c.m, c.p);  // "lp"
  qp.rho.setConstant(1e3);
  return qp;
}

struct RelaxCase {
  Problem problem;
  double kappa;
};

std::vector<RelaxCase> RelaxCases() {
  std::vector<RelaxCase> cases = {
      {{"weighted", 41, 30, 6, 60, 1, 1e-9}, 1e-2}, {{"weighted", 41, 30, 6, 60, 1, 1e-9}, 1e-3},
      {{"weighted", 41, 30, 6, 60, 1, 1e-9}, 1e-4}, {{"elastic", 42, 40, 8, 90, 1, 1e-9}, 1e-2},
      {{"elastic", 42, 40, 8, 90, 1, 1e-9}, 1e-3},  {{"elastic", 42, 40, 8, 90, 1, 1e-9}, 1e-4},
      {{"unit", 43, 60, 0, 120, 1, 1e-9}, 1e-3},    {{"stiff", 46, 10, 2, 20, 1, 1e-9}, 1e-2},
      {{"stiff", 46, 10, 2, 20, 1, 1e-9}, 1e-4},    {{"elastic", 42, 40, 8, 90, 1, 1e-3}, 1e-3},
  };
  const Problem problems[] = {
      {"weighted", 1, 8, 2, 16, 1, 1e-9},      {"weighted", 2, 40, 10, 80, 1, 1e-9},
      {"weighted", 3, 20, 0, 40, 0, 1e-9},     {"elastic", 4, 12, 3, 24, 1, 1e-9},
      {"elastic", 5, 60, 15, 120, 1, 1e-9},    {"costly", 6, 15, 3, 30, 1, 1e-7},
      {"lp", 7, 10, 2, 25, 1, 1e-9},           {"elastic", 8, 20, 5, 40, 1, 1e-3},
      {"weighted", 13, 200, 50, 400, 1, 1e-9}, {"lp", 14, 100, 25, 200, 1, 1e-9},
  };
  for (const Problem& c : problems)
    for (double kappa : {1e-2, 1e-3, 1e-4}) cases.push_back({c, kappa});
  return cases;
}

std::string CaseName(const RelaxCase& r) {
  const Problem& c = r.problem;
  return std::string(c.family) + "_s" + std::to_string(c.seed) + "_n" + std::to_string(c.n) + "_m" +
         std::to_string(c.m) + (c.ruiz ? "" : "_unscaled") + (c.eps_abs > 1e-6 ? "_loose" : "") +
         "_kappa1em" + std::to_string(static_cast<int>(std::lround(-std::log10(r.kappa))));
}

// The costly rows are there for the cost scale they leave the interior-point
// solver: make sure they still do.
TEST(RelaxationCases, CostlyLeavesASmallIpmCostScale) {
  ipm::Solver probe;
  testing::SetUp(probe, Build({"costly", 6, 15, 3, 30, 1, 1e-7}));
  EXPECT_LT(probe.scaled_problem().c(), 1e-2);
}

class Relaxation : public ::testing::TestWithParam<std::tuple<Method, RelaxCase>> {};

// At the relaxed point, with t = violation and s = violation - (G x - h) in
// caller units, w t = kappa and z s = kappa on every row, to the relaxation's
// tolerance min(1e-6, eps_abs) plus what its residuals (below that tolerance)
// can move the products; the residuals of A x = b, of stationarity and of
// w + z = rho are below a small multiple of it too. The allowances are the
// ones each method has been held to.
TEST_P(Relaxation, PairsEqualKappaInCallerUnits) {
  const Method method = std::get<0>(GetParam());
  const Problem c = std::get<1>(GetParam()).problem;
  const double kappa = std::get<1>(GetParam()).kappa;
  const QP qp = Build(c);
  const Result r = Solve(method, qp, kappa, c.eps_abs, c.ruiz);
  ASSERT_EQ(r.nominal.status, Status::Solved);
  const Solution& s = r.relaxed;
  ASSERT_EQ(s.status, Status::Solved) << "iterations " << s.iterations;
  EXPECT_EQ(s.solved(), 1);
  EXPECT_EQ(s.outer_iterations, 0);
  EXPECT_GT(s.iterations, 0);
  EXPECT_LE(s.iterations, 50);
  // The relaxation runs to eps_abs, but never looser than 1e-6.
  const double tol = std::min(1e-6, c.eps_abs);
  EXPECT_LT(s.primal_residual, tol);
  EXPECT_LT(s.dual_residual, tol);

  // Recomputing Q x + q + A'y + G'z rounds at the size of its terms: ipm is
  // allowed that rounding everywhere, pdal (held to twice the tolerance) only
  // on "costly", whose terms are a million times larger.
  const testing::KktReport kkt = testing::CheckKkt(qp, s);
  Vector terms = (qp.Q.cwiseAbs() * s.x.cwiseAbs()).cwiseMax(qp.q.cwiseAbs());
  terms = terms.cwiseMax(qp.G.transpose().cwiseAbs() * s.z.cwiseAbs());
  if (qp.m() > 0) terms = terms.cwiseMax(qp.A.transpose().cwiseAbs() * s.y.cwiseAbs());
  const bool pdal = method == Method::Pdal;
  const double rounding =
      !pdal || std::string(c.family) == "costly" ? 1e-14 * inf_norm(terms) : 0.0;
  EXPECT_LT(kkt.stationarity, (pdal ? 2.0 * tol : tol) + rounding);
  EXPECT_LT(kkt.equality, pdal ? 2.0 * tol : tol);
  EXPECT_LT(inf_norm(s.violation_dual + s.z - qp.rho), pdal ? 2.0 * tol : tol);

  // Each product is kappa up to what the residuals allow: t and s are known
  // only through equations met to the primal residual, so a product can be
  // off by its multiplier times that.
  const Vector slack = s.violation - (qp.G * s.x - qp.h);
  for (int i = 0; i < qp.p(); ++i) {
    const double w = s.violation_dual[i], t = s.violation[i], z = s.z[i];
    ASSERT_GT(t, 0.0) << "row " << i;
    ASSERT_GT(slack[i], 0.0) << "row " << i;
    ASSERT_GT(w, 0.0) << "row " << i;
    ASSERT_GT(z, 0.0) << "row " << i;
    const double allowance =
        pdal ? 1e-6 * kappa + 2.0 * tol * std::max(w, z) : tol * (2.0 + std::abs(w) + std::abs(z));
    EXPECT_NEAR(w * t, kappa, allowance) << "row " << i;
    EXPECT_NEAR(z * slack[i], kappa, allowance) << "row " << i;
  }
  // The objective is that of the relaxed x and t.
  const double objective = 0.5 * s.x.dot(qp.Q * s.x) + qp.q.dot(s.x) + qp.rho.dot(s.violation);
  EXPECT_NEAR(s.objective, objective, 1e-10 * (1.0 + std::abs(objective)));
}

INSTANTIATE_TEST_SUITE_P(Cases, Relaxation,
                         ::testing::Combine(::testing::Values(Method::Pdal, Method::Ipm),
                                            ::testing::ValuesIn(RelaxCases())),
                         [](const auto& info) {
                           return std::string(Name(std::get<0>(info.param))) + "_" +
                                  CaseName(std::get<1>(info.param));
                         });

class RelaxationAgreement : public ::testing::TestWithParam<RelaxCase> {};

// Both solvers smooth the same conditions, so their relaxed points agree: to
// 1e-6 when eps_abs = 1e-9; with a loose eps_abs both stop at residuals of
// 1e-6, which the smoothed system's conditioning may enlarge a few times.
TEST_P(RelaxationAgreement, PdalAndIpmReachTheSamePoint) {
  const Problem c = GetParam().problem;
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

INSTANTIATE_TEST_SUITE_P(Cases, RelaxationAgreement, ::testing::ValuesIn(RelaxCases()),
                         [](const auto& info) { return CaseName(info.param); });

class RelaxationLimit : public ::testing::TestWithParam<std::tuple<Method, const char*>> {};

// As kappa shrinks the relaxed point approaches the nominal solution.
TEST_P(RelaxationLimit, TendsToTheNominalSolution) {
  const Method method = std::get<0>(GetParam());
  const std::string family = std::get<1>(GetParam());
  const QP qp = family == "weighted" ? Build({"weighted", 41, 30, 6, 60, 1, 1e-9})
                                     : Build({"elastic", 42, 40, 8, 90, 1, 1e-9});
  double previous = INFINITY;
  for (double kappa : {1e-2, 1e-3, 1e-4, 1e-6}) {
    const Result r = Solve(method, qp, kappa);
    ASSERT_EQ(r.relaxed.status, Status::Solved) << "kappa " << kappa;
    const double distance =
        inf_norm(r.relaxed.x - r.nominal.x) + inf_norm(r.relaxed.z - r.nominal.z);
    EXPECT_LT(distance, previous) << "kappa " << kappa;
    previous = distance;
  }
  EXPECT_LT(previous, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Families, RelaxationLimit,
                         ::testing::Combine(::testing::Values(Method::Pdal, Method::Ipm),
                                            ::testing::Values("weighted", "elastic")),
                         [](const auto& info) {
                           return std::string(Name(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param);
                         });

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

std::vector<NoRelaxCase> NoRelaxCases() {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const QP weighted = Build({"weighted", 41, 30, 6, 60, 1, 1e-9});
  const QP elastic = testing::RandomElastic(11, 10, 2, 20);
  return {
      {"weighted_kappa_zero", weighted, 0.0, Status::Solved},
      {"weighted_kappa_negative", weighted, -1e-3, Status::Solved},
      {"weighted_kappa_nan", weighted, kNaN, Status::Solved},
      {"elastic_kappa_zero", elastic, 0.0, Status::Solved},
      {"elastic_kappa_negative", elastic, -1e-3, Status::Solved},
      {"elastic_kappa_nan", elastic, kNaN, Status::Solved},
      {"no_rows", testing::RandomFeasible(12, 10, 3, 0), 1e-3, Status::Solved},
      {"primal_infeasible", InconsistentEqualities(), 1e-3, Status::PrimalInfeasible},
      {"numerical_error", NanData(), 1e-3, Status::NumericalError},
  };
}

class NoRelaxation : public ::testing::TestWithParam<std::tuple<Method, NoRelaxCase>> {};

// No relaxation without a positive target, without rows, or without a usable
// point: the second record is the first.
TEST_P(NoRelaxation, SecondRecordEqualsTheFirst) {
  const Method method = std::get<0>(GetParam());
  const NoRelaxCase& c = std::get<1>(GetParam());
  const Result r = Solve(method, c.qp, c.kappa);
  EXPECT_EQ(r.nominal.status, c.status);
  EXPECT_EQ(r.relaxed.status, r.nominal.status);
  EXPECT_EQ(r.relaxed.solved(), r.nominal.solved());
  EXPECT_EQ(r.relaxed.iterations, r.nominal.iterations);
  EXPECT_EQ(r.relaxed.outer_iterations, r.nominal.outer_iterations);
  EXPECT_TRUE(r.relaxed.x.cwiseEqual(r.nominal.x).all() || r.nominal.x.hasNaN());
  EXPECT_TRUE(r.relaxed.z.cwiseEqual(r.nominal.z).all() || r.nominal.z.hasNaN());
  EXPECT_TRUE(r.relaxed.y.cwiseEqual(r.nominal.y).all() || r.nominal.y.hasNaN());
}

INSTANTIATE_TEST_SUITE_P(Cases, NoRelaxation,
                         ::testing::Combine(::testing::Values(Method::Pdal, Method::Ipm),
                                            ::testing::ValuesIn(NoRelaxCases())),
                         [](const auto& info) {
                           return std::string(Name(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace cordavex
