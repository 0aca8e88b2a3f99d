// End-to-end solves through the dispatcher, one table for every method: random
// problems solved to KKT tolerance (each solved record checked by the
// independent KKT test), warm starts from the solution, and a non-symmetric Q.
// What each method's record promises beyond that is checked by its own column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/norms.h"
#include "kkt_check.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::CheckKkt;
using testing::QP;

constexpr double kInf = std::numeric_limits<double>::infinity();

const char* Name(Method method) {
  return method == Method::Das ? "das" : method == Method::Pdal ? "pdal" : "ipm";
}

// The iteration limit each method's solve tests have always run with.
int64_t MaxIter(Method method) { return method == Method::Ipm ? 200 : 1000; }

Result SolveWith(Method method, const QP& qp, int64_t ruiz = 1, const Vector* x0 = nullptr,
                 const Vector* y0 = nullptr, const Vector* z0 = nullptr) {
  return testing::CallSolve(method, qp, {1e-9, MaxIter(method), ruiz, 0.0, x0, y0, z0});
}

// 1/2 x'Qx + q'x + sum of rho_i max(0, G_i x - h_i) over the rows with finite weight.
double ElasticObjective(const QP& qp, const Vector& x) {
  double f = 0.5 * x.dot(qp.Q * x) + qp.q.dot(x);
  const Vector gx = qp.G * x - qp.h;
  for (int i = 0; i < qp.p(); ++i)
    if (std::isfinite(qp.rho[i])) f += qp.rho[i] * std::max(gx[i], 0.0);
  return f;
}

struct Case {
  Method method;
  const char* family;
  uint32_t seed;
  int n, m, p;
  int64_t ruiz;
};

// "feasible" and "lp" have hard rows (rho = +inf); ipm's rows here are
// "weighted1e3" and "lp1e3", weights large enough that no row is violated at
// the optimum (its hard rows have their own table in ipm_hard_rows_test.cc).
// "weighted" has weight 5, "elastic" weights in [1, 2] with rows that cannot
// all hold, "stiff" one huge diagonal entry of Q, with which the
// equilibration also scales the cost (by about 0.1).
QP Build(const Case& c) {
  const std::string family = c.family;
  if (family == "feasible") return testing::RandomFeasible(c.seed, c.n, c.m, c.p);
  if (family == "weighted") return testing::RandomFeasible(c.seed, c.n, c.m, c.p, 5.0);
  if (family == "weighted1e3") return testing::RandomFeasible(c.seed, c.n, c.m, c.p, 1e3);
  if (family == "elastic") return testing::RandomElastic(c.seed, c.n, c.m, c.p);
  if (family == "stiff") {
    QP qp = testing::RandomFeasible(c.seed, c.n, c.m, c.p, 5.0);
    qp.Q(0, 0) += 1e6;
    return qp;
  }
  QP qp = testing::RandomLP(c.seed, c.n, c.m, c.p);
  if (family == "lp1e3") qp.rho.setConstant(1e3);
  return qp;
}

std::string CaseName(const Case& c) {
  return std::string(Name(c.method)) + "_" + c.family + "_n" + std::to_string(c.n) + "_m" +
         std::to_string(c.m) + "_p" + std::to_string(c.p) + (c.ruiz ? "" : "_unscaled");
}

