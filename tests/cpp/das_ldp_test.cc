// The least-distance subproblem of the das solver (das::LeastDistance) on
// problems solved by hand.
//
// Most of them are projections: Q = I and q = -x0, so the answer is the point
// of the polyhedron closest to x0. Without equilibration U = I and the
// least-distance point is u = x - x0, and the normalised multiplier of row i is
// its caller-unit multiplier times the length of the row. Rows are priced by
// their violation in caller units, (Gx - h)_j / eps_abs, so the order in which
// they enter depends on how each row is scaled, not only on the geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "common/norms.h"
#include "das/constants.h"
#include "das/least_distance.h"
#include "das_ldp_form.h"
#include "kkt_check.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using das::RowState;
using testing::CheckKkt;
using testing::LdpForm;
using testing::QP;

constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::operator<<;

Matrix Rows(const std::vector<std::vector<double>>& rows, int n) {
  Matrix M(rows.size(), n);
  for (size_t i = 0; i < rows.size(); ++i)
    for (int j = 0; j < n; ++j) M(i, j) = rows[i][j];
  return M;
}

Vector Vec(const std::vector<double>& v) {
  return Vector::Map(v.data(), static_cast<Eigen::Index>(v.size()));
}

// minimise 1/2 ||x - x0||^2 + sum_j rho_j max(0, (Gx - h)_j) subject to Ax = b.
QP Projection(const std::vector<double>& x0, const std::vector<std::vector<double>>& A,
              const std::vector<double>& b, const std::vector<std::vector<double>>& G,
              const std::vector<double>& h, const std::vector<double>& rho) {
  const int n = static_cast<int>(x0.size());
  return QP{Matrix::Identity(n, n), -Vec(x0), Rows(A, n), Vec(b), Rows(G, n), Vec(h), Vec(rho)};
}

// The working set a solve starts from: cold, the equality rows alone.
void StartCold(LdpForm& form) {
  form.ldp.start_cold();
  form.ldp.rebuild_working_set();
}

// The solver's test of a Farkas direction, in the caller's units (no
// equilibration): the multipliers y = N delta of the caller's rows combine
// them to C y = 0 with a positive gain -d'y.
auto FarkasTest(const QP& qp, const LdpForm& form) {
  return [&qp, &form] {
    const Vector y = form.inv_norm.cwiseProduct(form.ldp.farkas());
    Vector d(qp.m() + qp.p());
    d << qp.b, qp.h;
    const double gain = -d.dot(y);
    const Vector Cy = qp.A.transpose() * y.head(qp.m()) + qp.G.transpose() * y.tail(qp.p());
    return gain > 0.0 && inf_norm(Cy) <= 1e-12 * gain;
  };
}

// One call of the loop with an iteration limit.
Status Solve(const QP& qp, LdpForm& form, int32_t max_iter, int32_t& iterations) {
  return form.ldp.solve(max_iter, iterations, FarkasTest(qp, form));
}

std::vector<int32_t> Ints(std::initializer_list<int32_t> v) { return v; }

// u = v - sum_t mult_t W_ws[t], the point the working-set multipliers stand for.
Vector ImpliedPoint(const LdpForm& form) {
  const das::WorkingSet& ws = form.ldp.working_set();
  Vector u = form.ldp.bound_shift();
  for (int t = 0; t < ws.size(); ++t) u -= ws.mult()[t] * form.W.col(ws.row(t));
  return u;
}

// The point at which every working row holds with equality, from a direct
// solve of W_ws' (v - W_ws lambda) = f_ws.
Vector FullStepPoint(const LdpForm& form) {
  const das::WorkingSet& ws = form.ldp.working_set();
  const Vector& v = form.ldp.bound_shift();
  const int k = ws.size();
  Matrix W(form.W.rows(), k);
  Vector f(k);
  for (int t = 0; t < k; ++t) {
    W.col(t) = form.W.col(ws.row(t));
    f[t] = form.f[ws.row(t)];
  }
  const Vector lambda = (W.transpose() * W).ldlt().solve(W.transpose() * v - f);
  return v - W * lambda;
}

