// ensure_factor: the Cholesky factor of
//   K(S) = Q + sigma I + (1/mu_eq) A'A + (1/mu_in) G_S'G_S
// after rows enter and leave S, compared with K(S) formed here from the data,
// and the choice between rank-one modifications and a full factorisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "pdal/solver.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using pdal::RowState;

// K(S) for the solver's current row states and parameters.
Matrix Reference(const pdal::Solver& s) {
  Matrix K = s.Q + s.sigma * Matrix::Identity(s.n, s.n);
  if (s.m > 0) K += s.A.transpose() * s.A / s.mu_eq;
  for (Eigen::Index k = 0; k < s.p; ++k)
    if (s.row_state[k] == RowState::Active) K += s.G.row(k).transpose() * s.G.row(k) / s.mu_in;
  return K;
}

// Largest entry of L L' - K(S), relative to the largest entry of K(S).
double FactorError(const pdal::Solver& s) {
  const Matrix L = s.llt.matrixL();
  const Matrix K = Reference(s);
  return (L * L.transpose() - K).cwiseAbs().maxCoeff() / K.cwiseAbs().maxCoeff();
}

class PdalFactor : public ::testing::Test {
 protected:
  // A solver on a random problem (unscaled data), first factored with the
  // rows in `active` enforced.
  void Start(int n, int m, int p, std::vector<int> active, uint32_t seed = 7) {
    const testing::QP qp = testing::RandomFeasible(seed, n, m, p, 3.0);
    s.settings.scale = false;
    testing::SetUp(s, qp);
    s.sigma = 1e-6;
    s.mu_eq = 1e-3;
    s.mu_in = 0.1;
    for (int k : active) s.row_state[k] = RowState::Active;
    ASSERT_TRUE(s.ensure_factor());
    ASSERT_EQ(s.full_factorizations, 1);
    ASSERT_LT(FactorError(s), 1e-12);
  }

  // Flips the membership of the given rows: active rows leave (alternately to
  // Inactive and AtUpper), others enter.
  void Flip(const std::vector<int>& rows) {
    for (int k : rows) {
      if (s.row_state[k] == RowState::Active) {
        s.row_state[k] = k % 2 ? RowState::AtUpper : RowState::Inactive;
      } else {
        s.row_state[k] = RowState::Active;
      }
    }
  }

  void ExpectMembership() {
    for (Eigen::Index k = 0; k < s.p; ++k)
      EXPECT_EQ(s.in_factor[k], s.row_state[k] == RowState::Active) << "row " << k;
  }

  pdal::Solver s;
};

// A sequence of calls with 1 to 10 changed rows on n = 30: every one is
// handled by rank-one updates and downdates, and the factor stays that of K(S).
TEST_F(PdalFactor, IncrementalPathMatchesAFullFactorisation) {
  Start(30, 6, 60, {0, 3, 4, 9, 10, 20, 33, 41});
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> row(0, 59);
  int updates = 0;
  for (int count : {1, 2, 10, 3, 7, 1, 10, 5}) {
    std::vector<int> rows;
    while (static_cast<int>(rows.size()) < count) {
      const int k = row(rng);
      if (std::find(rows.begin(), rows.end(), k) == rows.end()) rows.push_back(k);
    }
    Flip(rows);
    ASSERT_TRUE(s.ensure_factor());
    updates += count;
    EXPECT_EQ(s.full_factorizations, 1) << "after " << count << " changed rows";
    EXPECT_EQ(s.rank_one_updates, updates);
    EXPECT_EQ(s.updates_since_refactor, updates);
    EXPECT_LT(FactorError(s), 1e-10);
    ExpectMembership();
  }
}