const Case kRandomCases[] = {
    {Method::Das, "feasible", 1, 5, 1, 10, 1},
    {Method::Das, "feasible", 2, 20, 5, 40, 1},
    {Method::Das, "feasible", 3, 50, 12, 100, 1},
    {Method::Das, "feasible", 4, 100, 25, 200, 1},
    {Method::Das, "feasible", 5, 200, 50, 400, 1},
    {Method::Das, "feasible", 6, 30, 0, 60, 1},
    {Method::Das, "feasible", 7, 30, 7, 0, 1},
    {Method::Das, "weighted", 8, 40, 10, 80, 1},
    {Method::Das, "elastic", 9, 10, 2, 20, 1},
    {Method::Das, "elastic", 10, 60, 15, 120, 1},
    {Method::Das, "elastic", 11, 150, 30, 300, 1},
    {Method::Das, "lp", 12, 10, 2, 25, 1},
    {Method::Das, "lp", 13, 30, 5, 70, 1},
    {Method::Pdal, "feasible", 1, 5, 1, 10, 1},
    {Method::Pdal, "feasible", 2, 20, 5, 40, 1},
    {Method::Pdal, "feasible", 3, 60, 15, 120, 1},
    {Method::Pdal, "feasible", 4, 200, 50, 400, 1},
    {Method::Pdal, "feasible", 5, 30, 0, 60, 1},
    {Method::Pdal, "feasible", 6, 25, 6, 50, 0},
    {Method::Pdal, "weighted", 7, 40, 10, 80, 1},
    {Method::Pdal, "weighted", 8, 120, 30, 240, 1},
    {Method::Pdal, "elastic", 9, 10, 2, 20, 1},
    {Method::Pdal, "elastic", 10, 60, 15, 120, 1},
    {Method::Pdal, "elastic", 11, 150, 30, 300, 1},
    {Method::Pdal, "elastic", 12, 30, 0, 60, 0},
    {Method::Pdal, "lp", 13, 10, 2, 25, 1},
    {Method::Pdal, "lp", 14, 30, 5, 70, 1},
    {Method::Pdal, "stiff", 15, 10, 2, 20, 1},
    {Method::Pdal, "stiff", 16, 40, 10, 80, 1},
    {Method::Ipm, "weighted", 1, 5, 1, 10, 1},
    {Method::Ipm, "weighted", 2, 20, 5, 40, 1},
    {Method::Ipm, "weighted", 3, 60, 15, 120, 1},
    {Method::Ipm, "weighted", 4, 200, 50, 400, 1},
    {Method::Ipm, "weighted", 5, 30, 0, 60, 1},
    {Method::Ipm, "weighted", 6, 25, 6, 50, 0},
    {Method::Ipm, "weighted1e3", 7, 40, 10, 80, 1},
    {Method::Ipm, "weighted1e3", 8, 120, 30, 240, 1},
    {Method::Ipm, "elastic", 9, 10, 2, 20, 1},
    {Method::Ipm, "elastic", 10, 60, 15, 120, 1},
    {Method::Ipm, "elastic", 11, 200, 50, 400, 1},
    {Method::Ipm, "elastic", 12, 30, 0, 60, 0},
    {Method::Ipm, "lp1e3", 13, 10, 2, 25, 1},
    {Method::Ipm, "lp1e3", 14, 40, 10, 80, 1},
    {Method::Ipm, "lp1e3", 15, 100, 25, 200, 1},
};

// das: the record's residuals are the recomputed ones, the gap is relative,
// and a violated row sits at its weight with a zero bound multiplier.
void ExpectDasRecord(const QP& qp, const Solution& s, const testing::KktReport& kkt) {
  EXPECT_NEAR(s.dual_residual, kkt.stationarity, 1e-12 * (1 + kkt.stationarity));
  EXPECT_NEAR(s.primal_residual, kkt.equality, 1e-12 * (1 + kkt.equality));
  EXPECT_LT(s.gap, 1e-6 * (1 + std::abs(s.objective)));
  for (int i = 0; i < qp.p(); ++i) {
    if (s.violation[i] > 1e-6) {
      EXPECT_EQ(s.z[i], qp.rho[i]) << "row " << i;
      EXPECT_EQ(s.violation_dual[i], 0.0) << "row " << i;
    }
  }
}

// pdal: residuals and gap below eps_abs, the objective of the returned x, hard
// rows with an infinite violation multiplier, and at least one outer iteration.
void ExpectPdalRecord(const QP& qp, const Solution& s, const testing::KktReport& kkt) {
  EXPECT_LT(s.primal_residual, 1e-9);
  EXPECT_LT(s.dual_residual, 1e-9);
  EXPECT_NEAR(s.dual_residual, kkt.stationarity, 1e-12);
  EXPECT_GE(s.primal_residual, kkt.equality - 1e-12);
  EXPECT_LT(s.gap, 1e-9);
  EXPECT_NEAR(s.objective, ElasticObjective(qp, s.x), 1e-8 * (1.0 + std::abs(s.objective)));
  for (int i = 0; i < qp.p(); ++i) {
    if (std::isinf(qp.rho[i])) {
      EXPECT_EQ(s.violation_dual[i], kInf) << "row " << i;
    }
  }
  EXPECT_GT(s.outer_iterations, 0);
  EXPECT_GE(s.iterations, s.outer_iterations);
}