TEST(DasLdp, IterationLimitOfOneDoesNoWork) {
  // Both rows are violated at x0, so a single pass would change the set.
  const QP qp = Projection({2, 1}, {}, {}, {{1, 1}, {1, -1}}, {0, 0}, {kInf, kInf});
  for (const int32_t limit : {1, 0, -3}) {
    LdpForm form(qp);
    StartCold(form);
    const Vector point = form.ldp.point();  // as reset left it: not yet computed
    int32_t iterations = -1;
    EXPECT_EQ(Solve(qp, form, limit, iterations), Status::MaxIterations);
    EXPECT_EQ(iterations, 1);
    EXPECT_TRUE(form.ldp.working_set().empty());
    EXPECT_EQ(form.ldp.state(), std::vector<RowState>(2, RowState::Inactive));
    EXPECT_EQ(std::memcmp(point.data(), form.ldp.point().data(), 2 * sizeof(double)), 0)
        << "the point was recomputed";
    EXPECT_EQ(form.ldp.mult(), Vector::Zero(2));
  }
  // An iteration limit of 2 allows exactly one pass: the most violated row enters.
  LdpForm form(qp);
  StartCold(form);
  int32_t iterations = 0;
  EXPECT_EQ(Solve(qp, form, 2, iterations), Status::MaxIterations);
  EXPECT_EQ(iterations, 2);
  EXPECT_EQ(form.ldp.working_set().rows(), Ints({0}));
  EXPECT_EQ(form.ldp.state()[0], RowState::Active);
  EXPECT_EQ(form.ldp.state()[1], RowState::Inactive);
}

// A row 0 x <= -1 can never hold. Hard, the null-direction step after it enters
// has no multiplier to stop it; weighted, its bound len * rho is 0 and it stops
// at once, leaving the row at its bound.
struct ZeroRow {
  const char* name;
  double weight;
  Status status;
  int32_t iterations;
};

class DasLdpZeroRow : public ::testing::TestWithParam<ZeroRow> {};

TEST_P(DasLdpZeroRow, EntersWithAZeroPivot) {
  const ZeroRow c = GetParam();
  // Row 1 holds at x0 = (1, 1); the minimiser stays at x0.
  const QP qp = Projection({1, 1}, {}, {}, {{0, 0}, {1, 0}}, {-1, 5}, {c.weight, kInf});
  LdpForm form(qp);
  StartCold(form);
  int32_t iterations = 0;
  EXPECT_EQ(Solve(qp, form, 100, iterations), c.status);
  // Enter (pivot 0), then the null-direction step; weighted, one more pass
  // finds nothing to price.
  EXPECT_EQ(iterations, c.iterations);
  const Solution sol = testing::CallSolve(Method::Das, qp).nominal;
  ASSERT_EQ(sol.status, c.status);
  if (c.status != Status::Solved) return;
  EXPECT_EQ(form.upper[0], 0.0);
  EXPECT_EQ(form.ldp.state()[0], RowState::AtUpper);
  EXPECT_EQ(form.ldp.mult()[0], 0.0);
  EXPECT_TRUE(form.ldp.working_set().empty());
  EXPECT_EQ(inf_norm(form.ldp.bound_shift()), 0.0);

  EXPECT_LT(inf_norm(sol.x - Vector::Ones(2)), 1e-14);
  EXPECT_EQ(sol.z[0], c.weight);
  EXPECT_EQ(sol.violation[0], 1.0);
  EXPECT_LT(CheckKkt(qp, sol).max(), 1e-12) << CheckKkt(qp, sol).describe();
}

