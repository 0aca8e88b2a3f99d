// The working set of the das solver: the LDL' factors of the Gram matrix of
// its normals under additions and removals (WorkingSet, on given unit
// normals), and the least-distance problem's operations that build the set
// from the row states (rebuilds, the bound bookkeeping of set_state, the
// consistency check of dependent equality rows). Every factor is checked against the matrix it
// claims to factor, formed directly in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/norms.h"
#include "das/constants.h"
#include "das/least_distance.h"
#include "das/working_set.h"
#include "das_ldp_form.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using das::RowState;
using das::WorkingSet;
using testing::LdpForm;
using testing::QP;

constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::operator<<;

// p random unit normals in R^n.
Matrix UnitNormals(uint32_t seed, int n, int p) {
  Matrix W = testing::RandomFeasible(seed, n, 0, p).G.transpose();
  W.colwise().normalize();
  return W;
}

// W_rows' W_rows.
Matrix GramOf(const Matrix& W, const std::vector<int32_t>& rows) {
  Matrix Ws(W.rows(), rows.size());
  for (size_t t = 0; t < rows.size(); ++t) Ws.col(t) = W.col(rows[t]);
  return Ws.transpose() * Ws;
}

Matrix UnitLower(const WorkingSet& ws, int k) {
  Matrix L = Matrix::Identity(k, k);
  L.triangularView<Eigen::StrictlyLower>() =
      ws.L().topLeftCorner(k, k).triangularView<Eigen::StrictlyLower>();
  return L;
}

// The multiplier each test hands to add for `row`, so that the position
// bookkeeping of the multipliers can be followed.
double Tag(int32_t row) { return 0.25 + row; }

// The set holds `rows`, its Gram matrix and factors match W_ws' W_ws, and
// refactor_from(0) on a copy recomputes the same factors.
void ExpectFactorsMatch(const WorkingSet& ws, ConstMatrixRef W, const std::vector<int32_t>& rows) {
  const int k = static_cast<int>(rows.size());
  ASSERT_EQ(ws.rows(), rows);
  ASSERT_EQ(ws.size(), k);
  const Matrix M = GramOf(W, rows);
  const Matrix L = UnitLower(ws, k);
  const Vector D = ws.pivots().head(k);
  EXPECT_LT(inf_norm(L * D.asDiagonal() * L.transpose() - M), 1e-12);
  EXPECT_LT(inf_norm(ws.gram().topLeftCorner(k, k) - M), 1e-15);
  for (int t = 0; t < k; ++t) EXPECT_EQ(ws.mult()[t], Tag(rows[t])) << "position " << t;

  WorkingSet fresh = ws;
  fresh.refactor_from(0);
  EXPECT_LT(inf_norm(UnitLower(fresh, k) - L), 1e-11);
  EXPECT_LT(inf_norm(fresh.pivots().head(k) - D), 1e-12);
}

// With every pivot clear of zero, ldl_solve solves M x = r and leaves L^-1 r
// in its right-hand side.
void ExpectLdlSolves(const WorkingSet& ws, const Matrix& W, const std::vector<int32_t>& rows) {
  const int k = static_cast<int>(rows.size());
  if (k == 0 || ws.pivots().head(k).minCoeff() <= das::kPivotTol) return;
  const Matrix M = GramOf(W, rows);
  const Vector r = Vector::LinSpaced(k, 1.0, -2.0);
  Vector rhs = Vector::Zero(W.rows() + 1), out = Vector::Zero(W.rows() + 1);
  rhs.head(k) = r;
  ws.ldl_solve(k, rhs, out);
  EXPECT_LT(inf_norm(M * out.head(k) - r), 1e-10 * (1.0 + inf_norm(out.head(k))));
  EXPECT_LT(inf_norm(UnitLower(ws, k) * rhs.head(k) - r), 1e-12);
}

// The null direction z has z_(k-1) = 1 and ||W_ws z||^2 equal to the last
// pivot: zero when the newest row depends on the others.
void ExpectNullDirection(const WorkingSet& ws, const Matrix& W) {
  const int k = ws.size();
  if (k == 0) return;
  Vector z(k);
  ws.null_direction(z);
  EXPECT_EQ(z[k - 1], 1.0);
  Vector Wz = Vector::Zero(W.rows());
  for (int t = 0; t < k; ++t) Wz += z[t] * W.col(ws.row(t));
  EXPECT_NEAR(Wz.squaredNorm(), ws.last_pivot(), 1e-12 * (1.0 + z.squaredNorm()));
}

