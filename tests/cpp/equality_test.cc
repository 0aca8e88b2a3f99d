// Tests of the equality-constrained QP kernels and the equality certificate.
// Residuals are recomputed here from the data with plain Eigen expressions, so
// a fault in ComputeEqualityKKT cannot hide a fault in the solvers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/dense.h"
#include "common/norms.h"
#include "equality/eq_certificate.h"
#include "equality/equality_kkt.h"
#include "equality/equality_qp.h"
#include "test_problems.h"

namespace cordavex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Matrix NoRows(Eigen::Index n) { return Matrix(0, n); }
Vector Empty() { return Vector(0); }

Matrix Gaussian(Eigen::Index rows, Eigen::Index cols, std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Matrix M(rows, cols);
  for (Eigen::Index j = 0; j < cols; ++j) {
    for (Eigen::Index i = 0; i < rows; ++i) M(i, j) = normal(rng);
  }
  return M;
}

std::vector<double> AsStd(const Vector& v) { return {v.data(), v.data() + v.size()}; }

// Residuals of Q x + q + A'y = 0 and A x = b, each divided by the magnitude of
// the terms it sums (componentwise, at least 1), which is the size rounding
// errors scale with.
struct Residuals {
  double primal;
  double dual;
};

Residuals RelativeResiduals(const Matrix& Q, const Vector& q, const Matrix& A, const Vector& b,
                            const Vector& x, const Vector& y) {
  const Vector rd = Q * x + q + A.transpose() * y;
  const Vector rp = A * x - b;
  const Vector ax = A.cwiseAbs() * x.cwiseAbs();
  const Vector dual_terms =
      Q.cwiseAbs() * x.cwiseAbs() + q.cwiseAbs() + A.transpose().cwiseAbs() * y.cwiseAbs();
  const double sp = std::max({1.0, inf_norm(ax), inf_norm(b)});
  const double sd = std::max(1.0, inf_norm(dual_terms));
  return {inf_norm(rp) / sp, inf_norm(rd) / sd};
}

// Every case table below names its rows; the names label the tests and their
// failure messages.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---------------------------------------------------------------------------
// ComputeEqualityKKT on hand-computed points.

struct KktCase {
  std::string name;
  Matrix Q;
  Vector q;
  Matrix A;
  Vector b;
  Vector x;
  Vector y;
  // primal_res, primal_res_rel, dual_res, dual_res_rel, objective, gap, gap_rel
  std::vector<double> expected;
};

void PrintTo(const KktCase& c, std::ostream* os) { *os << c.name; }

class EqualityKktTest : public ::testing::TestWithParam<KktCase> {};

