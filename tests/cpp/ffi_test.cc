// The dispatcher, the record writer, the marshalling and the buffer-size checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ffi/buffer_checks.h"
#include "ffi/marshal.h"
#include "ffi/run_method.h"
#include "ffi/solved_check.h"
#include "test_problems.h"

namespace cordavex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Call {
  testing::QP qp = testing::RandomFeasible(3, 4, 1, 3);
  std::vector<double> Q = testing::RowMajor(qp.Q), A = testing::RowMajor(qp.A),
                      G = testing::RowMajor(qp.G);
  Solution first, second;
  xla::ffi::Error Run(int64_t method, double target_kappa, int p_override = -1) {
    const int64_t p = p_override >= 0 ? p_override : qp.p();
    return RunMethod(method, 1000, 1, qp.n(), qp.m(), 1e-9, target_kappa, p, Q.data(), qp.q.data(),
                     A.data(), qp.b.data(), G.data(), qp.h.data(), qp.rho.data(), nullptr, nullptr,
                     nullptr, first, second);
  }
};

struct Rejection {
  const char* name;
  int64_t method;
  double target_kappa;
  const char* message;
};

class RunMethodRejects : public ::testing::TestWithParam<Rejection> {};

TEST_P(RunMethodRejects, WithCodeThreeAndUntouchedRecords) {
  Call call;
  const xla::ffi::Error err = call.Run(GetParam().method, GetParam().target_kappa);
  ASSERT_TRUE(err.failure());
  EXPECT_EQ(*err.errc(), xla::ffi::ErrorCode::kInvalidArgument);
  EXPECT_EQ(static_cast<int>(*err.errc()), 3);
  EXPECT_EQ(err.message(), GetParam().message);
  EXPECT_EQ(call.first.status, Status::Unsolved);
  EXPECT_EQ(call.first.x.size(), 0);
  EXPECT_EQ(call.second.x.size(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunMethodRejects,
    ::testing::Values(
        Rejection{"MethodThree", 3, 0.0, "method must be 0 (das), 1 (pdal) or 2 (ipm)"},
        Rejection{"MethodMinusOne", -1, 0.0, "method must be 0 (das), 1 (pdal) or 2 (ipm)"},
        Rejection{"DasRelaxation", 0, 0.5,
                  "method='das' has no kappa relaxation (not differentiable); use "
                  "method='pdal' or 'ipm'"},
        Rejection{"IpmHardRow", 2, 0.0,
                  "method=2 (ipm) needs finite weights rho, got rho[0] = inf; "
                  "methods 0 (das) and 1 (pdal) accept rho = +inf for hard rows"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunMethod, RejectsNegativeAndNaNWeightsForEveryMethod) {
  for (int64_t method : {0, 1, 2}) {
    for (double bad : {-1.0, kNaN}) {
      Call call;
      call.qp.rho = Vector::Constant(call.qp.p(), 2.0);
      call.qp.rho[1] = bad;
      const xla::ffi::Error err = call.Run(method, 0.0);
      ASSERT_TRUE(err.failure());
      EXPECT_EQ(static_cast<int>(*err.errc()), 3);
      EXPECT_EQ(err.message(),
                "rho must hold non-negative weights (+inf for a hard row), got rho[1] = " +
                    std::string(std::isnan(bad) ? "nan" : "-1"));
      EXPECT_EQ(call.first.status, Status::Unsolved);
    }
  }
}

TEST(RunMethod, DasRunsWithoutARelaxationToServe) {
  for (double kappa : {0.0, kNaN, -1.0}) {
    Call call;
    ASSERT_TRUE(call.Run(0, kappa).success());
    EXPECT_EQ(call.first.status, Status::Solved);
    EXPECT_EQ(call.second.x, call.first.x);
  }
  // With no inequality rows there is nothing to relax: the request is accepted.
  Call call;
  call.qp.G.resize(0, 4);
  call.qp.h.resize(0);
  call.qp.rho.resize(0);
  ASSERT_TRUE(call.Run(0, 1.0, 0).success());
  EXPECT_EQ(call.first.status, Status::Solved);
  EXPECT_EQ(call.second.x, call.first.x);
}

TEST(WriteSolution, WritesViolationDualBeforeZAndOnlyTheSizesGiven) {
  Solution s;
  s.x = Vector::Constant(2, 1.0);
  s.violation = Vector::Constant(3, 2.0);
  s.y = Vector(0);
  s.z = Vector::Constant(3, 4.0);
  s.violation_dual = Vector::Constant(3, 5.0);
  std::vector<double> r1(3, -1), r2(4, -1), r3(1, -1), r4(4, -1), r5(4, -1);
  WriteSolution(s, 2, 0, 3, r1.data(), r2.data(), r3.data(), r4.data(), r5.data());
  EXPECT_EQ(r1, (std::vector<double>{1, 1, -1}));
  EXPECT_EQ(r2, (std::vector<double>{2, 2, 2, -1}));
  EXPECT_EQ(r3, (std::vector<double>{-1}));
  EXPECT_EQ(r4, (std::vector<double>{5, 5, 5, -1}));
  EXPECT_EQ(r5, (std::vector<double>{4, 4, 4, -1}));
}

TEST(Marshal, RowMajorBufferBecomesColumnMajorMatrix) {
  const double g[] = {1, 2, 3, 4, 5, 6};
  const Matrix G = RowMajorMatrix(g, 2, 3);
  EXPECT_EQ(G.row(0), Eigen::RowVector3d(1, 2, 3));
  EXPECT_EQ(G.row(1), Eigen::RowVector3d(4, 5, 6));
  EXPECT_EQ(RowMajorMatrix(nullptr, 0, 3).rows(), 0);
}

TEST(BufferChecks, NameTheBufferAndBothCounts) {
  const int64_t dims_ok[] = {3, 3};
  const int64_t dims_bad[] = {8};
  const xla::ffi::AnyBuffer::Dimensions ok(dims_ok, 2), bad(dims_bad, 1);
  EXPECT_TRUE(CheckSizes(3, 0, 0, {{"Q", ok, "n*n", 9}}).success());
  const xla::ffi::Error err = CheckSizes(3, 0, 0, {{"Q", ok, "n*n", 9}, {"A", bad, "m*n", 0}});
  ASSERT_TRUE(err.failure());
  EXPECT_EQ(static_cast<int>(*err.errc()), 3);
  EXPECT_EQ(err.message(), "A must have m*n = 0 elements, got 8");
  const xla::ffi::Error rank0 = CheckSizes(FirstDimension({}), 0, 0, {});
  EXPECT_EQ(rank0.message(),
            "q, b and h must be vectors (rank >= 1); their first dimensions define n, m and p");
  EXPECT_EQ(CheckedProduct(int64_t{1} << 40, int64_t{1} << 40), -1);
}

}  // namespace
}  // namespace cordavex

namespace cordavex {
namespace {

// A record claiming success must bear it out in the caller's units.
TEST(SolvedCheck, AcceptsASolutionAndRejectsTamperedOrNaNRecords) {
  Call call;
  ASSERT_TRUE(call.Run(0, 0.0).success());
  ASSERT_EQ(call.first.solved, 1);
  auto violation = [&](const Solution& s) {
    return SolvedViolation(call.qp.n(), call.qp.m(), call.qp.p(), call.Q.data(), call.qp.q.data(),
                           call.A.data(), call.qp.b.data(), call.G.data(), call.qp.h.data(),
                           call.qp.rho.data(), 1e-9, s);
  };
  EXPECT_LE(violation(call.first), 1.0);
  struct Tamper {
    const char* what;
    void (*apply)(Solution&);
  };
  const Tamper tampers[] = {
      {"x moved", [](Solution& s) { s.x[0] += 1e-5; }},
      {"y moved", [](Solution& s) { s.y[0] += 1e-5; }},
      {"negative z", [](Solution& s) { s.z[0] = -1e-3; }},
      {"hard row violated", [](Solution& s) { s.violation[0] = 1.0; }},
      {"NaN in x", [](Solution& s) { s.x[1] = kNaN; }},
      {"short z", [](Solution& s) { s.z.resize(1); }},
  };
  for (const Tamper& t : tampers) {
    Solution s = call.first;
    t.apply(s);
    EXPECT_FALSE(violation(s) <= 1.0) << t.what;
  }

  // das has no residual test of its own: NaN data would come out "solved".
  Call nan_call;
  nan_call.qp.q[0] = kNaN;
  ASSERT_TRUE(nan_call.Run(0, 0.0).success());
  EXPECT_EQ(nan_call.first.solved, 0);
  EXPECT_EQ(nan_call.first.status, Status::NumericalError);
  EXPECT_EQ(nan_call.second.solved, 0);
}

}  // namespace
}  // namespace cordavex
