// The factorisation of the das solver: H + sigma I = U'U with the
// regularisation raised only as far as needed (FactorShifted), and the
// normalised normals W = U^-T C N and bounds of the least-distance problem
// (FormNormals), checked against matrices formed directly in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/norms.h"
#include "das/factor.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::QP;

constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::operator<<;

// The least-distance form of a problem without equilibration: H = (Q + Q')/2
// and C = [A' G'] as they are.
struct Form {
  bool ok = false;
  Matrix chol, W;
  double sigma = 0.0;
  bool diagonal = false;
  Vector inv_norm, upper;
};

Form Factor(const QP& qp, double sigma0) {
  Form f;
  const Matrix H = 0.5 * (qp.Q + qp.Q.transpose());
  Matrix C(qp.n(), qp.m() + qp.p());
  C << qp.A.transpose(), qp.G.transpose();
  f.ok = das::FactorShifted(H, sigma0, true, f.chol, f.sigma, f.diagonal);
  if (f.ok) das::FormNormals(f.chol, f.diagonal, C, qp.rho, f.W, f.inv_norm, f.upper);
  return f;
}

// FactorShifted on a given H: whether it succeeds and the sigma it ends with.
struct FactorCase {
  const char* name;
  std::vector<double> diag;  // H = diag(...), or the random SPD Q when empty
  double sigma0;
  bool ok;
  double sigma;
};

class DasFactor : public ::testing::TestWithParam<FactorCase> {};

TEST_P(DasFactor, RegularisesOnlyWhenNeeded) {
  const FactorCase c = GetParam();
  QP qp = testing::RandomFeasible(107, c.diag.empty() ? 5 : static_cast<int>(c.diag.size()), 1, 3);
  if (!c.diag.empty()) {
    qp.Q = Vector::Map(c.diag.data(), c.diag.size()).asDiagonal();
  }
  const Form s = Factor(qp, c.sigma0);
  EXPECT_EQ(s.ok, c.ok);
  EXPECT_DOUBLE_EQ(s.sigma, c.sigma);
  if (!c.ok) return;
  const int n = qp.n();
  const Matrix U = s.chol.triangularView<Eigen::Upper>();
  EXPECT_EQ(s.chol, U);  // nothing left below the diagonal
  const Matrix H = qp.Q + s.sigma * Matrix::Identity(n, n);
  EXPECT_LT(inf_norm(U.transpose() * U - H), 1e-12 * (1.0 + inf_norm(H)));
}

INSTANTIATE_TEST_SUITE_P(
    Das, DasFactor,
    ::testing::Values(FactorCase{"positive_definite", {}, 0.0, true, 0.0},
                      FactorCase{"escalated", {}, 1e-3, true, 1e-3},
                      FactorCase{"zero", {0.0, 0.0, 0.0}, 0.0, true, 1e-6},
                      // The first regularisation is relative to the largest diagonal entry.
                      FactorCase{"singular_large_diagonal", {100.0, 0.0, 0.0}, 0.0, true, 1e-4},
                      FactorCase{"singular_small_diagonal", {0.5, 0.0}, 0.0, true, 1e-6},
                      // Factorable but with a pivot ratio below kCholRatioTol.
                      FactorCase{"ill_conditioned", {1.0, 1e-12}, 0.0, true, 1e-6},
                      // sigma doubles from 1e-6: after kMaxRegIncreases = 17 increases the
                      // last shift tried is 2^16 * 1e-6, and a failure there leaves the next
                      // doubling behind.
                      FactorCase{"needs_the_last_attempt", {1.0, -0.05}, 0.0, true, 65536e-6},
                      FactorCase{"out_of_attempts", {1.0, -0.1}, 0.0, false, 131072e-6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DasNormals, UnitLengthAndBoundsScaleWithTheirLength) {
  // Equality rows, hard rows, weighted rows, a zero-weight row and a zero row,
  // under a positive definite H, a diagonal one (factored entry by entry) and
  // H = 0 (where sigma > 0).
  QP qp = testing::RandomFeasible(108, 5, 2, 6, 1.0);
  qp.rho << 0.5, 2.0, kInf, 0.0, kInf, 3.0;
  qp.G.row(5).setZero();
  Matrix C(5, 8);
  C << qp.A.transpose(), qp.G.transpose();
  const std::pair<const char*, Matrix> hessians[] = {
      {"H positive definite", qp.Q},
      {"H diagonal", Vector::LinSpaced(5, 0.25, 40.0).asDiagonal()},
      {"H = 0", Matrix::Zero(5, 5)}};
  for (const auto& [name, hessian] : hessians) {
    SCOPED_TRACE(name);
    const bool linear = hessian.isZero(0.0);
    qp.Q = hessian;
    const Form s = Factor(qp, 0.0);
    ASSERT_TRUE(s.ok);
    // H = 0 shifted by sigma is diagonal too.
    EXPECT_EQ(s.diagonal, hessian.isDiagonal(0.0));
    EXPECT_EQ(s.sigma > 0.0, linear);
    EXPECT_LT(
        inf_norm(Matrix(s.chol.transpose() * s.chol) - qp.Q - s.sigma * Matrix::Identity(5, 5)),
        1e-12 * (1.0 + inf_norm(qp.Q)));
    // ||U^-T c||^2 = c' (H + sigma I)^-1 c, computed without the factor.
    const Matrix H = qp.Q + s.sigma * Matrix::Identity(5, 5);
    const Matrix K = C.transpose() * H.fullPivLu().solve(C);
    for (int i = 0; i < 8; ++i) {
      const double len = std::sqrt(K(i, i));
      if (i == 7) {
        EXPECT_EQ(s.inv_norm[i], 1.0);
        EXPECT_EQ(s.W.col(i).norm(), 0.0);
        EXPECT_EQ(s.upper[i], 0.0);  // len * rho = 0 * 3
        continue;
      }
      EXPECT_NEAR(s.W.col(i).norm(), 1.0, 1e-14) << "row " << i;
      EXPECT_NEAR(s.inv_norm[i] * len, 1.0, 1e-10) << "row " << i;
      const double expected = i < 2 ? kInf : std::isinf(qp.rho[i - 2]) ? kInf : len * qp.rho[i - 2];
      if (std::isinf(expected)) {
        EXPECT_EQ(s.upper[i], kInf) << "row " << i;
      } else {
        EXPECT_NEAR(s.upper[i], expected, 1e-10 * (1.0 + expected)) << "row " << i;
      }
    }
    // The normals carry the geometry of (H + sigma I)^-1: W'W = N K N.
    const Matrix WtW = s.W.leftCols(7).transpose() * s.W.leftCols(7);
    const Vector nu = s.inv_norm.head(7);
    EXPECT_LT(inf_norm(WtW - nu.asDiagonal() * K.topLeftCorner(7, 7) * nu.asDiagonal()), 1e-10);
  }
}

}  // namespace
}  // namespace cordavex
