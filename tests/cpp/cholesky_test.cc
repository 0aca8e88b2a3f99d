// The Cholesky factorisation that stands in for Eigen's LLT: the same verdict
// on every matrix, solves that hold, whichever path it takes, and a factor
// that follows each new matrix (same pattern or not).
#include "common/cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "test_problems.h"

namespace cordavex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A symmetric matrix with `diag` on the diagonal and random entries of
// magnitude below 1 within `band` of it.
Matrix Banded(Eigen::Index n, Eigen::Index band, double diag, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix K = diag * Matrix::Identity(n, n);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = j + 1; i < std::min(n, j + band + 1); ++i) K(i, j) = K(j, i) = u(rng);
  return K;
}

// A random symmetric positive definite matrix with every entry non-zero.
Matrix Dense(Eigen::Index n, uint32_t seed) {
  std::mt19937 rng(seed);
  Matrix M(n, n);
  for (Eigen::Index j = 0; j < n; ++j) M.col(j) = testing::GaussianVector(rng, n);
  return M * M.transpose() + static_cast<double>(n) * Matrix::Identity(n, n);
}

// Only the lower triangle may be read: the upper one holds NaN.
Matrix LowerOnly(Matrix K) {
  K.triangularView<Eigen::StrictlyUpper>().setConstant(kNaN);
  return K;
}

void ExpectSolves(const Cholesky& chol, const Matrix& K, uint32_t seed) {
  std::mt19937 rng(seed);
  const Vector b = testing::GaussianVector(rng, K.rows());
  Vector x = b;
  chol.solveInPlace(x);
  EXPECT_LT((K * x - b).cwiseAbs().maxCoeff(),
            1e-12 * K.cwiseAbs().maxCoeff() * (1.0 + x.cwiseAbs().maxCoeff()));
}

TEST(Cholesky, SameVerdictAsTheDenseFactorisationAndSolves) {
  Matrix indefinite = Banded(120, 3, 4.0, 3);
  indefinite(80, 80) = -1.0;
  Matrix with_nan = Banded(120, 3, 4.0, 4);
  with_nan(50, 49) = with_nan(49, 50) = kNaN;
  // Sparse, but its factor fills in: every variable meets a few random
  // others, so eliminating any one of them couples its neighbours.
  auto scattered = [](int edges) {
    std::mt19937 rng(6);
    std::uniform_int_distribution<Eigen::Index> pick(0, 159);
    Matrix K = 8.0 * Matrix::Identity(160, 160);
    for (int e = 0; e < edges; ++e) {
      const Eigen::Index i = pick(rng), j = pick(rng);
      if (i != j) K(i, j) = K(j, i) = 0.01;
    }
    return K;
  };
  struct Case {
    const char* name;
    Matrix K;
    bool sparse;
    // A second matrix like it goes to the dense factorisation: the first
    // one's factor filled in too much.
    bool then_dense = false;
    // A factor to be kept up to date by rank-one modifications.
    bool updated = false;
  };
  const Case cases[] = {
      {"banded", Banded(120, 3, 4.0, 1), true},
      {"banded, below the sparse order", Banded(40, 3, 4.0, 2), false},
      {"dense", Dense(100, 5), false},
      {"indefinite", indefinite, true},
      {"NaN entry", with_nan, true},
      {"scattered", scattered(1200), true, true},
      {"scattered lightly", scattered(480), true, false},
      {"scattered lightly, to be updated", scattered(480), true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cholesky chol(c.updated);
    chol.compute(LowerOnly(c.K));
    const Eigen::LLT<Matrix, Eigen::Lower> reference(c.K);
    EXPECT_EQ(chol.info(), reference.info());
    EXPECT_EQ(chol.sparse(), c.sparse);
    if (chol.info() != Eigen::Success) continue;
    if (c.sparse) {
      Cholesky again(c.updated);
      again.compute(LowerOnly(c.K));
      again.compute(LowerOnly(c.K));
      EXPECT_EQ(again.sparse(), !c.then_dense);
      // Cleared, it chooses as a new object does.
      again.clear();
      again.compute(LowerOnly(c.K));
      EXPECT_TRUE(again.sparse());
    }
    if (c.K.allFinite()) {
      ExpectSolves(chol, c.K, 7);
    } else {
      Vector x = Vector::Ones(c.K.rows());
      chol.solveInPlace(x);
      EXPECT_TRUE(std::isnan(x.sum()));
    }
  }
}

TEST(Cholesky, FollowsEachNewMatrix) {
  // The same pattern with new values (the ordering is kept), a new pattern,
  // a dense matrix and a sparse one again, on one object.
  Matrix scaled = Banded(120, 3, 4.0, 1);
  scaled.diagonal() *= 3.0;
  const Matrix sequence[] = {Banded(120, 3, 4.0, 1), scaled, Banded(120, 5, 6.0, 2), Dense(120, 3),
                             Banded(120, 2, 4.0, 4)};
  Cholesky chol;
  for (const Matrix& K : sequence) {
    chol.compute(LowerOnly(K));
    ASSERT_EQ(chol.info(), Eigen::Success);
    ExpectSolves(chol, K, 8);
  }
}

}  // namespace
}  // namespace cordavex