// Unit normals in R^6. Columns 0..7 are random; column 8 is column 1, column
// 9 is zero and column 10 lies in the span of columns 2 and 3, so those three
// depend on rows already present.
Matrix Pool() {
  Matrix W = UnitNormals(101, 6, 11);
  W.col(8) = W.col(1);
  W.col(9).setZero();
  W.col(10) = (W.col(2) + W.col(3)).normalized();
  return W;
}

struct Op {
  bool add;
  int32_t index;     // the row to add, or the position to remove
  bool independent;  // the expected result of add
};
Op Add(int32_t row, bool independent = true) { return {true, row, independent}; }
Op Remove(int32_t position) { return {false, position, true}; }

struct Sequence {
  const char* name;
  std::vector<Op> ops;
};

class DasWorkingSetSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(DasWorkingSetSequence, FactorsFollowAddsAndRemoves) {
  const Matrix W = Pool();
  WorkingSet ws;
  ws.reset(7);
  std::vector<int32_t> rows;
  for (const Op& op : GetParam().ops) {
    SCOPED_TRACE((op.add ? "add row " : "remove position ") + std::to_string(op.index));
    if (op.add) {
      EXPECT_EQ(ws.add(W, op.index, Tag(op.index)), op.independent);
      rows.push_back(op.index);
    } else {
      const int k = static_cast<int>(rows.size());
      const bool last = op.index == k - 1;
      const Matrix L = ws.L().topLeftCorner(k - 1, k - 1);
      const Vector D = ws.pivots().head(k - 1);
      ws.remove_at(op.index);
      rows.erase(rows.begin() + op.index);
      if (last) {
        // Dropping the last position leaves the factors of the others untouched.
        const Matrix after = ws.L().topLeftCorner(k - 1, k - 1);
        for (int r = 0; r < k - 1; ++r)
          for (int col = 0; col < r; ++col) EXPECT_EQ(after(r, col), L(r, col));
        EXPECT_EQ(ws.pivots().head(k - 1), D);
      }
    }
    ExpectFactorsMatch(ws, W, rows);
    ExpectLdlSolves(ws, W, rows);
    ExpectNullDirection(ws, W);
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
  // Long random runs of rank-one updates on twenty unit normals in R^12,
  // never more than nine at once so that the set stays well conditioned.
  const Matrix W = UnitNormals(102, 12, 20);
  WorkingSet ws;
  ws.reset(13);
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
      ASSERT_TRUE(ws.add(W, row, Tag(row)));
      rows.push_back(row);
    } else {
      const int32_t position = static_cast<int32_t>(rng() % k);
      ws.remove_at(position);
      rows.erase(rows.begin() + position);
    }
    SCOPED_TRACE("step " + std::to_string(step));
    ExpectFactorsMatch(ws, W, rows);
    ExpectLdlSolves(ws, W, rows);
    ExpectNullDirection(ws, W);
    if (HasFailure()) return;
  }
}

TEST(DasWorkingSet, RemoveLastTakesBackADependentRow) {
  const Matrix W = Pool();
  WorkingSet ws;
  ws.reset(7);
  for (int32_t row : {0, 1}) ASSERT_TRUE(ws.add(W, row, Tag(row)));
  ASSERT_FALSE(ws.add(W, 8, Tag(8)));
  ws.remove_last();
  ExpectFactorsMatch(ws, W, {0, 1});
  ASSERT_TRUE(ws.add(W, 2, Tag(2)));
  ExpectFactorsMatch(ws, W, {0, 1, 2});
}

// The operations of das::LeastDistance, on the least-distance form that the
// solver builds without equilibration (see das_ldp_form.h).

