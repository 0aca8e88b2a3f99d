// The FFI layer's own pieces: the buffer-size checks, the record writer, and
// the row-major view a handler builds over its buffers.
#include <gtest/gtest.h>

#include <vector>

#include "common/problem.h"
#include "ffi/buffer_checks.h"
#include "ffi/encode.h"

namespace cordavex {
namespace {

TEST(WriteSolution, WritesViolationDualBeforeZAndOnlyTheSizesGiven) {
  Solution s;
  s.x = Vector::Constant(2, 1.0);
  s.violation = Vector::Constant(3, 2.0);
  s.y = Vector(0);
  s.z = Vector::Constant(3, 4.0);
  s.violation_dual = Vector::Constant(3, 5.0);
  std::vector<double> x(3, -1), v(4, -1), y(1, -1), vd(4, -1), z(4, -1);
  WriteSolution(s, 2, 0, 3, {x.data(), v.data(), y.data(), vd.data(), z.data()});
  EXPECT_EQ(x, (std::vector<double>{1, 1, -1}));
  EXPECT_EQ(v, (std::vector<double>{2, 2, 2, -1}));
  EXPECT_EQ(y, (std::vector<double>{-1}));
  EXPECT_EQ(vd, (std::vector<double>{5, 5, 5, -1}));
  EXPECT_EQ(z, (std::vector<double>{4, 4, 4, -1}));
}

TEST(ProblemView, ReadsRowMajorBuffersAndNeverAnEmptyOne) {
  const double Q[] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, q[] = {1, 2, 3};
  const double G[] = {1, 2, 3, 4, 5, 6}, h[] = {1, 2}, rho[] = {3, 4};
  // The empty A and b come with pointers that must never be read.
  const double* bogus = reinterpret_cast<const double*>(0x8);
  const ProblemView view(3, 0, 2, Q, q, bogus, bogus, G, h, rho);
  EXPECT_EQ(view.G.row(0), Eigen::RowVector3d(1, 2, 3));
  EXPECT_EQ(view.G.row(1), Eigen::RowVector3d(4, 5, 6));
  EXPECT_EQ(view.Q(0, 2), 3.0);
  EXPECT_EQ(view.A.rows(), 0);
  EXPECT_EQ(view.A.data(), nullptr);
  EXPECT_EQ(view.b.data(), nullptr);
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
