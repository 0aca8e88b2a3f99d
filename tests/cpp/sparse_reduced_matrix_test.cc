// The reduced matrix assembled over its sparse pattern holds, bit for bit,
// the dense assembly's lower triangle; data that are not mostly zeros, or not
// finite, are left to the dense assembly.
#include "common/sparse_reduced_matrix.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "common/reduced_matrix.h"
#include "common/row_products.h"
#include "test_problems.h"

namespace cordavex {
namespace {

struct Data {
  Matrix Q, A, G;
};

// n = 90: a tridiagonal Q; equality rows with three entries each; bounds,
// two-sided rows (a row and its negation), rows with four entries and a zero
// row.
Data Sparse(int m) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 89);
  const int n = 90;
  Data d;
  d.Q = 4.0 * Matrix::Identity(n, n);
  for (int i = 0; i + 1 < n; ++i) d.Q(i + 1, i) = d.Q(i, i + 1) = u(rng);
  d.A = Matrix::Zero(m, n);
  for (int i = 0; i < m; ++i)
    for (int k = 0; k < 3; ++k) d.A(i, pick(rng)) = u(rng);
  d.G = Matrix::Zero(41, n);
  for (int i = 0; i < 20; ++i) d.G(i, pick(rng)) = u(rng);
  for (int i = 20; i < 40; i += 2) {
    for (int k = 0; k < 4; ++k) d.G(i, pick(rng)) = u(rng);
    d.G.row(i + 1) = i < 30 ? Vector(-d.G.row(i)) : Vector(d.G.row(i).reverse());
  }
  return d;
}

TEST(SparseReducedMatrix, AssemblesTheDenseAssemblysValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Data data;
    bool sparse;
  };
  Data dense_q = Sparse(12);
  dense_q.Q.setConstant(0.01);
  dense_q.Q.diagonal().setConstant(4.0);
  Data nan_q = Sparse(12);
  nan_q.Q(5, 4) = nan_q.Q(4, 5) = nan;
  const Case cases[] = {
      {"equality rows", Sparse(12), true},
      {"no equality rows", Sparse(0), true},
      {"dense Q", dense_q, false},
      {"NaN in Q", nan_q, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Data& d = c.data;
    const Eigen::Index n = d.Q.rows();
    Matrix AtA;
    form_gram_lower(d.A, AtA);
    RowProducts rows;
    rows.read(d.G);
    const RowStructure& structure = rows.structure();
    SparseReducedMatrix sparse;
    ASSERT_EQ(sparse.read(d.Q, AtA, rows.dense(), structure), c.sparse);
    if (!c.sparse) continue;

    std::mt19937 rng(3);
    const Vector weight = testing::LogUniformVector(rng, static_cast<int>(d.G.rows()), 1e-3, 1e3);
    const std::vector<Eigen::Index>& terms = structure.dense_terms();
    Vector scale(static_cast<Eigen::Index>(terms.size()));
    for (size_t r = 0; r < terms.size(); ++r) {
      const Eigen::Index i = terms[r], k = structure.negation(i);
      scale[r] = std::sqrt(weight[i] + (k < 0 ? 0.0 : weight[k]));
    }
    auto single_weight = [&weight](Eigen::Index i) { return weight[i]; };
    // Twice with other shifts: an assembly leaves nothing behind.
    for (const double shift : {1e-6, 2.5}) {
      Matrix K(n, n);
      const Matrix weighted_rows = (rows.dense() * scale.asDiagonal()).transpose();
      form_reduced_matrix(d.Q, shift, AtA, 1e-4, Matrix(), K);
      add_gram_lower_sparse(K, weighted_rows);
      add_single_rows(structure, structure.singles(), single_weight, K);
      ASSERT_TRUE(sparse.assemble(shift, 1e-4, scale, single_weight));
      const Matrix assembled = sparse.matrix();
      const Matrix expected = K.triangularView<Eigen::Lower>();
      EXPECT_EQ(Matrix(assembled.triangularView<Eigen::StrictlyUpper>()), Matrix::Zero(n, n));
      EXPECT_EQ(Matrix(assembled.triangularView<Eigen::Lower>()), expected);
    }
    // An infinite weight on a bound reaches the diagonal: not trusted.
    Vector bad = weight;
    bad[structure.singles().front()] = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(sparse.assemble(1.0, 1e-4, scale, [&bad](Eigen::Index i) { return bad[i]; }));
  }
}

}  // namespace
}  // namespace cordavex