// ipm: residuals and gap below eps_abs in caller units (the dual one including
// the elastic row w + z - rho), the objective of the returned x, rows counted
// against eps_abs, and no violated row where the weights are large.
void ExpectIpmRecord(const QP& qp, const std::string& family, const Solution& s,
                     const testing::KktReport& kkt) {
  EXPECT_GT(s.iterations, 0);
  EXPECT_EQ(s.outer_iterations, 0);
  EXPECT_LT(s.primal_residual, 1e-9);
  EXPECT_LT(s.dual_residual, 1e-9);
  EXPECT_LT(s.gap, 1e-9);
  EXPECT_NEAR(s.dual_residual,
              std::max(kkt.stationarity, inf_norm(s.violation_dual + s.z - qp.rho)), 1e-11);
  EXPECT_NEAR(s.objective, ElasticObjective(qp, s.x), 1e-7 * (1.0 + std::abs(s.objective)));
  int violated = 0, active = 0;
  for (int i = 0; i < qp.p(); ++i) {
    if (s.violation[i] > 1e-9) {
      ++violated;
    } else if (s.z[i] > 1e-9) {
      ++active;
    }
  }
  EXPECT_EQ(s.violated_count, violated);
  EXPECT_EQ(s.active_count, active);
  if (family == "weighted1e3" || family == "lp1e3") {
    EXPECT_LT(inf_norm(s.violation), 1e-8);
    EXPECT_LT(inf_norm((qp.G * s.x - qp.h).cwiseMax(0.0)), 1e-8);
  }
}

class SolveRandom : public ::testing::TestWithParam<Case> {};