TEST(DasWorkingSet, RefactorWorkingSetSortsRows) {
  // Rows 0..2 are equality rows, 3..8 inequality rows.
  const QP qp = testing::RandomFeasible(103, 6, 3, 6, 2.0);
  LdpForm form(qp);
  das::LeastDistance& ldp = form.ldp;
  // The inequality rows 7 and 5 become Active as they enter.
  for (int32_t row : {7, 2, 5}) ASSERT_TRUE(ldp.enter(row, Tag(row)));
  ldp.refactor_working_set();
  ExpectFactorsMatch(ldp.working_set(), form.W, {2, 5, 7});
  EXPECT_EQ(ldp.num_eq_kept(), 1);
  for (int32_t row : {2, 5, 7}) EXPECT_EQ(ldp.mult()[row], Tag(row));
  EXPECT_EQ(ldp.state()[5], RowState::Active);
  EXPECT_EQ(ldp.state()[7], RowState::Active);
  EXPECT_EQ(inf_norm(ldp.bound_shift()), 0.0);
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
  LdpForm form(qp);
  das::LeastDistance& ldp = form.ldp;
  const double mult1 = std::isfinite(c.weight) ? c.fraction * form.upper[1] : c.fraction;
  if (c.rebuild) {
    ldp.start_row(0, RowState::Active, Tag(0));
    ldp.start_row(1, RowState::Active, mult1);
    ldp.rebuild_working_set();
  } else {
    ASSERT_TRUE(ldp.enter(0, Tag(0)));
    ASSERT_FALSE(ldp.enter(1, mult1));
    ldp.refactor_working_set();
  }
  ExpectFactorsMatch(ldp.working_set(), form.W, {0});
  EXPECT_EQ(ldp.state()[1], c.expected);
  EXPECT_EQ(ldp.state()[2], RowState::Inactive);
  const Vector shift =
      c.expected == RowState::AtUpper ? Vector(-form.upper[1] * form.W.col(1)) : Vector::Zero(4);
  EXPECT_LT(inf_norm(ldp.bound_shift() - shift), 1e-14);
  if (!c.rebuild) {
    EXPECT_EQ(ldp.mult()[1], c.expected == RowState::AtUpper ? form.upper[1] : 0.0);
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
  // The form's f = nu .* d + W' U^-T q, with D = E = 1, c = 1.
  LdpForm form(qp);
  das::LeastDistance& ldp = form.ldp;
  ldp.start_row(0, RowState::Equality, Tag(0));
  ldp.start_row(1, RowState::Equality, Tag(1));
  ldp.rebuild_working_set();
  ExpectFactorsMatch(ldp.working_set(), form.W, {0, 1});
  EXPECT_EQ(ldp.state()[0], RowState::Equality);
  EXPECT_EQ(ldp.state()[1], RowState::Equality);
  EXPECT_EQ(ldp.state()[2], RowState::Dependent);
  EXPECT_EQ(ldp.num_eq_kept(), 2);
  EXPECT_EQ(ldp.num_eq_dependent(), 1);
  EXPECT_EQ(ldp.equalities_consistent(form.inv_norm, Vector::Ones(5), form.allowance),
            c.consistent);
  if (!c.consistent) {
    // The contradiction as a Farkas direction of the least-distance rows:
    // W delta = 0 with f'delta < 0, on the equality rows alone.
    ldp.equality_farkas(form.inv_norm, Vector::Ones(5));
    const Vector& delta = ldp.farkas();
    EXPECT_LT(inf_norm(form.W * delta), 1e-12);
    EXPECT_LT(form.f.dot(delta), 0.0);
    EXPECT_EQ(std::abs(delta[2]), 1.0);  // the dependent row
    EXPECT_EQ(delta.tail(2), Vector::Zero(2));
  }

  // A second rebuild starts from the dependent state and reaches the same set.
  ldp.rebuild_working_set();
  EXPECT_EQ(ldp.state()[2], RowState::Dependent);
  EXPECT_EQ(ldp.num_eq_dependent(), 1);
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
  LdpForm form(qp);
  das::LeastDistance& ldp = form.ldp;
  std::vector<RowState> expected = ldp.state();
  const std::vector<std::pair<int32_t, RowState>> changes = {
      {1, RowState::AtUpper}, {2, RowState::AtUpper}, {1, RowState::Active},
      {3, RowState::AtUpper}, {3, RowState::AtUpper}, {2, RowState::Inactive},
      {4, RowState::Active},  {4, RowState::AtUpper}, {1, RowState::AtUpper},
      {5, RowState::AtUpper}, {3, RowState::Active},  {5, RowState::Inactive}};
  for (const auto& [row, state] : changes) {
    ldp.set_state(row, state);
    expected[row] = state;
    ASSERT_EQ(ldp.state(), expected);
    Vector shift = Vector::Zero(4);
    for (int32_t i = 1; i < 6; ++i)
      if (expected[i] == RowState::AtUpper) shift -= form.upper[i] * form.W.col(i);
    EXPECT_LT(inf_norm(ldp.bound_shift() - shift), 1e-14) << "after row " << row;
  }
}

}  // namespace
}  // namespace cordavex