INSTANTIATE_TEST_SUITE_P(Das, DasLdpZeroRow,
                         ::testing::Values(ZeroRow{"hard", kInf, Status::PrimalInfeasible, 2},
                                           ZeroRow{"weighted", 2.0, Status::Solved, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pricing: after one pass from x0 the working set holds the row that entered.
struct Tie {
  const char* name;
  std::vector<double> x0;
  std::vector<std::vector<double>> G;
  int32_t enters;
};

class DasLdpPricing : public ::testing::TestWithParam<Tie> {};

TEST_P(DasLdpPricing, LargestScoreEntersLowerIndexOnTies) {
  const Tie& c = GetParam();
  const int p = static_cast<int>(c.G.size());
  const QP qp =
      Projection(c.x0, {}, {}, c.G, std::vector<double>(p, 0.0), std::vector<double>(p, kInf));
  LdpForm form(qp);
  StartCold(form);
  int32_t iterations = 0;
  EXPECT_EQ(Solve(qp, form, 2, iterations), Status::MaxIterations);
  EXPECT_EQ(form.ldp.working_set().rows(), Ints({c.enters}));
}

INSTANTIATE_TEST_SUITE_P(
    Das, DasLdpPricing,
    ::testing::Values(Tie{"tie", {1, 1}, {{1, 0}, {0, 1}}, 0},
                      Tie{"tie_rows_swapped", {1, 1}, {{0, 1}, {1, 0}}, 0},
                      Tie{"tie_after_satisfied_row", {1, 1}, {{-1, 0}, {0, 1}, {1, 0}}, 1},
                      // 2 x1 <= 0 and x2 <= 0 are both violated by 2 at (1, 2).
                      Tie{"tie_scaled_rows", {1, 2}, {{2, 0}, {0, 1}}, 0},
                      Tie{"larger_score_wins", {1, 1.5}, {{1, 0}, {0, 1}}, 1},
                      // 3 x2 <= 0 is violated by 3, x1 <= 0 by 1.5, although
                      // (1.5, 1) is nearer the plane of the first.
                      Tie{"scores_in_caller_units", {1.5, 1}, {{0, 3}, {1, 0}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Projections solved by hand, with the working set expected after each pass.
struct Case {
  const char* name;
  std::vector<double> x0;
  std::vector<std::vector<double>> A;
  std::vector<double> b;
  std::vector<std::vector<double>> G;
  std::vector<double> h, rho;
  std::vector<double> x, y, z;
  std::vector<RowState> states;              // of the inequality rows at the end
  std::vector<std::vector<int32_t>> passes;  // working set after each pass but the last
};

class DasLdpProjection : public ::testing::TestWithParam<Case> {};

QP ProblemOf(const Case& c) { return Projection(c.x0, c.A, c.b, c.G, c.h, c.rho); }

TEST_P(DasLdpProjection, PassByPass) {
  // An iteration limit of 2 stops every solve after one pass, and the next
  // call resumes from the working set it left.
  const Case& c = GetParam();
  const QP qp = ProblemOf(c);
  const int m = qp.m(), p = qp.p();
  LdpForm form(qp);
  StartCold(form);
  const das::WorkingSet& ws = form.ldp.working_set();
  int32_t iterations = 0;
  for (size_t pass = 0; pass < c.passes.size(); ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass + 1));
    const int k = ws.size();
    const std::vector<RowState> before = form.ldp.state();
    const bool null_step = k > 0 && ws.last_pivot() <= das::kPivotTol;
    const Vector u_before = ImpliedPoint(form);
    const Vector u_full = null_step ? u_before : FullStepPoint(form);
    ASSERT_EQ(Solve(qp, form, 2, iterations), Status::MaxIterations);
    ASSERT_EQ(ws.rows(), c.passes[pass]);
    for (int t = 0; t < ws.size(); ++t) {
      if (ws.row(t) < m) continue;
      EXPECT_GE(ws.mult()[t], -1e-12) << "position " << t;
      EXPECT_LE(ws.mult()[t], form.upper[ws.row(t)] + 1e-12) << "position " << t;
    }
    if (ws.size() == k + 1) {
      // A row enters at the multiplier it held outside: its bound or 0.
      const int32_t row = ws.row(k);
      EXPECT_EQ(ws.mult()[k], before[row] == RowState::AtUpper ? form.upper[row] : 0.0);
    } else if (ws.size() + 1 == k) {
      // A null-direction step leaves u where it was; a partial step moves it
      // part of the way to the full-step point, and the row that leaves sits
      // exactly at the bound it reached.
      const Vector step = ImpliedPoint(form) - u_before;
      const Vector d = u_full - u_before;
      const double alpha = null_step ? 0.0 : d.dot(step) / d.squaredNorm();
      EXPECT_GE(alpha, 0.0);
      EXPECT_LE(alpha, 1.0);
      EXPECT_LT(inf_norm(step - alpha * d), 1e-12);
    }
  }
  ASSERT_EQ(Solve(qp, form, 2, iterations), Status::Solved);
  EXPECT_EQ(iterations, 1);

  const Vector x = Vec(c.x);
  EXPECT_LT(inf_norm(form.ldp.point() - (x - Vec(c.x0))), 1e-12);
  Vector multipliers(m + p);
  multipliers << Vec(c.y), Vec(c.z);
  for (int i = 0; i < m + p; ++i) {
    const double len = i < m ? qp.A.row(i).norm() : qp.G.row(i - m).norm();
    EXPECT_NEAR(form.ldp.mult()[i], multipliers[i] * len, 1e-12) << "row " << i;
  }
  for (int j = 0; j < p; ++j)
    EXPECT_EQ(form.ldp.state()[m + j], c.states[j]) << "inequality row " << j;
}

TEST_P(DasLdpProjection, SolveMatchesTheHandSolution) {
  // The whole solve, with and without equilibration, reaches the same answer;
  // the record reports a row at its bound with exactly its weight and an
  // inactive row with 0, and counts them.
  const Case& c = GetParam();
  const QP qp = ProblemOf(c);
  for (const int64_t ruiz : {0, 1}) {
    SCOPED_TRACE(ruiz ? "equilibrated" : "unscaled");
    testing::CallOptions options;
    options.ruiz = ruiz;
    const Solution sol = testing::CallSolve(Method::Das, qp, options).nominal;
    ASSERT_EQ(sol.status, Status::Solved);
    EXPECT_LT(inf_norm(sol.x - Vec(c.x)), 1e-12);
    EXPECT_LT(inf_norm(sol.y - Vec(c.y)), 1e-12);
    EXPECT_LT(inf_norm(sol.z - Vec(c.z)), 1e-12);
    int active = 0, at_upper = 0;
    for (int j = 0; j < qp.p(); ++j) {
      if (c.states[j] == RowState::AtUpper) {
        EXPECT_EQ(sol.z[j], qp.rho[j]) << "inequality row " << j;
        ++at_upper;
      } else if (c.states[j] == RowState::Inactive) {
        EXPECT_EQ(sol.z[j], 0.0) << "inequality row " << j;
      } else {
        ++active;
      }
    }
    EXPECT_EQ(sol.active_count, active);
    EXPECT_EQ(sol.violated_count, at_upper);
    EXPECT_LT(CheckKkt(qp, sol).max(), 1e-12) << CheckKkt(qp, sol).describe();
  }
}

constexpr RowState kActive = RowState::Active;
constexpr RowState kInactive = RowState::Inactive;
constexpr RowState kAtUpper = RowState::AtUpper;

INSTANTIATE_TEST_SUITE_P(
    Das, DasLdpProjection,
    ::testing::Values(
        // (2, 1) onto x1 + x2 <= 1.
        Case{
            "half_plane", {2, 1}, {}, {}, {{1, 1}}, {1}, {kInf}, {1, 0}, {}, {1}, {kActive}, {{0}}},
        // (2, 1) onto the cone x1 + x2 <= 0, x1 - x2 <= 0: the apex, after the
        // first projection violates the second row.
        Case{"cone_apex",
             {2, 1},
             {},
             {},
             {{1, 1}, {1, -1}},
             {0, 0},
             {kInf, kInf},
             {0, 0},
             {},
             {1.5, 0.5},
             {kActive, kActive},
             {{0}, {0, 1}}},
        // (1, 3) onto the same cone: one edge, the other row never violated.
        Case{"cone_edge",
             {1, 3},
             {},
             {},
             {{1, 1}, {1, -1}},
             {0, 0},
             {kInf, kInf},
             {-1, 1},
             {},
             {2, 0},
             {kActive, kInactive},
             {{0}}},
        // (0, 2) onto x1 = x2 and x1 + x2 <= 1: the equality row is in the set
        // from the start and its multiplier is negative.
        Case{"equality_and_inequality",
             {0, 2},
             {{1, -1}},
             {0},
             {{1, 1}},
             {1},
             {kInf},
             {0.5, 0.5},
             {-1},
             {0.5},
             {kActive},
             {{0, 1}}},
        // (0, 3) onto x2 <= 0, (x1 + x2) / 2 <= -1/2, -x1 <= 0 in the plane; the
        // rows enter in that order (violations 3, 2, 0 at x0). The third depends
        // on the first two; the null-direction step drops x2 <= 0, which is
        // slack at the answer (0, -1).
        Case{"null_step_drops_a_row",
             {0, 3},
             {},
             {},
             {{0, 1}, {0.5, 0.5}, {-1, 0}},
             {0, -0.5, 0},
             {kInf, kInf, kInf},
             {0, -1},
             {},
             {0, 8, 4},
             {kInactive, kActive, kActive},
             {{0}, {0, 1}, {0, 1, 2}, {1, 2}}},
        // The same in space with an independent third row, (-x1 + 2 x2 + x3) / 3
        // <= 0: with all three held as equalities the first multiplier would be
        // -1, so a partial step drops it. The answer is (-10, -1, -8) / 11.
        Case{"partial_step_drops_a_row",
             {0, 3, 0},
             {},
             {},
             {{0, 1, 0}, {0.5, 0.5, 0}, {-1.0 / 3, 2.0 / 3, 1.0 / 3}},
             {0, -0.5, 0},
             {kInf, kInf, kInf},
             {-10.0 / 11, -1.0 / 11, -8.0 / 11},
             {},
             {0, 36.0 / 11, 24.0 / 11},
             {kInactive, kActive, kActive},
             {{0}, {0, 1}, {0, 1, 2}, {1, 2}}},
        // (1, 3) onto x1 = 0, x2 <= 0 and (x1 + x2) / 2 <= -1/2: the third row
        // depends on the other two, and of the two the null-direction step
        // could move, only the inequality row may block it.
        Case{"equality_in_null_step",
             {1, 3},
             {{1, 0}},
             {0},
             {{0, 1}, {0.5, 0.5}},
             {0, -0.5},
             {kInf, kInf},
             {0, -1},
             {-3},
             {0, 8},
             {kInactive, kActive},
             {{0, 1}, {0, 1, 2}, {0, 2}}},
        // x1 + x2 <= 1 with weight 0.5 from (2, 1): held as an equality it would
        // need multiplier 1, so it stops at its weight and stays violated.
        Case{"elastic_at_its_weight",
             {2, 1},
             {},
             {},
             {{1, 1}},
             {1},
             {0.5},
             {1.5, 0.5},
             {},
             {0.5},
             {kAtUpper},
             {{0}, {}}},
        Case{"elastic_below_its_weight",
             {2, 1},
             {},
             {},
             {{1, 1}},
             {1},
             {2.0},
             {1, 0},
             {},
             {1},
             {kActive},
             {{0}}},
        // (0, 3) with x2 <= 0 at weight 3.2 and x1 - x2 / 2 <= -1 hard. Alone
        // the weighted row needs 3; the hard row raises that to 3.5, so the
        // partial step stops at 0.4 of the way, with the weighted row at 3.2.
        Case{"elastic_pushed_past_its_weight",
             {0, 3},
             {},
             {},
             {{0, 1}, {1, -0.5}},
             {0, -1},
             {3.2, kInf},
             {-0.88, 0.24},
             {},
             {3.2, 0.88},
             {kAtUpper, kActive},
             {{0}, {0, 1}, {1}}},
        // (1, 3) with x1 <= 0 hard and x2 <= 0 at weight 1: the weighted row
        // enters first, leaves at its bound, then the hard row enters.
        Case{"hard_and_elastic",
             {1, 3},
             {},
             {},
             {{1, 0}, {0, 1}},
             {0, 0},
             {kInf, 1.0},
             {0, 2},
             {},
             {1, 1},
             {kActive, kAtUpper},
             {{1}, {}, {0}}},
        // (0, 3) with x2 <= 0 at weight 2.9 and (x1 + 3 x2) / 4 <= -0.075 hard.
        // The weighted row enters first and leaves at its bound; once the hard
        // row pulls x2 below zero it is satisfied with slack, re-enters from its
        // bound and ends inside its box: x = (-0.3, 0), z = (2.1, 1.2).
        Case{"bound_row_reenters",
             {0, 3},
             {},
             {},
             {{0, 1}, {0.25, 0.75}},
             {0, -0.075},
             {2.9, kInf},
             {-0.3, 0},
             {},
             {2.1, 1.2},
             {kActive, kActive},
             {{0}, {}, {1}, {1, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordavex
