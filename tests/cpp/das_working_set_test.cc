// The linear algebra of the das solver: the factorisation of H and the
// normalised normals, the LDL' factors of the working-set Gram matrix under
// additions and removals, the rebuilds, the bound bookkeeping of set_state and
// the Ruiz equilibration. Every factor is checked against the matrix it claims
// to factor, formed directly in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/norms.h"
#include "das/solver.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using RowState = das::Solver::RowState;
using testing::QP;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Cases print as their name when a test fails.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
  return os << c.name;
}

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

// setup, equilibration off (so the scaled data are the caller's), factor(0).
void Factor(das::Solver& s, const QP& qp) {
  testing::SetUp(s, qp);
  s.settings.scale = false;
  s.equilibrate();
  ASSERT_TRUE(s.factor(0.0));
}

// W_rows' W_rows, straight from the normals.
Matrix GramOf(const das::Solver& s, const std::vector<int32_t>& rows) {
  Matrix W(s.n, rows.size());
  for (size_t t = 0; t < rows.size(); ++t) W.col(t) = s.normals.col(rows[t]);
  return W.transpose() * W;
}

Matrix UnitLower(const das::Solver& s, int k) {
  Matrix L = Matrix::Identity(k, k);
  L.triangularView<Eigen::StrictlyLower>() =
      s.ws_L.topLeftCorner(k, k).triangularView<Eigen::StrictlyLower>();
  return L;
}

// The multiplier each test hands to add_row for `row`, so that the position
// bookkeeping of ws_mult can be followed.
double Tag(int32_t row) { return 0.25 + row; }

// The working set holds `rows`, its Gram matrix and factors match W_ws' W_ws,
// and refactor_from(0) recomputes the same factors (the solver is restored).
void ExpectFactorsMatch(das::Solver& s, const std::vector<int32_t>& rows) {
  const int k = static_cast<int>(rows.size());
  ASSERT_EQ(s.ws, rows);
  const Matrix M = GramOf(s, rows);
  const Matrix L = UnitLower(s, k);
  const Vector D = s.ws_D.head(k);
  EXPECT_LT(inf_norm(L * D.asDiagonal() * L.transpose() - M), 1e-12);
  EXPECT_LT(inf_norm(s.ws_gram.topLeftCorner(k, k) - M), 1e-15);
  for (int t = 0; t < k; ++t) EXPECT_EQ(s.ws_mult[t], Tag(rows[t])) << "position " << t;

  const Matrix saved_L = s.ws_L;
  const Vector saved_D = s.ws_D;
  s.refactor_from(0);
  EXPECT_LT(inf_norm(UnitLower(s, k) - L), 1e-11);
  EXPECT_LT(inf_norm(s.ws_D.head(k) - D), 1e-12);
  s.ws_L = saved_L;
  s.ws_D = saved_D;
}

// With every pivot clear of zero, ldl_solve solves M x = r, and leaves L^-1 r in
// its right-hand side.
void ExpectLdlSolves(das::Solver& s, const std::vector<int32_t>& rows) {
  const int k = static_cast<int>(rows.size());
  if (k == 0 || s.ws_D.head(k).minCoeff() <= das::kPivotTol) return;
  const Matrix M = GramOf(s, rows);
  const Vector r = Vector::LinSpaced(k, 1.0, -2.0);
  Vector rhs = Vector::Zero(s.n + 1), out = Vector::Zero(s.n + 1);
  rhs.head(k) = r;
  s.ldl_solve(k, rhs, out);
  EXPECT_LT(inf_norm(M * out.head(k) - r), 1e-10 * (1.0 + inf_norm(out.head(k))));
  EXPECT_LT(inf_norm(UnitLower(s, k) * rhs.head(k) - r), 1e-12);
}

// n = 6. Rows 0..7 are random; row 8 is twice row 1, row 9 is zero and row 10
// is row 2 + row 3, so those three depend on rows already present.
QP Pool() {
  QP qp = testing::RandomFeasible(101, 6, 0, 8, 2.0);
  qp.G.conservativeResize(11, Eigen::NoChange);
  qp.G.row(8) = 2.0 * qp.G.row(1);
  qp.G.row(9).setZero();
  qp.G.row(10) = qp.G.row(2) + qp.G.row(3);
  qp.h.conservativeResize(11);
  qp.h.tail(3).setOnes();
  qp.rho = Vector::Constant(11, 2.0);
  return qp;
}

