// The inner loop of pdal: semismooth Newton steps on the subproblem of one
// outer iteration, driven directly from a state set by the test.
#include <gtest/gtest.h>

#include <limits>

#include "common/norms.h"
#include "pdal/solver.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using pdal::RowState;

// A solver set up on qp with equilibration off (so its data are qp's), at
// x = 0, y = 0, z = 0 and the parameters a solve starts from.
void Start(pdal::Solver& s, const testing::QP& qp) {
  s.settings.ruiz = false;
  testing::SetUp(s, qp);
  s.sigma = pdal::kSigmaInit;
  s.mu_eq = pdal::kMuEqInit;
  s.mu_in = pdal::kMuInInit;
}

// One inner-loop step: rows are classified from z_est with ties going to the
// higher state (z_est = rho is AtUpper, z_est = 0 Active, NaN Inactive), a
// step is taken even when the measure already meets eta, and the multipliers
// stay in [0, rho].
TEST(PdalInnerLoop, ClassifiesRowsAndAlwaysStepsOnce) {
  const testing::QP qp = testing::RandomFeasible(12, 4, 1, 5, 2.0);
  pdal::Solver s;
  Start(s, qp);
  s.x << 1.0, -0.5, 0.25, 2.0;
  s.x_prev = s.x;
  s.z << 1.0, 0.5, 0.0, 1.5, 2.0;
  s.z_prev = s.z;
  s.z_est << qp.rho[0], 0.0, -1e-300, std::numeric_limits<double>::quiet_NaN(), 1.0;
  ASSERT_TRUE(s.inner_loop(1e300, pdal::kMaxInnerIter));
  EXPECT_EQ(s.inner_total, 1);
  const RowState expected[] = {RowState::AtUpper, RowState::Active, RowState::Inactive,
                               RowState::Inactive, RowState::Active};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(s.row_state[k], expected[k]) << "row " << k;
  for (int k = 0; k < 5; ++k) {
    EXPECT_GE(s.z[k], 0.0) << "row " << k;
    EXPECT_LE(s.z[k], qp.rho[k]) << "row " << k;
  }
}

// With eta = 0 the loop runs until its step limit and still reports success.
TEST(PdalInnerLoop, StopsAfterMaxSteps) {
  const testing::QP qp = testing::RandomElastic(13, 6, 2, 12);
  pdal::Solver s;
  Start(s, qp);
  s.z_est = (qp.G * s.x - qp.h) / s.mu_in + s.z_prev;
  ASSERT_TRUE(s.inner_loop(0.0, 3));
  EXPECT_EQ(s.inner_total, 3);
  EXPECT_TRUE(s.x.allFinite());
  EXPECT_TRUE((s.z.array() >= 0.0).all() && (s.z.array() <= qp.rho.array()).all());
}

// Without inequality rows the subproblem is the quadratic
//   min 1/2 x'Qx + q'x + sigma/2 |x - x_prev|^2 + 1/(2 mu_eq) |A x - b + mu_eq y_prev|^2,
// one Newton step reaches its minimiser, and the exact line search along that
// step must return 1: a wrong coefficient of the merit's smooth part would stop
// it short or carry it past. The step lands on x* with y* = y_prev + (A x* - b)/mu_eq.
TEST(PdalInnerLoop, OneStepWithoutRowsSolvesTheSubproblem) {
  for (int m : {2, 0}) {
    const testing::QP qp = testing::RandomFeasible(11, 5, m, 0);
    pdal::Solver s;
    Start(s, qp);
    s.x_prev.setLinSpaced(-1.0, 1.0);
    s.x = s.x_prev;
    if (m > 0) s.y_prev << 0.5, -0.25;
    s.y = s.y_prev;
    ASSERT_TRUE(s.inner_loop(1e300, pdal::kMaxInnerIter));
    ASSERT_EQ(s.inner_total, 1);

    const Matrix K = qp.Q + s.sigma * Matrix::Identity(5, 5) + qp.A.transpose() * qp.A / s.mu_eq;
    const Vector rhs = -qp.q + s.sigma * s.x_prev + qp.A.transpose() * (qp.b / s.mu_eq - s.y_prev);
    const Vector x = K.llt().solve(rhs);
    EXPECT_LT(inf_norm(s.x - x), 1e-9 * (1.0 + inf_norm(x))) << "m = " << m;
    if (m > 0) {
      const Vector y = s.y_prev + (qp.A * x - qp.b) / s.mu_eq;
      EXPECT_LT(inf_norm(s.y - y), 1e-7 * (1.0 + inf_norm(y))) << "m = " << m;
    }
  }
}

}  // namespace
}  // namespace cordavex
