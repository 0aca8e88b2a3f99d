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

struct DasRun {
  Solution first, second;
};

// Solves through RunDas with row-major buffers, exactly as the FFI handler does.
DasRun SolveDas(const QP& qp, double eps_abs = 1e-9, int64_t max_iter = 1000, int64_t ruiz = 1,
             const Vector* x0 = nullptr, const Vector* y0 = nullptr, const Vector* z0 = nullptr) {
  const auto Q = testing::RowMajor(qp.Q), A = testing::RowMajor(qp.A), G = testing::RowMajor(qp.G);
  DasRun r;
  RunDas(max_iter, ruiz, qp.n(), qp.m(), qp.p(), Q.data(), eps_abs, 0.0, qp.q.data(), A.data(),
         qp.b.data(), G.data(), qp.h.data(), qp.rho.data(), x0 ? x0->data() : nullptr,
         y0 ? y0->data() : nullptr, z0 ? z0->data() : nullptr, r.first, r.second);
  return r;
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
  const QP qp = family == "feasible" ? testing::RandomFeasible(c.seed, c.n, c.m, c.p)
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
