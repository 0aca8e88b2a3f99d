// The Ruiz equilibration of the das solver's KKT matrix (EquilibrateKkt) on
// problems whose scalings can be followed by hand, and on badly scaled ones,
// where the scalings must stay positive and consistent with the scaled data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>

#include "common/norms.h"
#include "das/equilibrate.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::QP;

constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::operator<<;

// Row-major entries.
Matrix Mat(int rows, int cols, std::initializer_list<double> entries) {
  Matrix M(rows, cols);
  auto it = entries.begin();
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) M(i, j) = *it++;
  return M;
}

Vector Vec(std::initializer_list<double> v) {
  return Vector::Map(std::data(v), static_cast<Eigen::Index>(v.size()));
}

// H = (Q + Q')/2 and C = [A' G'] as the solver forms them, equilibrated.
struct Equilibrated {
  Matrix H, C;
  das::KktScaling scaling;
  Vector rho_s;
};

Equilibrated Equilibrate(const QP& qp, bool ruiz) {
  Equilibrated e;
  e.H = 0.5 * (qp.Q + qp.Q.transpose());
  e.C.resize(qp.n(), qp.m() + qp.p());
  e.C << qp.A.transpose(), qp.G.transpose();
  das::EquilibrateKkt(ruiz, qp.rho, e.H, e.C, e.scaling, e.rho_s);
  return e;
}

// Problems whose scalings can be followed by hand.
struct RuizCase {
  const char* name;
  Matrix Q, A, G;
  Vector D, E;
  double c;
};

class DasEquilibrateByHand : public ::testing::TestWithParam<RuizCase> {};

