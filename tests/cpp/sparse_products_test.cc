// Products over the non-zero entries of a mostly-zero matrix agree with the
// dense products; a NaN entry reaches the products that read it; a matrix with
// many non-zero entries is not indexed and gives the dense products' bits.
#include "common/sparse_products.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "test_problems.h"

namespace cordavex {
namespace {

struct Case {
  const char* name;
  Matrix M;
  bool indexed;
  bool finite = true;
};

std::vector<Case> Cases() {
  std::mt19937 rng(5);
  const Eigen::Index rows = 9, cols = 12;
  Matrix banded = Matrix::Zero(rows, cols);
  for (Eigen::Index j = 0; j < cols; ++j)
    for (Eigen::Index i = std::max<Eigen::Index>(0, j - 3); i < std::min(rows, j - 1); ++i)
      banded(i, j) = testing::GaussianVector(rng, 1)[0];
  Matrix with_nan = banded;
  with_nan(2, 5) = std::numeric_limits<double>::quiet_NaN();
  Matrix dense(rows, cols);
  for (Eigen::Index j = 0; j < cols; ++j) dense.col(j) = testing::GaussianVector(rng, rows);
  return {{"banded", banded, true},
          {"nan_entry", with_nan, true, false},
          {"dense", dense, false},
          {"zero", Matrix::Zero(rows, cols), true},
          {"empty", Matrix(0, cols), false}};
}

TEST(SparseProducts, MatchTheDenseProducts) {
  std::mt19937 rng(7);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Matrix& M = c.M;
    SparseProducts products;
    products.read(M);
    EXPECT_EQ(products.indexed(), c.indexed);
    const Vector x = testing::GaussianVector(rng, M.cols()),
                 z = testing::GaussianVector(rng, M.rows());
    Vector Mx(M.rows()), Mtz(M.cols());
    products.multiply(M, x, Mx);
    products.multiply_transpose(M, z, Mtz);
    const Vector dense_Mx = M * x, dense_Mtz = M.transpose() * z;
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
      if (std::isnan(dense_Mx[i])) {
        EXPECT_TRUE(std::isnan(Mx[i])) << i;
      } else {
        EXPECT_NEAR(Mx[i], dense_Mx[i], 1e-14 * (M.row(i).cwiseAbs() * x.cwiseAbs())(0) + 1e-300)
            << i;
      }
    }
    for (Eigen::Index j = 0; j < M.cols(); ++j) {
      const double scale = M.col(j).cwiseAbs().dot(z.cwiseAbs());
      const double dot = products.column_dot(M, j, z);
      Vector added = z;
      products.add_column(M, 2.0, j, added);
      if (std::isnan(dense_Mtz[j])) {
        EXPECT_TRUE(std::isnan(Mtz[j]) && std::isnan(dot)) << j;
        continue;
      }
      EXPECT_NEAR(Mtz[j], dense_Mtz[j], 1e-14 * scale + 1e-300) << j;
      EXPECT_NEAR(dot, dense_Mtz[j], 1e-14 * scale + 1e-300) << j;
      EXPECT_EQ(added, Vector(z + 2.0 * M.col(j))) << j;
    }
  }
}

TEST(SparseProducts, GramOfTheRowsMatchesTheDenseRankUpdate) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Matrix& M = c.M;
    // On top of a matrix that is already there, as in the reduced matrices.
    const Matrix start = Matrix::Identity(M.cols(), M.cols());
    Matrix sparse = start, dense = start;
    add_gram_lower_sparse(sparse, M, 0.5);
    add_gram_lower(dense, M, 0.5);
    for (Eigen::Index j = 0; j < M.cols(); ++j)
      for (Eigen::Index i = j; i < M.cols(); ++i) {
        if (!c.finite) {
          // A non-finite entry takes the dense update, NaN where it puts one.
          EXPECT_EQ(std::isnan(sparse(i, j)), std::isnan(dense(i, j))) << i << " " << j;
          if (!std::isnan(dense(i, j))) {
            EXPECT_EQ(sparse(i, j), dense(i, j)) << i << " " << j;
          }
          continue;
        }
        const double scale = 0.5 * M.col(i).cwiseAbs().dot(M.col(j).cwiseAbs()) + 1.0;
        EXPECT_NEAR(sparse(i, j), dense(i, j), 1e-14 * scale) << i << " " << j;
      }
  }
}

}  // namespace
}  // namespace cordavex