struct Op {
  bool add;
  int32_t index;     // the row to add, or the position to remove
  bool independent;  // the expected result of add_row
};
Op Add(int32_t row, bool independent = true) { return {true, row, independent}; }
Op Remove(int32_t position) { return {false, position, true}; }

struct Sequence {
  const char* name;
  std::vector<Op> ops;
};

class DasWorkingSetSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(DasWorkingSetSequence, FactorsFollowAddsAndRemoves) {
  das::Solver s;
  Factor(s, Pool());
  std::vector<int32_t> rows;
  for (const Op& op : GetParam().ops) {
    SCOPED_TRACE((op.add ? "add row " : "remove position ") + std::to_string(op.index));
    if (op.add) {
      EXPECT_EQ(s.add_row(op.index, Tag(op.index)), op.independent);
      rows.push_back(op.index);
    } else {
      const int k = static_cast<int>(rows.size());
      const bool last = op.index == k - 1;
      const Matrix L = s.ws_L.topLeftCorner(k - 1, k - 1);
      const Vector D = s.ws_D.head(k - 1);
      s.remove_at(op.index);
      rows.erase(rows.begin() + op.index);
      if (last) {
        // Dropping the last position leaves the factors of the others untouched.
        const Matrix after = s.ws_L.topLeftCorner(k - 1, k - 1);
        for (int r = 0; r < k - 1; ++r)
          for (int col = 0; col < r; ++col) EXPECT_EQ(after(r, col), L(r, col));
        EXPECT_EQ(s.ws_D.head(k - 1), D);
      }
    }
    ExpectFactorsMatch(s, rows);
    ExpectLdlSolves(s, rows);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Das, DasWorkingSetSequence,
    ::testing::Values(
        Sequence{"remove_first", {Add(0), Add(1), Add(2), Add(3), Add(4), Remove(0), Remove(0)}},
        Sequence{"remove_middle",
                 {Add(0), Add(1), Add(2), Add(3), Add(4), Add(5), Remove(2), Remove(2), Add(6),
                  Remove(1)}},
        Sequence{"remove_last", {Add(0), Add(1), Add(2), Add(3), Remove(3), Remove(2), Add(4)}},
        Sequence{"interleaved",
                 {Add(3), Add(0), Remove(1), Add(5), Add(1), Add(2), Remove(0), Add(4), Remove(3),
                  Add(6), Add(7), Remove(2), Remove(0), Add(0)}},
        Sequence{"empty_again", {Add(4), Remove(0), Add(2), Add(7), Remove(1), Remove(0), Add(1)}},
        // A row that depends on the set is kept with a zero pivot; removing the
        // row it copies makes it independent again, removing it restores the rest.
        Sequence{"copy_then_remove_original", {Add(0), Add(1), Add(8, false), Remove(1), Add(2)}},
        Sequence{"copy_then_remove_copy", {Add(0), Add(1), Add(8, false), Remove(2), Add(2)}},
        Sequence{"combination_then_remove_part",
                 {Add(2), Add(3), Add(10, false), Remove(0), Add(4)}},
        // A zero row has a zero pivot, and a removal before it cannot lift it.
        Sequence{"zero_row", {Add(0), Add(9, false), Remove(0), Remove(0), Add(5)}},
        // n + 1 rows in six dimensions: the seventh always depends on the others.
        Sequence{"full_then_drain",
                 {Add(0), Add(1), Add(2), Add(3), Add(4), Add(5), Add(6, false), Remove(0),
                  Remove(5), Remove(2), Remove(0)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DasWorkingSet, RandomSequenceKeepsFactors) {
  // Long random runs of rank-one updates on twelve unit normals in R^12,
  // never more than nine at once so that the set stays well conditioned.
  const QP qp = testing::RandomFeasible(102, 12, 0, 20, 1.0);
  das::Solver s;
  Factor(s, qp);
  std::mt19937 rng(7);
  std::vector<int32_t> rows;
  for (int step = 0; step < 300; ++step) {
    const int k = static_cast<int>(rows.size());
    const bool add = k == 0 || (k < 9 && rng() % 2 == 0);
    if (add) {
      int32_t row;
      do {
        row = static_cast<int32_t>(rng() % 20);
      } while (std::find(rows.begin(), rows.end(), row) != rows.end());
      ASSERT_TRUE(s.add_row(row, Tag(row)));
      rows.push_back(row);
    } else {
      const int32_t position = static_cast<int32_t>(rng() % k);
      s.remove_at(position);
      rows.erase(rows.begin() + position);
    }
    SCOPED_TRACE("step " + std::to_string(step));
    ExpectFactorsMatch(s, rows);
    ExpectLdlSolves(s, rows);
    if (HasFailure()) return;
  }
}

TEST(DasWorkingSet, RefactorWorkingSetSortsRows) {
  // Rows 0..2 are equality rows, 3..8 inequality rows.
  const QP qp = testing::RandomFeasible(103, 6, 3, 6, 2.0);
  das::Solver s;
  Factor(s, qp);
  s.state[5] = RowState::Active;
  s.state[7] = RowState::Active;
  for (int32_t row : {7, 2, 5}) ASSERT_TRUE(s.add_row(row, Tag(row)));
  s.refactor_working_set();
  ExpectFactorsMatch(s, {2, 5, 7});
  EXPECT_EQ(s.num_eq_kept, 1);
  for (int32_t row : {2, 5, 7}) EXPECT_EQ(s.mult[row], Tag(row));
  EXPECT_EQ(s.state[5], RowState::Active);
  EXPECT_EQ(s.state[7], RowState::Active);
  EXPECT_EQ(inf_norm(s.bound_shift), 0.0);
}

// An inequality row marked Active that cannot join the set because it depends
// on a row already there.
struct DependentActive {
  const char* name;
  bool rebuild;     // rebuild_working_set, else refactor_working_set
  double weight;    // of the dependent row
  double fraction;  // its multiplier as a fraction of its bound (or as is, for rho = inf)
  RowState expected;
};

class DasDependentActive : public ::testing::TestWithParam<DependentActive> {};

TEST_P(DasDependentActive, HeldAtItsBoundOnlyAboveHalf) {
  const DependentActive c = GetParam();
  // n = 4, no equality rows; row 1 is three times row 0, row 2 is independent.
  QP qp = testing::RandomFeasible(104, 4, 0, 3);
  qp.G.row(1) = 3.0 * qp.G.row(0);
  qp.rho << kInf, c.weight, kInf;
  das::Solver s;
  Factor(s, qp);
  const double mult1 = std::isfinite(c.weight) ? c.fraction * s.upper[1] : c.fraction;
  s.state[0] = RowState::Active;
  s.state[1] = RowState::Active;
  if (c.rebuild) {
    s.mult[0] = Tag(0);
    s.mult[1] = mult1;
    s.rebuild_working_set();
  } else {
    ASSERT_TRUE(s.add_row(0, Tag(0)));
    ASSERT_FALSE(s.add_row(1, mult1));
    s.refactor_working_set();
  }
  ExpectFactorsMatch(s, {0});
  EXPECT_EQ(s.state[1], c.expected);
  EXPECT_EQ(s.state[2], RowState::Inactive);
  const Vector shift =
      c.expected == RowState::AtUpper ? Vector(-s.upper[1] * s.normals.col(1)) : Vector::Zero(4);
  EXPECT_LT(inf_norm(s.bound_shift - shift), 1e-14);
  if (!c.rebuild) {
    EXPECT_EQ(s.mult[1], c.expected == RowState::AtUpper ? s.upper[1] : 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Das, DasDependentActive,
    ::testing::Values(DependentActive{"rebuild_above_half", true, 2.0, 0.8, RowState::AtUpper},
                      DependentActive{"rebuild_below_half", true, 2.0, 0.3, RowState::Inactive},
                      DependentActive{"rebuild_beyond_bound", true, 2.0, 4.0, RowState::AtUpper},
                      DependentActive{"rebuild_hard", true, kInf, 5.0, RowState::Inactive},
                      DependentActive{"refactor_above_half", false, 2.0, 0.8, RowState::AtUpper},
                      DependentActive{"refactor_below_half", false, 2.0, 0.3, RowState::Inactive},
                      DependentActive{"refactor_hard", false, kInf, 5.0, RowState::Inactive}),
    [](const auto& info) { return std::string(info.param.name); });

// Two equality rows that are multiples of each other: rows 0 and 1 are random,
// row 2 is `factor` times row 0 with right-hand side factor * b_0 + delta.
struct DuplicateEquality {
  const char* name;
  double factor;
  double delta;
  bool consistent;
};

class DasDuplicateEquality : public ::testing::TestWithParam<DuplicateEquality> {};

TEST_P(DasDuplicateEquality, SecondIsDependentAndCheckedForConsistency) {
  const DuplicateEquality c = GetParam();
  QP qp = testing::RandomFeasible(105, 4, 2, 2);
  qp.A.conservativeResize(3, Eigen::NoChange);
  qp.A.row(2) = c.factor * qp.A.row(0);
  qp.b.conservativeResize(3);
  qp.b[2] = c.factor * qp.b[0] + c.delta;
  das::Solver s;
  Factor(s, qp);
  // The least-distance right-hand side f = nu .* d + W' U^-T q, with D = E = 1, c = 1.
  s.ldp_rhs =
      s.inv_norm.cwiseProduct(s.con_rhs) +
      s.normals.transpose() * s.chol.transpose().triangularView<Eigen::Lower>().solve(s.lin);

  s.mult[0] = Tag(0);
  s.mult[1] = Tag(1);
  s.rebuild_working_set();
  ExpectFactorsMatch(s, {0, 1});
  EXPECT_EQ(s.state[0], RowState::Equality);
  EXPECT_EQ(s.state[1], RowState::Equality);
  EXPECT_EQ(s.state[2], RowState::Dependent);
  EXPECT_EQ(s.num_eq_kept, 2);
  EXPECT_EQ(s.num_eq_dependent, 1);
  EXPECT_EQ(s.equalities_consistent(), c.consistent);

  // A second rebuild starts from the dependent state and reaches the same set.
  s.rebuild_working_set();
  EXPECT_EQ(s.state[2], RowState::Dependent);
  EXPECT_EQ(s.num_eq_dependent, 1);
}

INSTANTIATE_TEST_SUITE_P(Das, DasDuplicateEquality,
                         ::testing::Values(DuplicateEquality{"identical", 1.0, 0.0, true},
                                           DuplicateEquality{"within_tolerance", 1.0, 0.5e-9, true},
                                           DuplicateEquality{"different", 1.0, 1e-6, false},
                                           DuplicateEquality{"negated_multiple", -3.0, 0.0, true},
                                           DuplicateEquality{"negated_multiple_different", -3.0,
                                                             -4e-9, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DasWorkingSet, SetStateKeepsBoundShift) {
  QP qp = testing::RandomFeasible(106, 4, 1, 5, 1.0);
  qp.rho << 0.5, 1.0, 2.0, 3.0, 0.0;
  das::Solver s;
  Factor(s, qp);
  std::vector<RowState> expected = s.state;
  const std::vector<std::pair<int32_t, RowState>> changes = {
      {1, RowState::AtUpper}, {2, RowState::AtUpper}, {1, RowState::Active},
      {3, RowState::AtUpper}, {3, RowState::AtUpper}, {2, RowState::Inactive},
      {4, RowState::Active},  {4, RowState::AtUpper}, {1, RowState::AtUpper},
      {5, RowState::AtUpper}, {3, RowState::Active},  {5, RowState::Inactive}};
  for (const auto& [row, state] : changes) {
    s.set_state(row, state);
    expected[row] = state;
    ASSERT_EQ(s.state, expected);
    Vector shift = Vector::Zero(4);
    for (int32_t i = 1; i < 6; ++i)
      if (expected[i] == RowState::AtUpper) shift -= s.upper[i] * s.normals.col(i);
    EXPECT_LT(inf_norm(s.bound_shift - shift), 1e-14) << "after row " << row;
  }
}

// factor() on a given H (equilibration off): whether it succeeds and the sigma it ends with.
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
  das::Solver s;
  testing::SetUp(s, qp);
  s.settings.scale = false;
  s.equilibrate();
  EXPECT_EQ(s.factor(c.sigma0), c.ok);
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
  // under a positive definite H and under H = 0 (where sigma > 0).
  QP qp = testing::RandomFeasible(108, 5, 2, 6, 1.0);
  qp.rho << 0.5, 2.0, kInf, 0.0, kInf, 3.0;
  qp.G.row(5).setZero();
  for (const bool linear : {false, true}) {
    SCOPED_TRACE(linear ? "H = 0" : "H positive definite");
    if (linear) qp.Q.setZero();
    das::Solver s;
    Factor(s, qp);
    EXPECT_EQ(s.sigma > 0.0, linear);
    // ||U^-T c||^2 = c' (H + sigma I)^-1 c, computed without the factor.
    const Matrix H = qp.Q + s.sigma * Matrix::Identity(5, 5);
    const Matrix C = s.cons;
    const Matrix K = C.transpose() * H.fullPivLu().solve(C);
    for (int i = 0; i < 8; ++i) {
      const double len = std::sqrt(K(i, i));
      if (i == 7) {
        EXPECT_EQ(s.inv_norm[i], 1.0);
        EXPECT_EQ(s.normals.col(i).norm(), 0.0);
        EXPECT_EQ(s.upper[i], 0.0);  // len * rho = 0 * 3
        continue;
      }
      EXPECT_NEAR(s.normals.col(i).norm(), 1.0, 1e-14) << "row " << i;
      EXPECT_NEAR(s.inv_norm[i] * len, 1.0, 1e-10) << "row " << i;
      const double expected = i < 2 ? kInf : std::isinf(qp.rho[i - 2]) ? kInf : len * qp.rho[i - 2];
      if (std::isinf(expected)) {
        EXPECT_EQ(s.upper[i], kInf) << "row " << i;
      } else {
        EXPECT_NEAR(s.upper[i], expected, 1e-10 * (1.0 + expected)) << "row " << i;
      }
    }
    // The normals carry the geometry of (H + sigma I)^-1: W'W = N K N.
    const Matrix WtW = s.normals.leftCols(7).transpose() * s.normals.leftCols(7);
    const Vector nu = s.inv_norm.head(7);
    EXPECT_LT(inf_norm(WtW - nu.asDiagonal() * K.topLeftCorner(7, 7) * nu.asDiagonal()), 1e-10);
  }
}

// Ruiz equilibration on problems whose scalings can be followed by hand.
struct RuizCase {
  const char* name;
  Matrix Q, A, G;
  Vector D, E;
  double c;
};

class DasRuiz : public ::testing::TestWithParam<RuizCase> {};

TEST_P(DasRuiz, MatchesHandScaling) {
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
  das::Solver s;
  testing::SetUp(s, qp);
  s.equilibrate();
  EXPECT_LE(inf_norm(s.col_scale - c.D), 1e-15 * inf_norm(c.D));
  EXPECT_LE(inf_norm(s.row_scale - c.E), 1e-15 * inf_norm(c.E));
  EXPECT_NEAR(s.cost_scale, c.c, 1e-14 * c.c);
  const Matrix H = c.c * c.D.asDiagonal() * s.hess * c.D.asDiagonal();
  EXPECT_LE(inf_norm(s.hess_s - H), 1e-12 * inf_norm(H));
  if (p > 0) {
    EXPECT_LT(inf_norm(s.rho_s - c.c * 2.0 * c.E.tail(p).cwiseInverse()), 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Das, DasRuiz,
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

TEST(DasRuizScaling, ScaleOffKeepsTheCallersData) {
  QP qp = testing::RandomFeasible(109, 6, 2, 5, 3.0);
  qp.Q(0, 5) += 7.0;  // not symmetric: only (Q + Q')/2 counts
  qp.rho[1] = kInf;
  das::Solver s;
  testing::SetUp(s, qp);
  s.settings.scale = false;
  s.equilibrate();
  const Matrix S = 0.5 * (qp.Q + qp.Q.transpose());
  Matrix C(6, 7);
  C << qp.A.transpose(), qp.G.transpose();
  EXPECT_EQ(s.hess_s, S);
  EXPECT_EQ(s.cons_s, C);
  EXPECT_EQ(s.rho_s, qp.rho);
  EXPECT_EQ(s.col_scale, Vector::Ones(6));
  EXPECT_EQ(s.row_scale, Vector::Ones(7));
  EXPECT_EQ(s.cost_scale, 1.0);
}

TEST(DasRuizScaling, BadlyScaledProblemsKeepPositiveConsistentScalings) {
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
    das::Solver s;
    testing::SetUp(s, qp);
    s.equilibrate();
    const Vector& D = s.col_scale;
    const Vector& E = s.row_scale;
    const double c = s.cost_scale;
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
      for (int i = 0; i < 8; ++i) EXPECT_NEAR(s.hess_s(i, j), H(i, j), 1e-13 * std::abs(H(i, j)));
    for (int j = 0; j < 13; ++j)
      for (int i = 0; i < 8; ++i) EXPECT_NEAR(s.cons_s(i, j), Cs(i, j), 1e-13 * std::abs(Cs(i, j)));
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
    EXPECT_LT(spread(s.hess_s, s.cons_s), 1e-3 * spread(S, C));
  }
}

}  // namespace
}  // namespace cordavex