TEST_P(DasEquilibrateByHand, MatchesHandScaling) {
  const RuizCase& c = GetParam();
  const int n = static_cast<int>(c.Q.rows()), m = static_cast<int>(c.A.rows()),
            p = static_cast<int>(c.G.rows());
  testing::QP qp;
  qp.Q = c.Q;
  qp.q = Vector::Zero(n);
  qp.A = c.A;
  qp.b = Vector::Zero(m);
  qp.G = c.G;
  qp.h = Vector::Zero(p);
  qp.rho = Vector::Constant(p, 2.0);
  const Equilibrated s = Equilibrate(qp, true);
  EXPECT_LE(inf_norm(s.scaling.col - c.D), 1e-15 * inf_norm(c.D));
  EXPECT_LE(inf_norm(s.scaling.row - c.E), 1e-15 * inf_norm(c.E));
  EXPECT_NEAR(s.scaling.cost, c.c, 1e-14 * c.c);
  const Matrix H = c.c * c.D.asDiagonal() * c.Q * c.D.asDiagonal();
  EXPECT_LE(inf_norm(s.H - H), 1e-12 * inf_norm(H));
  if (p > 0) {
    EXPECT_LT(inf_norm(s.rho_s - c.c * 2.0 * c.E.tail(p).cwiseInverse()), 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Das, DasEquilibrateByHand,
    ::testing::Values(
        // Every row of [H Cs; Cs' 0] already has infinity norm 1: nothing moves.
        RuizCase{"equilibrated", Matrix::Identity(3, 3), Mat(1, 3, {1, 0, 0}),
                 Mat(2, 3, {0, 1, -1, 1, 1, 0}), Vec({1, 1, 1}), Vec({1, 1, 1}), 1.0},
        // Norm 1.0015: every factor is within kRuizTol of 1, so none is applied.
        RuizCase{"within_tolerance", 1.0015 * Matrix::Identity(2, 2), Matrix(0, 2),
                 Mat(1, 2, {1.0015, 0}), Vec({1, 1}), Vec({1}), 1.0},
        // A row norm below 1e-4 is left alone.
        RuizCase{"tiny_row", Matrix::Identity(2, 2), Matrix(0, 2), Mat(1, 2, {1e-5, 0}),
                 Vec({1, 1}), Vec({1}), 1.0},
        // The norm 1e6 shrinks by exactly 0.01 in the first pass, the 100 it
        // leaves by 1/sqrt(100) in the second; the zero row keeps E = 1.
        RuizCase{"huge_row", Mat(2, 2, {4, 0, 0, 1}), Matrix(0, 2), Mat(2, 2, {1e6, 0, 0, 0}),
                 Vec({0.001, 1}), Vec({0.001, 1}), 1.0},
        // H = 1e8: the first pass leaves 1e4, the cost scaling brings it to 1.
        RuizCase{"cost_scaling", Mat(1, 1, {1e8}), Matrix(0, 1), Matrix(0, 1), Vec({0.01}),
                 Vector(0), 1e-4},
        // Q = 0: the variables follow the constraint columns, c stays 1.
        RuizCase{"linear_program", Matrix::Zero(2, 2), Matrix(0, 2), Mat(2, 2, {4, 0, 0, 0.25}),
                 Vec({0.5, 2}), Vec({0.5, 2}), 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DasEquilibrate, ScaleOffKeepsTheCallersData) {
  QP qp = testing::RandomFeasible(109, 6, 2, 5, 3.0);
  qp.rho[1] = kInf;
  const Equilibrated s = Equilibrate(qp, false);
  const Matrix S = 0.5 * (qp.Q + qp.Q.transpose());
  Matrix C(6, 7);
  C << qp.A.transpose(), qp.G.transpose();
  EXPECT_EQ(s.H, S);
  EXPECT_EQ(s.C, C);
  EXPECT_EQ(s.rho_s, qp.rho);
  EXPECT_EQ(s.scaling.col, Vector::Ones(6));
  EXPECT_EQ(s.scaling.row, Vector::Ones(7));
  EXPECT_EQ(s.scaling.cost, 1.0);
}

TEST(DasEquilibrate, OnlyTheSymmetricPartOfQCounts) {
  // The solver equilibrates S = (Q + Q')/2: a solve of Q and one of S give
  // the same point and multipliers, bit for bit.
  QP qp = testing::RandomFeasible(109, 6, 2, 5, 3.0);
  qp.rho[1] = kInf;
  // A skew-symmetric part, which leaves S positive definite.
  qp.Q(0, 5) += 7.0;
  qp.Q(5, 0) -= 7.0;
  QP symmetric = qp;
  symmetric.Q = 0.5 * (qp.Q + qp.Q.transpose());
  for (const int64_t ruiz : {0, 1}) {
    testing::CallOptions options;
    options.ruiz = ruiz;
    const Solution a = testing::CallSolve(Method::Das, qp, options).nominal;
    const Solution b = testing::CallSolve(Method::Das, symmetric, options).nominal;
    ASSERT_EQ(a.status, Status::Solved);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.z, b.z);
  }
}

TEST(DasEquilibrate, BadlyScaledProblemsKeepPositiveConsistentScalings) {
  for (const uint32_t seed : {110u, 111u, 112u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    QP qp = testing::RandomFeasible(seed, 8, 3, 10, 1.5);
    // Rows and variables spread over twelve orders of magnitude, one zero row,
    // one hard row.
    for (int i = 0; i < 8; ++i) {
      const double f = std::pow(10.0, i - 4);
      qp.Q.row(i) *= f;
      qp.Q.col(i) *= f;
      qp.A.col(i) *= f;
      qp.G.col(i) *= f;
    }
    for (int i = 0; i < 10; ++i) qp.G.row(i) *= std::pow(10.0, 2 * (i % 4) - 3);
    qp.A.row(1) *= 1e5;
    qp.G.row(6).setZero();
    qp.rho[2] = kInf;
    const Equilibrated s = Equilibrate(qp, true);
    const Vector& D = s.scaling.col;
    const Vector& E = s.scaling.row;
    const double c = s.scaling.cost;
    EXPECT_GT(D.minCoeff(), 0.0);
    EXPECT_GT(E.minCoeff(), 0.0);
    EXPECT_GT(c, 0.0);
    EXPECT_LE(c, 1.0);
    EXPECT_EQ(E[3 + 6], 1.0);  // the zero row
    EXPECT_EQ(s.rho_s[2], kInf);
    const Matrix S = 0.5 * (qp.Q + qp.Q.transpose());
    Matrix C(8, 13);
    C << qp.A.transpose(), qp.G.transpose();
    const Matrix H = c * D.asDiagonal() * S * D.asDiagonal();
    const Matrix Cs = D.asDiagonal() * C * E.asDiagonal();
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) EXPECT_NEAR(s.H(i, j), H(i, j), 1e-13 * std::abs(H(i, j)));
    for (int j = 0; j < 13; ++j)
      for (int i = 0; i < 8; ++i) EXPECT_NEAR(s.C(i, j), Cs(i, j), 1e-13 * std::abs(Cs(i, j)));
    for (int j = 0; j < 10; ++j)
      if (j != 2) {
        EXPECT_NEAR(s.rho_s[j], c * qp.rho[j] / E[3 + j], 1e-13 * s.rho_s[j]);
      }
    // The equilibration narrows the spread of the KKT row norms by orders of magnitude.
    auto spread = [](const Matrix& Hm, const Matrix& Cm) {
      Vector rows(Hm.rows() + Cm.cols());
      for (int j = 0; j < Hm.rows(); ++j)
        rows[j] = std::max(Hm.row(j).cwiseAbs().maxCoeff(), Cm.row(j).cwiseAbs().maxCoeff());
      for (int i = 0; i < Cm.cols(); ++i) rows[Hm.rows() + i] = Cm.col(i).cwiseAbs().maxCoeff();
      double lo = kInf, hi = 0.0;
      for (double r : rows)
        if (r > 0.0) lo = std::min(lo, r), hi = std::max(hi, r);
      return hi / lo;
    };
    EXPECT_LT(spread(s.H, s.C), 1e-3 * spread(S, C));
  }
}

}  // namespace
}  // namespace cordavex