TEST_P(SolveRandom, SolvesToKktTolerance) {
  const Case c = GetParam();
  const std::string family = c.family;
  const QP qp = Build(c);
  const Result r = SolveWith(c.method, qp, c.ruiz);
  const Solution& s = r.nominal;
  ASSERT_EQ(s.status, Status::Solved)
      << "primal " << s.primal_residual << " dual " << s.dual_residual << " gap " << s.gap
      << " iterations " << s.iterations;
  EXPECT_EQ(s.solved(), 1);
  const testing::KktReport kkt = CheckKkt(qp, s);
  // das stops a linear program on its proximal tolerance.
  const double tol = c.method == Method::Das && family == "lp" ? 1e-6 : 1e-7;
  EXPECT_LT(kkt.max(), tol) << kkt.describe();
  // Hard rows contribute nothing to the objective and keep the gap finite.
  ASSERT_TRUE(std::isfinite(s.objective));
  ASSERT_TRUE(std::isfinite(s.gap));
  if (family == "elastic") {
    EXPECT_GT(s.violated_count, 0);
  }
  // Without a relaxation request the second record is the first.
  EXPECT_EQ(r.relaxed.x, s.x);
  EXPECT_EQ(r.relaxed.status, s.status);
  EXPECT_EQ(r.relaxed.iterations, s.iterations);
  switch (c.method) {
    case Method::Das:
      ExpectDasRecord(qp, s, kkt);
      break;
    case Method::Pdal:
      ExpectPdalRecord(qp, s, kkt);
      break;
    case Method::Ipm:
      ExpectIpmRecord(qp, family, s, kkt);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SolveRandom, ::testing::ValuesIn(kRandomCases),
                         [](const auto& info) { return CaseName(info.param); });

// Restarted from its own solution (multipliers passed through the same scaling
// as the solver's own), each method reaches the same solution: das in fewer
// passes, pdal without a Newton step, ipm to the same point (an LP's solution
// may not be unique: there it compares the objective).
class SolveWarm : public ::testing::TestWithParam<Case> {};

TEST_P(SolveWarm, FromTheSolutionReachesTheSameSolution) {
  const Case c = GetParam();
  const QP qp = Build(c);
  const Solution cold = SolveWith(c.method, qp, c.ruiz).nominal;
  ASSERT_EQ(cold.status, Status::Solved);
  const Solution warm = SolveWith(c.method, qp, c.ruiz, &cold.x, &cold.y, &cold.z).nominal;
  ASSERT_EQ(warm.status, Status::Solved)
      << "primal " << warm.primal_residual << " dual " << warm.dual_residual << " gap " << warm.gap;
  EXPECT_LT(CheckKkt(qp, warm).max(), 1e-7) << CheckKkt(qp, warm).describe();
  switch (c.method) {
    case Method::Das:
      EXPECT_LT(warm.iterations, cold.iterations);
      EXPECT_LT(inf_norm(warm.x - cold.x), 1e-8);
      break;
    case Method::Pdal:
      EXPECT_LT(warm.iterations, cold.iterations);
      EXPECT_EQ(warm.iterations, 0);
      EXPECT_LT(inf_norm(warm.x - cold.x), 1e-8 * (1.0 + inf_norm(cold.x)));
      break;
    case Method::Ipm:
      if (std::string(c.family) == "lp1e3") {
        EXPECT_NEAR(warm.objective, cold.objective, 1e-7 * (1.0 + std::abs(cold.objective)));
      } else {
        EXPECT_LT(inf_norm(warm.x - cold.x), 1e-7 * (1.0 + inf_norm(cold.x)));
      }
      break;
  }
}

std::vector<Case> WarmCases() {
  std::vector<Case> cases = {{Method::Das, "feasible", 26, 30, 6, 60, 1},
                             {Method::Das, "elastic", 27, 30, 6, 60, 1}};
  for (const Case& c : kRandomCases)
    if (c.method != Method::Das) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, SolveWarm, ::testing::ValuesIn(WarmCases()),
                         [](const auto& info) { return CaseName(info.param); });

struct SkewCase {
  Case problem;
  bool random_skew;  // else 0.75 above the diagonal and -0.75 below
  double tol;        // on |x - x_sym|
  bool relative;     // tol relative to 1 + |x_sym|
};

class SolveNonSymmetric : public ::testing::TestWithParam<SkewCase> {};

// A non-symmetric Q is the same problem as its symmetric part.
TEST_P(SolveNonSymmetric, QActsThroughItsSymmetricPart) {
  const SkewCase c = GetParam();
  QP qp = Build(c.problem);
  const int n = qp.n();
  const Solution sym = SolveWith(c.problem.method, qp).nominal;
  Matrix skew = Matrix::Zero(n, n);
  if (c.random_skew) {
    skew = Matrix::Random(n, n);
    skew = skew - skew.transpose().eval();
  } else {
    skew.triangularView<Eigen::StrictlyUpper>().setConstant(0.75);
    skew = skew - skew.transpose().eval();
  }
  qp.Q += skew;
  const Solution nonsym = SolveWith(c.problem.method, qp).nominal;
  ASSERT_EQ(nonsym.status, Status::Solved);
  EXPECT_LT(inf_norm(nonsym.x - sym.x), c.tol * (c.relative ? 1.0 + inf_norm(sym.x) : 1.0));
  EXPECT_LT(CheckKkt(qp, nonsym).max(), 1e-7);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SolveNonSymmetric,
    ::testing::Values(SkewCase{{Method::Das, "feasible", 22, 10, 2, 15, 1}, true, 1e-10, false},
                      SkewCase{{Method::Pdal, "feasible", 22, 10, 2, 15, 1}, true, 1e-10, false},
                      SkewCase{{Method::Pdal, "weighted", 16, 12, 3, 20, 1}, false, 1e-10, true},
                      SkewCase{{Method::Ipm, "weighted", 16, 12, 3, 20, 1}, false, 1e-12, true}),
    [](const auto& info) { return CaseName(info.param.problem); });

}  // namespace
}  // namespace cordavex
