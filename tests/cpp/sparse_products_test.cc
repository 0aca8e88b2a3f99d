// Products over the non-zero entries of a mostly-zero matrix agree with the
// dense products, on the library's matrices and on the caller's row-major
// buffers; a NaN entry reaches the products that read it; a matrix with
// many non-zero entries is not indexed and gives the dense products' bits.
#include "common/sparse_products.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "common/problem_products.h"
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

// An index kept with its matrix gives the products of a fresh read; a record
// changed since (what prepared data may be) is set aside for a read of M, so
// the products stay M's and never leave it.
TEST(SparseProducts, KeptIndexGivesTheProductsOfAFreshRead) {
  const Matrix M = Cases()[0].M;  // banded, indexed
  const Eigen::Index rows = M.rows(), cols = M.cols();
  std::vector<double> index(SparseProducts::index_length(rows, cols));
  SparseProducts fresh;
  fresh.read(M);
  fresh.write_index(index.data());
  const double count = index[0];
  const Eigen::Index first_row = 2 + cols;
  // Column 3 holds rows 0 and 1: its second row made a repeat of its first.
  const Eigen::Index column3 = first_row + static_cast<Eigen::Index>(index[1 + 3]);
  struct Change {
    const char* what;
    Eigen::Index at;
    double value;
  };
  const std::vector<Change> changes = {
      {"none", 0, count},
      {"count beyond a quarter", 0, double(M.size())},
      {"count not whole", 0, count - 0.5},
      {"start falling", 3, index[3] + 100.0},
      {"start infinite", 3, std::numeric_limits<double>::infinity()},
      {"row out of range", first_row, double(rows)},
      {"row negative", first_row, -1.0},
      {"rows not rising", column3 + 1, index[column3]}};
  std::mt19937 rng(3);
  const Vector x = testing::GaussianVector(rng, cols);
  Vector expected(rows), got(rows);
  fresh.multiply(M, x, expected);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    std::vector<double> kept = index;
    kept[c.at] = c.value;
    SparseProducts products;
    products.read_index(M, kept.data());
    EXPECT_TRUE(products.indexed());
    products.multiply(M, x, got);
    EXPECT_EQ(got, expected);
  }
  // A well-formed index that lists none of M's entries (as if M were 0).
  std::vector<double> empty = index;
  std::fill_n(empty.begin(), 2 + cols, 0.0);
  SparseProducts products;
  products.read_index(M, empty.data());
  products.multiply(M, x, got);
  EXPECT_EQ(got, expected);
}

// The caller's row-major buffers, read through their transposes: Q not
// symmetric (its symmetric part counts), A mostly zeros, G dense.
TEST(ProblemProducts, MatchTheDenseProductsOfTheCallersBuffers) {
  std::mt19937 rng(11);
  const Eigen::Index n = 12, m = 9, p = 7;
  Matrix Q = Matrix::Zero(n, n), A = Matrix::Zero(m, n), G(p, n);
  for (Eigen::Index i = 0; i < n; ++i) Q(i, (3 * i) % n) = 1.0 + i;
  for (Eigen::Index i = 0; i < m; ++i) A(i, i) = 2.0, A(i, i + 3) = -1.0;
  for (Eigen::Index j = 0; j < n; ++j) G.col(j) = testing::GaussianVector(rng, p);
  const testing::QP qp =
      testing::MakeQP(Q, Vector::Ones(n), A, Vector::Ones(m), G, Vector::Ones(p), Vector::Ones(p));
  const testing::ProblemBuffers buffers(qp);
  const ProblemProducts with(buffers.view());
  const Vector x = testing::GaussianVector(rng, n), y = testing::GaussianVector(rng, m),
               z = testing::GaussianVector(rng, p);
  Vector Sx(n), Ax(m), Aty(n), Gx(p), Gtz(n);
  with.symmetric(x, Sx);
  with.A(x, Ax);
  with.A_transpose(y, Aty);
  with.G(x, Gx);
  with.G_transpose(z, Gtz);
  EXPECT_LE((Sx - 0.5 * (Q + Q.transpose()) * x).lpNorm<Eigen::Infinity>(), 1e-13);
  EXPECT_LE((Ax - A * x).lpNorm<Eigen::Infinity>(), 1e-13);
  EXPECT_LE((Aty - A.transpose() * y).lpNorm<Eigen::Infinity>(), 1e-13);
  EXPECT_LE((Gx - G * x).lpNorm<Eigen::Infinity>(), 1e-13);
  EXPECT_LE((Gtz - G.transpose() * z).lpNorm<Eigen::Infinity>(), 1e-13);

  // A NaN in x reaches every row, as in the dense product, also the rows
  // whose entry in its column is zero (all but row 8 for the last column).
  Vector broken = x;
  broken[n - 1] = std::numeric_limits<double>::quiet_NaN();
  with.A(broken, Ax);
  EXPECT_TRUE(Ax.array().isNaN().all()) << Ax.transpose();
}

}  // namespace
}  // namespace cordavex
