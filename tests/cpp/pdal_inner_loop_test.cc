// The inner loop of pdal: semismooth Newton steps on the subproblem of one
// outer iteration, run alone from a state set by the test.
#include <gtest/gtest.h>

#include <limits>

#include "common/norms.h"
#include "pdal/solver.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using pdal::RowState;
using pdal::SubproblemState;

// A solver set up on qp with equilibration off (so its data are qp's), and
// its subproblem at x = 0, y = 0, z = 0, centred there, with the parameters
// a solve starts from and no step taken.
SubproblemState& Start(pdal::Solver& s, const testing::QP& qp) {
  Options options;
  options.ruiz = false;
  testing::SetUp(s, qp, options);
  const Eigen::Index n = qp.Q.rows(), m = qp.A.rows(), p = qp.G.rows();
  SubproblemState& st = s.state();
  for (Vector* v : {&st.x, &st.x_prev}) v->setZero(n);
  for (Vector* v : {&st.y, &st.y_prev}) v->setZero(m);
  for (Vector* v : {&st.z, &st.z_prev, &st.z_est}) v->setZero(p);
  st.penalties = {pdal::kSigmaInit, pdal::kMuEqInit, pdal::kMuInInit};
  st.row_state.assign(p, RowState::Inactive);
  st.steps = 0;
  return st;
}

// One inner-loop step: rows are classified from z_est with ties going to the
// higher state (z_est = rho is AtUpper, z_est = 0 Active, NaN Inactive), a
// step is taken even when the measure already meets eta, and the multipliers
// stay in [0, rho].
TEST(PdalInnerLoop, ClassifiesRowsAndAlwaysStepsOnce) {
  const testing::QP qp = testing::RandomFeasible(12, 4, 1, 5, 2.0);
  pdal::Solver s;
  SubproblemState& st = Start(s, qp);
  st.x << 1.0, -0.5, 0.25, 2.0;
  st.x_prev = st.x;
  st.z << 1.0, 0.5, 0.0, 1.5, 2.0;
  st.z_prev = st.z;
  st.z_est << qp.rho[0], 0.0, -1e-300, std::numeric_limits<double>::quiet_NaN(), 1.0;
  ASSERT_TRUE(s.inner_loop(1e300, pdal::kMaxInnerIter));
  EXPECT_EQ(st.steps, 1);
  const RowState expected[] = {RowState::AtUpper, RowState::Active, RowState::Inactive,
                               RowState::Inactive, RowState::Active};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(st.row_state[k], expected[k]) << "row " << k;
  for (int k = 0; k < 5; ++k) {
    EXPECT_GE(st.z[k], 0.0) << "row " << k;
    EXPECT_LE(st.z[k], qp.rho[k]) << "row " << k;
  }
}

// With eta = 0 the loop runs until its step limit and still reports success.
TEST(PdalInnerLoop, StopsAfterMaxSteps) {
  const testing::QP qp = testing::RandomElastic(13, 6, 2, 12);
  pdal::Solver s;
  SubproblemState& st = Start(s, qp);
  st.z_est = (qp.G * st.x - qp.h) / st.penalties.mu_in + st.z_prev;
  ASSERT_TRUE(s.inner_loop(0.0, 3));
  EXPECT_EQ(st.steps, 3);
  EXPECT_TRUE(st.x.allFinite());
  EXPECT_TRUE((st.z.array() >= 0.0).all() && (st.z.array() <= qp.rho.array()).all());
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
    SubproblemState& st = Start(s, qp);
    st.x_prev.setLinSpaced(-1.0, 1.0);
    st.x = st.x_prev;
    if (m > 0) st.y_prev << 0.5, -0.25;
    st.y = st.y_prev;
    ASSERT_TRUE(s.inner_loop(1e300, pdal::kMaxInnerIter));
    ASSERT_EQ(st.steps, 1);

    const double sigma = st.penalties.sigma, mu_eq = st.penalties.mu_eq;
    const Matrix K = qp.Q + sigma * Matrix::Identity(5, 5) + qp.A.transpose() * qp.A / mu_eq;
    const Vector rhs = -qp.q + sigma * st.x_prev + qp.A.transpose() * (qp.b / mu_eq - st.y_prev);
    const Vector x = K.llt().solve(rhs);
    EXPECT_LT(inf_norm(st.x - x), 1e-9 * (1.0 + inf_norm(x))) << "m = " << m;
    if (m > 0) {
      const Vector y = st.y_prev + (qp.A * x - qp.b) / mu_eq;
      EXPECT_LT(inf_norm(st.y - y), 1e-7 * (1.0 + inf_norm(y))) << "m = " << m;
    }
  }
}

}  // namespace
}  // namespace cordavex