TEST_P(EqualityKktTest, MatchesHandComputedFields) {
  const KktCase& c = GetParam();
  const EqualityKKT k = ComputeEqualityKKT(c.Q, c.q, c.A, c.b, c.x, c.y);
  const double got[] = {k.primal_res, k.primal_res_rel, k.dual_res, k.dual_res_rel, k.objective,
                        k.gap,        k.gap_rel};
  const char* names[] = {"primal_res", "primal_res_rel", "dual_res", "dual_res_rel", "objective",
                         "gap",        "gap_rel"};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(names[i]);
    if (std::isnan(c.expected[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << got[i];
    } else {
      EXPECT_DOUBLE_EQ(got[i], c.expected[i]);
    }
  }
}

// Scales above 1 divide: Q x = (2, 4), A'y = (2, 2), A x = 2, x'Qx = 6, b'y = 6.
// Scales below 1 do not: with m = 0 and data under 1 the relative fields equal
// the absolute ones. A NaN multiplier reaches every field it enters.
INSTANTIATE_TEST_SUITE_P(Cases, EqualityKktTest,
                         ::testing::Values(KktCase{"ScalesAboveOne",
                                                   Matrix{{2, 0}, {0, 4}},
                                                   Vector{{1, -1}},
                                                   Matrix{{1, 1}},
                                                   Vector{{3}},
                                                   Vector{{1, 1}},
                                                   Vector{{2}},
                                                   {1.0, 1.0 / 3.0, 5.0, 1.25, 3.0, 12.0, 2.0}},
                                           KktCase{"NoRowsScalesBelowOne",
                                                   Matrix{{0.5, 0}, {0, 0.25}},
                                                   Vector{{0.5, -0.25}},
                                                   NoRows(2),
                                                   Empty(),
                                                   Vector{{1, 0}},
                                                   Empty(),
                                                   {0.0, 0.0, 1.0, 1.0, 0.75, 1.0, 1.0}},
                                           KktCase{"NaNMultiplier",
                                                   Matrix{{2, 0}, {0, 4}},
                                                   Vector{{1, -1}},
                                                   Matrix{{1, 1}},
                                                   Vector{{3}},
                                                   Vector{{1, 1}},
                                                   Vector{{kNaN}},
                                                   {1.0, 1.0 / 3.0, kNaN, kNaN, 3.0, kNaN, kNaN}}),
                         CaseName<KktCase>);

// ---------------------------------------------------------------------------
// Small problems whose answers are known exactly.

struct ExactCase {
  std::string name;
  Matrix Q;
  Vector q;
  Matrix A;
  Vector b;
  double reg;
  Vector x;  // expected
  Vector y;  // expected (ignored when m = 0)
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class SolveEqualityExactTest : public ::testing::TestWithParam<ExactCase> {};

TEST_P(SolveEqualityExactTest, ReturnsKnownSolution) {
  const ExactCase& c = GetParam();
  Vector x, y;
  SolveEqualityQP(c.Q, c.q, c.A, c.b, c.reg, false, x, y);
  ASSERT_EQ(x.size(), c.x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    EXPECT_NEAR(x[i], c.x[i], 1e-14 * std::max(1.0, std::abs(c.x[i]))) << "x[" << i << "]";
  }
  if (c.b.size() > 0) {
    ASSERT_EQ(y.size(), c.y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i)
      EXPECT_NEAR(y[i], c.y[i], 1e-14) << "y[" << i << "]";
  }
}

// Each case defeats the Cholesky of Q + reg I and so exercises a fallback.
// m = 0: the pivoted LDL' solve zeroes the components on zero pivots; a
// subnormal pivot of 1e-308 is still above 1/DBL_MAX and is divided by.
// m > 0: Q singular but positive on the null space of A; the KKT matrix is
// nonsingular and its QR solve is exact: x = (-1, 3), and y = -2 from
// 0 + 2 + y = 0 in the second dual row.
INSTANTIATE_TEST_SUITE_P(
    Cases, SolveEqualityExactTest,
    ::testing::Values(ExactCase{"ZeroHessian", Matrix::Zero(3, 3), Vector{{1, -2, 3}}, NoRows(3),
                                Empty(), 0.0, Vector::Zero(3), Empty()},
                      ExactCase{"SingularHessian", Matrix{{2, 0}, {0, 0}}, Vector{{-2, 5}},
                                NoRows(2), Empty(), 0.0, Vector{{1, 0}}, Empty()},
                      ExactCase{"SubnormalPivot", Matrix{{1e-308, 0}, {0, 0}}, Vector{{-1e-300, 1}},
                                NoRows(2), Empty(), 0.0, Vector{{1e8, 0}}, Empty()},
                      ExactCase{"KktFallback", Matrix{{1, 0}, {0, 0}}, Vector{{1, 2}},
                                Matrix{{0, 1}}, Vector{{3}}, 0.0, Vector{{-1, 3}}, Vector{{-2}}}),
    CaseName<ExactCase>);

// ---------------------------------------------------------------------------
// The range-space method declines, and leaves its outputs alone.

struct DeclineCase {
  std::string name;
  Matrix Q;
  Vector q;
  Matrix A;
  Vector b;
  double reg;
};

void PrintTo(const DeclineCase& c, std::ostream* os) { *os << c.name; }

class RangeSpaceDeclineTest : public ::testing::TestWithParam<DeclineCase> {};

TEST_P(RangeSpaceDeclineTest, ReturnsFalseAndKeepsOutputs) {
  const DeclineCase& c = GetParam();
  const Vector x0{{7, 7, 7}};
  const Vector y0{{9}};
  Vector x = x0, y = y0;
  EXPECT_FALSE(RangeSpaceEqualityQP(c.Q, c.q, c.A, c.b, c.reg, false, x, y, 20));
  EXPECT_EQ(AsStd(x), AsStd(x0));
  EXPECT_EQ(AsStd(y), AsStd(y0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeSpaceDeclineTest,
    ::testing::Values(DeclineCase{"ZeroHessian", Matrix::Zero(2, 2), Vector{{1, 1}}, NoRows(2),
                                  Empty(), 0.0},
                      DeclineCase{"IndefiniteHessian", Matrix{{1, 0}, {0, -1}}, Vector{{1, 1}},
                                  Matrix{{1, 1}}, Vector{{1}}, 1e-6},
                      DeclineCase{"NaNInLinearTermNoRows", Matrix::Identity(2, 2),
                                  Vector{{1, kNaN}}, NoRows(2), Empty(), 0.0},
                      DeclineCase{"NaNInLinearTerm", Matrix::Identity(2, 2), Vector{{kNaN, 1}},
                                  Matrix{{1, 1}}, Vector{{1}}, 0.0}),
    CaseName<DeclineCase>);

// After the range-space method declines on a NaN, the fallbacks (LDL' for
// m = 0, KKT QR for m > 0) return NaNs, and the KKT record carries them so that
// no tolerance test can pass.
TEST(SolveEqualityQP, NaNInLinearTermReachesKktRecord) {
  for (const int m : {0, 1}) {
    SCOPED_TRACE("m = " + std::to_string(m));
    const Matrix Q = Matrix::Identity(2, 2);
    const Vector q{{kNaN, 1}};
    const Matrix A = m == 0 ? NoRows(2) : Matrix{{1, 1}};
    const Vector b = m == 0 ? Empty() : Vector{{1}};
    Vector x, y;
    SolveEqualityQP(Q, q, A, b, 0.0, false, x, y);
    ASSERT_EQ(x.size(), 2);
    EXPECT_TRUE(x.hasNaN());
    const EqualityKKT k = ComputeEqualityKKT(Q, q, A, b, x, m == 0 ? Empty() : y);
    EXPECT_TRUE(std::isnan(k.dual_res));
    EXPECT_TRUE(std::isnan(k.dual_res_rel));
    EXPECT_TRUE(std::isnan(k.gap));
    EXPECT_FALSE(k.dual_res < 1e-6);
  }
}

// ---------------------------------------------------------------------------
// Iterative refinement.

// H = Q + 1e-6 I perturbs the smallest curvature 1e-3 by a factor 1e-3, so the
// first solve alone leaves a residual of Q x + q near 1e-6 relative; each
// correction contracts the error by about 1e-3, and refinement against Q
// reaches rounding level.
TEST(RangeSpaceEqualityQP, RefinementRemovesRegularisationBias) {
  std::mt19937 rng(11);
  const int n = 40;
  const Eigen::HouseholderQR<Matrix> orth(Gaussian(n, n, rng));
  const Matrix U = orth.householderQ();
  const Vector eig =
      Vector::LinSpaced(n, -3.0, 0.0).unaryExpr([](double e) { return std::pow(10.0, e); });
  Matrix Q = U * eig.asDiagonal() * U.transpose();
  Q = (0.5 * (Q + Q.transpose())).eval();
  const Vector q = Gaussian(n, 1, rng);
  const Matrix A = NoRows(n);
  const Vector b = Empty();

  Vector x, y;
  ASSERT_TRUE(RangeSpaceEqualityQP(Q, q, A, b, 1e-6, false, x, y, 0));
  EXPECT_GT(RelativeResiduals(Q, q, A, b, x, y).dual, 1e-9);

  ASSERT_TRUE(RangeSpaceEqualityQP(Q, q, A, b, 1e-6, false, x, y, 20));
  EXPECT_EQ(y.size(), 0);
  EXPECT_LT(RelativeResiduals(Q, q, A, b, x, y).dual, 1e-14);
}

// Two identical rows make S = A H^-1 A' singular. With rank_deficient the first
// shift 1e-8 max(1, max S_ii) makes it factorable; refinement against the
// unshifted system then drives A x - b to rounding level when b is consistent.
// When the two rows ask for different values (b_1 = b_0 + 2) no x does better
// than |A x - b| = 1: refinement stops once a correction fails to halve the
// residual, and the residual test the caller applies fails.
TEST(RangeSpaceEqualityQP, DuplicateRows) {
  std::mt19937 rng(5);
  const int n = 6;
  const Matrix B = Gaussian(n, n, rng);
  const Matrix Q = B * B.transpose() / n + Matrix::Identity(n, n);
  const Vector q = Gaussian(n, 1, rng);
  Matrix A = Gaussian(3, n, rng);
  A.row(1) = A.row(0);
  const Vector b_consistent = A * Gaussian(n, 1, rng);
  Vector b_inconsistent = b_consistent;
  b_inconsistent[1] += 2.0;

  Vector x, y;
  ASSERT_TRUE(RangeSpaceEqualityQP(Q, q, A, b_consistent, 0.0, true, x, y, 20));
  const Residuals r = RelativeResiduals(Q, q, A, b_consistent, x, y);
  EXPECT_LT(r.primal, 1e-14);
  EXPECT_LT(r.dual, 1e-14);

  ASSERT_TRUE(RangeSpaceEqualityQP(Q, q, A, b_inconsistent, 0.0, true, x, y, 20));
  EXPECT_TRUE(x.allFinite());
  const EqualityKKT k = ComputeEqualityKKT(Q, q, A, b_inconsistent, x, y);
  EXPECT_GE(k.primal_res, 1.0 - 1e-9);
  EXPECT_NEAR(k.primal_res, inf_norm(A * x - b_inconsistent), 1e-12);
}

// ---------------------------------------------------------------------------
// Random consistent problems, end to end with the certificate as the callers
// use it.

enum class Hessian {
  Definite,      // as generated: M M'/n + 0.1 I
  Semidefinite,  // rank n - m/2, positive on the null space of A
  Zero,          // m = n: the KKT matrix alone determines x
};

struct RandomCase {
  std::string name;
  int n;
  int m;
  int row_rank;  // rank of A; below m makes the rows dependent
  Hessian hessian;
  double reg;
  uint32_t seed;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class SolveEqualityRandomTest : public ::testing::TestWithParam<RandomCase> {};

TEST_P(SolveEqualityRandomTest, SolvesToRoundingLevel) {
  const RandomCase& c = GetParam();
  testing::QP qp = testing::RandomFeasible(c.seed, c.n, c.m, 0);
  std::mt19937 rng(c.seed);
  if (c.hessian == Hessian::Semidefinite) {
    const Matrix B = Gaussian(c.n, c.n - c.m / 2, rng);
    qp.Q = B * B.transpose() / c.n;
  } else if (c.hessian == Hessian::Zero) {
    qp.Q.setZero();
  }
  if (c.row_rank < c.m) {
    // The last rows become combinations of the first row_rank rows, and their
    // right-hand sides the same combinations, so the rows stay consistent.
    const int k = c.m - c.row_rank;
    const Matrix C = Gaussian(k, c.row_rank, rng);
    qp.A.bottomRows(k) = C * qp.A.topRows(c.row_rank);
    qp.b.tail(k) = C * qp.b.head(c.row_rank);
  }
  const Matrix& Q = qp.Q;
  const Vector& q = qp.q;
  const Matrix& A = qp.A;
  const Vector& b = qp.b;

  EqCertificate cert;
  cert.set_A(A);
  EXPECT_EQ(cert.rank_deficient, c.row_rank < c.m);
  EXPECT_LT(cert.bound(b), 1e-10);

  Vector x, y;
  SolveEqualityQP(Q, q, A, b, c.reg, cert.rank_deficient, x, y);
  ASSERT_EQ(x.size(), c.n);
  ASSERT_EQ(y.size(), c.m);
  const Residuals r = RelativeResiduals(Q, q, A, b, x, y);
  EXPECT_LT(r.primal, 1e-10);
  EXPECT_LT(r.dual, 1e-10);

  // The KKT record agrees with the residuals computed here.
  const EqualityKKT k = ComputeEqualityKKT(Q, q, A, b, x, y);
  const Vector rd = Q * x + q + A.transpose() * y;
  EXPECT_NEAR(k.dual_res, inf_norm(rd), 1e-12 * std::max(1.0, inf_norm(rd)));
  EXPECT_NEAR(k.primal_res, inf_norm(A * x - b), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SolveEqualityRandomTest,
    ::testing::Values(RandomCase{"Unconstrained", 30, 0, 0, Hessian::Definite, 0.0, 1},
                      RandomCase{"Definite", 50, 20, 20, Hessian::Definite, 0.0, 2},
                      RandomCase{"DefiniteRegularised", 80, 30, 30, Hessian::Definite, 1e-6, 3},
                      RandomCase{"SquareRows", 40, 40, 40, Hessian::Definite, 1e-6, 4},
                      RandomCase{"Semidefinite", 60, 20, 20, Hessian::Semidefinite, 1e-6, 5},
                      RandomCase{"DependentRows", 60, 30, 20, Hessian::Definite, 1e-6, 6},
                      RandomCase{"ZeroHessian", 30, 30, 30, Hessian::Zero, 0.0, 7},
                      RandomCase{"Large", 300, 75, 75, Hessian::Definite, 1e-6, 8},
                      RandomCase{"LargeSemidefinite", 300, 150, 150, Hessian::Semidefinite, 1e-6,
                                 9},
                      RandomCase{"LargeZeroHessian", 300, 300, 300, Hessian::Zero, 0.0, 10}),
    CaseName<RandomCase>);

// ---------------------------------------------------------------------------
// The equality certificate.

struct CertificateCase {
  std::string name;
  Matrix A;
  Vector b;
  bool rank_deficient;
  double bound;
};

void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.name; }

class EqCertificateTest : public ::testing::TestWithParam<CertificateCase> {};

TEST_P(EqCertificateTest, RankAndBound) {
  const CertificateCase& c = GetParam();
  EqCertificate cert;
  cert.set_A(c.A);
  EXPECT_EQ(cert.rows, c.A.rows());
  EXPECT_EQ(cert.cols, c.A.cols());
  EXPECT_EQ(cert.rank_deficient, c.rank_deficient);
  // A copy of A is kept only when the bound will need it.
  EXPECT_EQ(cert.a_copy.size(), c.rank_deficient ? c.A.size() : 0);
  EXPECT_NEAR(cert.bound(c.b), c.bound, 1e-15);
}

// Identical rows: the Gram matrix [1 1; 1 1] has pivots (1, 0), QR finds rank
// 1; for b = (1, 3) the least-squares solution is (2, 0), the residual (1, -1)
// and the bound sqrt(2)/sqrt(2) = 1. Nearly parallel rows: the Gram pivot ratio
// ~5e-13 is below the floor, but QR still resolves rank 2. More rows than
// columns always go to QR; for b = (1, 1, 5) the least-squares solution is
// (2, 2) with residual (1, 1, -1), giving sqrt(3)/sqrt(3) = 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqCertificateTest,
    ::testing::Values(CertificateCase{"NoRows", NoRows(3), Empty(), false, 0.0},
                      CertificateCase{"Identity", Matrix::Identity(2, 2), Vector{{3, -7}}, false,
                                      0.0},
                      CertificateCase{"DuplicateRowsConsistent", Matrix{{1, 0}, {1, 0}},
                                      Vector{{1, 1}}, true, 0.0},
                      CertificateCase{"DuplicateRowsInconsistent", Matrix{{1, 0}, {1, 0}},
                                      Vector{{1, 3}}, true, 1.0},
                      CertificateCase{"NearlyParallelRows", Matrix{{1, 0}, {1, 1e-6}},
                                      Vector{{1, 3}}, false, 0.0},
                      CertificateCase{"TallConsistent", Matrix{{1, 0}, {0, 1}, {1, 1}},
                                      Vector{{1, 1, 2}}, true, 0.0},
                      CertificateCase{"TallInconsistent", Matrix{{1, 0}, {0, 1}, {1, 1}},
                                      Vector{{1, 1, 5}}, true, 1.0}),
    CaseName<CertificateCase>);

}  // namespace
}  // namespace cordavex
