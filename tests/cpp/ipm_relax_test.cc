// The interior-point solver's relax, called directly where the dispatcher
// would mask a fault. The relaxed records that reach the caller are checked,
// for pdal and ipm alike, in relaxation_test.cc.
#include <gtest/gtest.h>

#include <limits>

#include "ipm/solver.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::QP;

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

}  // namespace
}  // namespace cordavex
