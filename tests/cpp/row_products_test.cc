// Products with G by the structure of its rows agree with the dense products:
// a bound row is its one product, the negated row of a pair its partner's
// product negated, a zero row 0, and G'z sums the same terms.
#include "common/row_products.h"

#include <gtest/gtest.h>

#include "test_problems.h"

namespace cordavex {
namespace {

TEST(RowProducts, MatchTheDenseProducts) {
  const int n = 12;
  const testing::QP qp = testing::RandomFeasible(5, n, 0, 4);
  // The rows with a dense term either dense or with two entries each (their
  // products then run over the non-zero entries).
  Matrix two_entries = Matrix::Zero(4, n);
  for (int i = 0; i < 4; ++i) two_entries.row(i).segment(2 * i, 2) = qp.G.row(i).head(2);
  for (const Matrix& rows : {qp.G, two_entries}) {
    SCOPED_TRACE(rows.isApprox(qp.G) ? "dense rows" : "rows with two entries");
    // Those rows, the negation of rows 0 and 2, bounds of both signs, a zero
    // row and a row that is a negation of another only in magnitude pattern.
    Matrix G(4 + 2 + 2 * n + 1 + 1, n);
    Matrix flipped = rows.row(1);
    flipped(0, 2) = -flipped(0, 2);
    G << rows, -rows.row(0), -rows.row(2), 3.0 * Matrix::Identity(n, n),
        -0.5 * Matrix::Identity(n, n), Matrix::Zero(1, n), flipped;
    RowProducts products;
    products.read(G);
    EXPECT_EQ(products.dense().cols(), 4 + 1);  // rows 0..3 and the flipped row

    std::mt19937 rng(3);
    const Vector x = testing::GaussianVector(rng, n), z = testing::GaussianVector(rng, G.rows());
    Vector Gx(G.rows()), Gtz(n);
    products.multiply(x, Gx);
    products.multiply_transpose(z, Gtz);

    const Vector dense_Gx = G * x, dense_Gtz = G.transpose() * z;
    for (Eigen::Index i = 0; i < G.rows(); ++i)
      EXPECT_NEAR(Gx[i], dense_Gx[i], 1e-14 * (G.row(i).cwiseAbs() * x.cwiseAbs())(0)) << i;
    for (Eigen::Index j = 0; j < n; ++j)
      EXPECT_NEAR(Gtz[j], dense_Gtz[j], 1e-14 * (G.col(j).cwiseAbs().dot(z.cwiseAbs()))) << j;
    EXPECT_EQ(Gx[4], -Gx[0]);
    EXPECT_EQ(Gx[5], -Gx[2]);
    for (int j = 0; j < n; ++j) {
      EXPECT_EQ(Gx[6 + j], 3.0 * x[j]);
      EXPECT_EQ(Gx[6 + n + j], -0.5 * x[j]);
    }
    EXPECT_EQ(Gx[6 + 2 * n], 0.0);
  }
}

}  // namespace
}  // namespace cordavex
