// Interior-point solves with hard rows (rho_i = +inf), which the solver keeps
// as plain inequalities G_i x <= h_i: cold, warm-started from the solution and
// relaxed, through the dispatcher, checked by the independent KKT test and
// against the active-set solver's answer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/norms.h"
#include "kkt_check.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::CheckKkt;
using testing::QP;
using testing::operator<<;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct HardCase {
  const char* name;
  const char* family;  // "hard": every row hard, "mixed": every other row
                       // weighted 0.2 (low enough that some of them are
                       // violated at the optimum), "lp": a linear program
                       // with hard rows
  uint32_t seed;
  int n, m, p;
  int64_t ruiz;
};

QP Build(const HardCase& c) {
  const std::string family = c.family;
  if (family == "lp") return testing::RandomLP(c.seed, c.n, c.m, c.p);
  QP qp = testing::RandomFeasible(c.seed, c.n, c.m, c.p);
  if (family == "mixed")
    for (int i = 0; i < qp.p(); i += 2) qp.rho[i] = 0.2;
  return qp;
}

Result SolveIpm(const QP& qp, double target_kappa = 0.0, const Solution* start = nullptr) {
  testing::CallOptions options;
  options.max_iter = 200;
  options.target_kappa = target_kappa;
  if (start != nullptr) {
    options.x0 = &start->x;
    options.y0 = &start->y;
    options.z0 = &start->z;
  }
  return testing::CallSolve(Method::Ipm, qp, options);
}

// What every solved record with hard rows shows: the KKT conditions to the
// tolerance of the finite cases, residuals and gap below eps_abs, a finite
// objective, and on a hard row no violation and an infinite violation price.
void ExpectSolved(const QP& qp, const Solution& s) {
  ASSERT_EQ(s.status, Status::Solved)
      << "primal " << s.primal_residual << " dual " << s.dual_residual << " gap " << s.gap;
  const testing::KktReport kkt = CheckKkt(qp, s);
  EXPECT_LT(kkt.max(), 1e-7) << kkt.describe();
  EXPECT_LT(s.primal_residual, 1e-9);
  EXPECT_LT(s.dual_residual, 1e-9);
  EXPECT_LT(s.gap, 1e-9);
  EXPECT_TRUE(std::isfinite(s.objective));
  for (int i = 0; i < qp.p(); ++i) {
    if (!std::isinf(qp.rho[i])) continue;
    EXPECT_EQ(s.violation[i], 0.0) << "row " << i;
    EXPECT_EQ(s.violation_dual[i], kInf) << "row " << i;
  }
}

class IpmHardRows : public ::testing::TestWithParam<HardCase> {};

// The same point as das, x to 1e-6 (these linear programs have a unique
// solution), and on the mixed problems some weighted rows violated.
TEST_P(IpmHardRows, ColdSolveMeetsKktAndAgreesWithDas) {
  const QP qp = Build(GetParam());
  const Solution s = SolveIpm(qp).nominal;
  ExpectSolved(qp, s);
  EXPECT_GT(s.iterations, 0);
  if (std::string(GetParam().family) == "mixed") {
    EXPECT_GT(s.violated_count, 0);
  }
  const Solution das = testing::CallSolve(Method::Das, qp).nominal;
  ASSERT_EQ(das.status, Status::Solved);
  EXPECT_LT(inf_norm(s.x - das.x), 1e-6);
}

TEST_P(IpmHardRows, WarmSolveFromTheSolutionReachesIt) {
  const QP qp = Build(GetParam());
  const Solution cold = SolveIpm(qp).nominal;
  ASSERT_EQ(cold.status, Status::Solved);
  const Solution warm = SolveIpm(qp, 0.0, &cold).nominal;
  ExpectSolved(qp, warm);
  if (std::string(GetParam().family) == "lp")
    EXPECT_NEAR(warm.objective, cold.objective, 1e-7 * (1.0 + std::abs(cold.objective)));
  else
    EXPECT_LT(inf_norm(warm.x - cold.x), 1e-7 * (1.0 + inf_norm(cold.x)));
}

// At the relaxed point a hard row keeps violation 0 and only its z s reaches
// kappa; a weighted row has both w t and z s at kappa, with s = t - (G x - h).
// The allowance is the one the finite relaxations are held to.
TEST_P(IpmHardRows, RelaxationDrivesTheHardRowsPairToKappa) {
  const QP qp = Build(GetParam());
  for (const double kappa : {1e-2, 1e-4}) {
    const Result r = SolveIpm(qp, kappa);
    ASSERT_EQ(r.nominal.status, Status::Solved);
    const Solution& s = r.relaxed;
    ASSERT_EQ(s.status, Status::Solved) << "kappa " << kappa << " iterations " << s.iterations;
    EXPECT_GT(s.iterations, 0);
    const double tol = 1e-9;
    EXPECT_LT(s.primal_residual, tol);
    EXPECT_LT(s.dual_residual, tol);
    const Vector slack = s.violation - (qp.G * s.x - qp.h);
    for (int i = 0; i < qp.p(); ++i) {
      const double z = s.z[i];
      ASSERT_GT(slack[i], 0.0) << "row " << i;
      ASSERT_GT(z, 0.0) << "row " << i;
      if (std::isinf(qp.rho[i])) {
        EXPECT_EQ(s.violation[i], 0.0) << "row " << i;
        EXPECT_EQ(s.violation_dual[i], kInf) << "row " << i;
        EXPECT_NEAR(z * slack[i], kappa, tol * (2.0 + z)) << "row " << i;
      } else {
        const double w = s.violation_dual[i], t = s.violation[i];
        const double allowance = tol * (2.0 + std::abs(w) + std::abs(z));
        EXPECT_NEAR(w + z, qp.rho[i], tol) << "row " << i;
        EXPECT_NEAR(w * t, kappa, allowance) << "row " << i;
        EXPECT_NEAR(z * slack[i], kappa, allowance) << "row " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IpmHardRows,
                         ::testing::Values(HardCase{"hard_small", "hard", 51, 5, 1, 10, 1},
                                           HardCase{"hard", "hard", 52, 40, 10, 80, 1},
                                           HardCase{"hard_no_eq", "hard", 53, 30, 0, 60, 1},
                                           HardCase{"hard_unscaled", "hard", 54, 25, 6, 50, 0},
                                           HardCase{"mixed", "mixed", 55, 40, 10, 80, 1},
                                           HardCase{"mixed_large", "mixed", 56, 120, 30, 240, 1},
                                           HardCase{"lp", "lp", 57, 10, 2, 25, 1},
                                           HardCase{"lp_large", "lp", 58, 40, 10, 80, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordavex
