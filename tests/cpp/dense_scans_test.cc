// The whole-matrix scans that choose a kernel: a wrong answer sends finite
// data down a path that rounds differently, or non-finite data down a path
// that drops their NaN.
#include <gtest/gtest.h>

#include <limits>

#include "common/dense.h"

namespace cordavex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 10 x 10 matrix (more than one run of eight entries per column) holding
// `diag` on its diagonal and `value` at (row, col).
Matrix With(double diag, Eigen::Index row, Eigen::Index col, double value) {
  Matrix M = diag * Matrix::Identity(10, 10);
  M(row, col) = value;
  return M;
}

TEST(DenseScans, DiagonalAndFinite) {
  struct Case {
    const char* name;
    Matrix M;
    bool diagonal, finite;
  };
  const double tiny = std::numeric_limits<double>::denorm_min();
  const Case cases[] = {
      {"identity", Matrix::Identity(10, 10), true, true},
      {"negative zero off the diagonal", With(1.0, 9, 0, -0.0), true, true},
      {"denormal off the diagonal", With(1.0, 8, 9, tiny), false, true},
      {"NaN off the diagonal", With(1.0, 0, 9, kNaN), false, false},
      {"NaN on the diagonal", With(1.0, 4, 4, kNaN), true, false},
      {"inf on the diagonal", With(1.0, 4, 4, kInf), true, false},
      {"-inf off the diagonal", With(1.0, 3, 7, -kInf), false, false},
      {"largest finite", With(std::numeric_limits<double>::max(), 0, 0, -1e308), true, true},
      {"empty", Matrix(0, 0), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_diagonal(c.M), c.diagonal);
    EXPECT_EQ(all_finite(c.M), c.finite);
    EXPECT_EQ(all_finite(c.M), c.M.allFinite());
  }
}

}  // namespace
}  // namespace cordavex