// Moving a row between Inactive and AtUpper does not change S.
TEST_F(PdalFactor, UnchangedStateLeavesTheFactorAlone) {
  Start(12, 2, 20, {1, 2, 5});
  // Only the lower triangle of the factor's storage is ever written.
  const Matrix before = s.llt.matrixL();
  s.row_state[7] = RowState::AtUpper;
  s.row_state[8] = RowState::Inactive;
  ASSERT_TRUE(s.ensure_factor());
  ASSERT_TRUE(s.ensure_factor());
  EXPECT_EQ(s.full_factorizations, 1);
  EXPECT_EQ(s.rank_one_updates, 0);
  EXPECT_EQ(s.updates_since_refactor, 0);
  EXPECT_EQ(Matrix(s.llt.matrixL()), before);
}

// How many changed rows one call may handle incrementally.
struct LimitCase {
  const char* name;
  int n;
  int per_call;  // max_updates_per_call
  int changed;
  bool rank_updates;
  bool full;  // expected: refactorised
};

class PdalFactorLimit : public PdalFactor, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PdalFactorLimit, ChoosesBetweenUpdatesAndRefactorisation) {
  const LimitCase c = GetParam();
  Start(c.n, 1, 2 * c.n + 4, {0, 1});
  s.settings.max_updates_per_call = c.per_call;
  s.settings.rank_updates = c.rank_updates;
  std::vector<int> rows;
  for (int k = 0; k < c.changed; ++k) rows.push_back(k);
  Flip(rows);
  ASSERT_TRUE(s.ensure_factor());
  EXPECT_EQ(s.full_factorizations, c.full ? 2 : 1);
  EXPECT_EQ(s.rank_one_updates, c.full ? 0 : c.changed);
  EXPECT_EQ(s.updates_since_refactor, c.full ? 0 : c.changed);
  EXPECT_LT(FactorError(s), 1e-11);
  ExpectMembership();
}

INSTANTIATE_TEST_SUITE_P(Limits, PdalFactorLimit,
                         ::testing::Values(LimitCase{"n5_one_row", 5, 0, 1, true, false},
                                           LimitCase{"n5_two_rows", 5, 0, 2, true, true},
                                           LimitCase{"n6_two_rows", 6, 0, 2, true, false},
                                           LimitCase{"n6_three_rows", 6, 0, 3, true, true},
                                           LimitCase{"n30_ten_rows", 30, 0, 10, true, false},
                                           LimitCase{"n30_eleven_rows", 30, 0, 11, true, true},
                                           LimitCase{"n30_set_limit_2_of_3", 30, 2, 3, true, true},
                                           LimitCase{"n4_set_limit_3_of_3", 4, 3, 3, true, false},
                                           LimitCase{"updates_off", 30, 0, 1, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// 256 modifications are allowed between two full factorisations; the change
// that would exceed them refactorises and restarts the count.
TEST_F(PdalFactor, TotalUpdateBoundForcesRefactorisation) {
  Start(30, 3, 40, {});
  std::vector<int> ten;
  for (int k = 0; k < 10; ++k) ten.push_back(k);
  for (int call = 0; call < 25; ++call) {
    Flip(ten);
    ASSERT_TRUE(s.ensure_factor());
  }
  std::vector<int> six;
  for (int k = 20; k < 26; ++k) six.push_back(k);
  Flip(six);
  ASSERT_TRUE(s.ensure_factor());
  EXPECT_EQ(s.full_factorizations, 1);
  EXPECT_EQ(s.updates_since_refactor, 256);
  // Drift after 256 updates and downdates stays small.
  EXPECT_LT(FactorError(s), 1e-10);

  Flip({30});
  ASSERT_TRUE(s.ensure_factor());
  EXPECT_EQ(s.full_factorizations, 2);
  EXPECT_EQ(s.rank_one_updates, 256);
  EXPECT_EQ(s.updates_since_refactor, 0);
  EXPECT_LT(FactorError(s), 1e-12);
  ExpectMembership();
}

// A downdate that would make the factor indefinite fails and falls back to a
// full factorisation. The factor is told that row 2 is in it although it never
// was, so removing it subtracts a term that K(S) does not contain. Row 0 leaves
// first (a valid downdate), row 2 fails, row 5 is never reached.
TEST_F(PdalFactor, FailedDowndateFallsBackToFullFactorisation) {
  Start(10, 0, 12, {0, 1});
  s.mu_in = s.mu_in_f = 1e-3;  // large weight 1/mu_in: the downdate cannot succeed
  s.llt.compute(Reference(s));
  s.in_factor[2] = true;
  s.row_state[0] = RowState::Inactive;
  s.row_state[5] = RowState::Active;
  ASSERT_TRUE(s.ensure_factor());
  EXPECT_EQ(s.rank_one_updates, 2);
  EXPECT_EQ(s.full_factorizations, 2);
  EXPECT_EQ(s.updates_since_refactor, 0);
  EXPECT_LT(FactorError(s), 1e-12);
  ExpectMembership();
}

// A change of sigma, mu_eq or mu_in alone makes the next call refactorise.
TEST_F(PdalFactor, ParameterChangeForcesRefactorisation) {
  Start(8, 2, 10, {0, 4});
  double* const params[] = {&s.mu_in, &s.mu_eq, &s.sigma};
  int full = 1;
  for (double* param : params) {
    *param *= 0.1;
    ASSERT_TRUE(s.ensure_factor());
    EXPECT_EQ(s.full_factorizations, ++full);
    EXPECT_EQ(s.rank_one_updates, 0);
    EXPECT_EQ(s.mu_in_f, s.mu_in);
    EXPECT_EQ(s.mu_eq_f, s.mu_eq);
    EXPECT_EQ(s.sigma_f, s.sigma);
    EXPECT_LT(FactorError(s), 1e-12);
  }
}

// An indefinite Q: each failed full factorisation multiplies sigma by 100
// (1e-6, 1e-4, 1e-2, ...). With Q = -lambda I the factorisation first succeeds
// once sigma exceeds lambda; with lambda beyond reach all 11 attempts fail.
struct IndefiniteCase {
  double lambda;
  bool succeeds;
  int attempts;
  double final_sigma;
};

class PdalFactorIndefinite : public ::testing::TestWithParam<IndefiniteCase> {};

TEST_P(PdalFactorIndefinite, RaisesSigmaByHundredPerAttempt) {
  const IndefiniteCase c = GetParam();
  const int n = 4;
  const testing::QP qp = testing::RandomFeasible(5, n, 0, 3, 1.0);
  pdal::Solver s;
  s.settings.scale = false;
  testing::SetUp(
      s, testing::MakeQP(-c.lambda * Matrix::Identity(n, n), qp.q, qp.A, qp.b, qp.G, qp.h, qp.rho));
  s.sigma = 1e-6;
  s.mu_eq = 1e-3;
  s.mu_in = 0.1;
  EXPECT_EQ(s.ensure_factor(), c.succeeds);
  EXPECT_EQ(s.full_factorizations, c.attempts);
  EXPECT_DOUBLE_EQ(s.sigma, c.final_sigma);
  if (c.succeeds) {
    EXPECT_EQ(s.reg_increases, 0);
    EXPECT_EQ(s.sigma_f, s.sigma);
    EXPECT_LT(FactorError(s), 1e-12);
    // The larger sigma stays: the next call keeps the factor.
    ASSERT_TRUE(s.ensure_factor());
    EXPECT_EQ(s.full_factorizations, c.attempts);
  } else {
    EXPECT_EQ(s.reg_increases, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Sigma, PdalFactorIndefinite,
                         ::testing::Values(IndefiniteCase{1e-3, true, 3, 1e-2},
                                           IndefiniteCase{5e-6, true, 2, 1e-4},
                                           IndefiniteCase{1e5, true, 7, 1e6},
                                           IndefiniteCase{1e30, false, 11, 1e14}));

}  // namespace
}  // namespace cordavex
