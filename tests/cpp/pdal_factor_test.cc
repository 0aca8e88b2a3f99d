// NewtonFactor: the Cholesky factor of
//   K(S) = Q + sigma I + (1/mu_eq) A'A + (1/mu_in) G_S'G_S
// after rows enter and leave S, compared with K(S) formed here from the data
// and with an independent Cholesky factorisation of it, and the choice between
// rank-one modifications and a full factorisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pdal/constants.h"
#include "pdal/factor.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using pdal::RowState;

// The data a factor is formed from, its row states and parameters.
struct System {
  Matrix Q, A, AtA, G;
  RowStructure structure;
  std::vector<RowState> state;
  double sigma = 1e-6, mu_eq = 1e-3, mu_in = 0.1;

  explicit System(const testing::QP& qp) : Q(qp.Q), A(qp.A), G(qp.G), state(qp.p()) {
    std::fill(state.begin(), state.end(), RowState::Inactive);
    // Only the lower triangle is read, and nothing without equality rows.
    if (A.rows() > 0) AtA = A.transpose() * A;
    structure.read(G);
  }
  Eigen::Index n() const { return Q.rows(); }
  Eigen::Index p() const { return G.rows(); }

  // K(S) for the current row states and parameters.
  Matrix Reference() const {
    Matrix K = Q + sigma * Matrix::Identity(n(), n());
    if (A.rows() > 0) K += A.transpose() * A / mu_eq;
    for (Eigen::Index k = 0; k < p(); ++k)
      if (state[k] == RowState::Active) K += G.row(k).transpose() * G.row(k) / mu_in;
    return K;
  }

  bool Update(pdal::NewtonFactor& f) {
    return f.update(Q, AtA, G, structure, state, sigma, mu_eq, mu_in);
  }
};

// The factor is that of K(S): L L' matches K(S), and L matches the Cholesky
// factor computed here (unique for a definite matrix), both relative to their
// largest entry.
void ExpectFactorOf(const pdal::NewtonFactor& f, const Matrix& K, double tol) {
  const Matrix L = f.llt().dense().matrixL();
  EXPECT_LT((L * L.transpose() - K).cwiseAbs().maxCoeff() / K.cwiseAbs().maxCoeff(), tol);
  const Eigen::LLT<Matrix> reference(K);
  ASSERT_EQ(reference.info(), Eigen::Success);
  const Matrix L_ref = reference.matrixL();
  EXPECT_LT((L - L_ref).cwiseAbs().maxCoeff() / L_ref.cwiseAbs().maxCoeff(), 100.0 * tol);
}

class PdalFactor : public ::testing::Test {
 protected:
  // A factor of a random problem's K(S), first formed with the rows in
  // `active` enforced.
  void Start(int n, int m, int p, std::vector<int> active, uint32_t seed = 7) {
    sys = std::make_unique<System>(testing::RandomFeasible(seed, n, m, p, 3.0));
    f.resize(n, p);
    ASSERT_TRUE(f.stale());
    for (int k : active) sys->state[k] = RowState::Active;
    ASSERT_TRUE(sys->Update(f));
    ASSERT_FALSE(f.stale());
    ASSERT_EQ(f.full_factorizations(), 1);
    ExpectFactorOf(f, sys->Reference(), 1e-12);
  }

  // Flips the membership of the given rows: active rows leave (alternately to
  // Inactive and AtUpper), others enter.
  void Flip(const std::vector<int>& rows) {
    for (int k : rows) {
      if (sys->state[k] == RowState::Active) {
        sys->state[k] = k % 2 ? RowState::AtUpper : RowState::Inactive;
      } else {
        sys->state[k] = RowState::Active;
      }
    }
  }

  void ExpectMembership() {
    for (Eigen::Index k = 0; k < sys->p(); ++k)
      EXPECT_EQ(f.in_factor(k), sys->state[k] == RowState::Active) << "row " << k;
  }

  std::unique_ptr<System> sys;
  pdal::NewtonFactor f;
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
    ASSERT_TRUE(sys->Update(f));
    updates += count;
    EXPECT_EQ(f.full_factorizations(), 1) << "after " << count << " changed rows";
    EXPECT_EQ(f.rank_one_updates(), updates);
    EXPECT_EQ(f.updates_since_refactor(), updates);
    ExpectFactorOf(f, sys->Reference(), 1e-10);
    ExpectMembership();
  }
}

// Moving a row between Inactive and AtUpper does not change S.
TEST_F(PdalFactor, UnchangedStateLeavesTheFactorAlone) {
  Start(12, 2, 20, {1, 2, 5});
  // Only the lower triangle of the factor's storage is ever written.
  const Matrix before = f.llt().dense().matrixL();
  sys->state[7] = RowState::AtUpper;
  sys->state[8] = RowState::Inactive;
  ASSERT_TRUE(sys->Update(f));
  ASSERT_TRUE(sys->Update(f));
  EXPECT_EQ(f.full_factorizations(), 1);
  EXPECT_EQ(f.rank_one_updates(), 0);
  EXPECT_EQ(f.updates_since_refactor(), 0);
  EXPECT_EQ(Matrix(f.llt().dense().matrixL()), before);
}

// How many changed rows one call may handle incrementally: one for n <= 5,
// n/3 beyond.
struct LimitCase {
  const char* name;
  int n;
  int changed;
  bool full;  // expected: refactorised
};

class PdalFactorLimit : public PdalFactor, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PdalFactorLimit, ChoosesBetweenUpdatesAndRefactorisation) {
  const LimitCase c = GetParam();
  Start(c.n, 1, 2 * c.n + 4, {0, 1});
  std::vector<int> rows;
  for (int k = 0; k < c.changed; ++k) rows.push_back(k);
  Flip(rows);
  ASSERT_TRUE(sys->Update(f));
  EXPECT_EQ(f.full_factorizations(), c.full ? 2 : 1);
  EXPECT_EQ(f.rank_one_updates(), c.full ? 0 : c.changed);
  EXPECT_EQ(f.updates_since_refactor(), c.full ? 0 : c.changed);
  ExpectFactorOf(f, sys->Reference(), 1e-11);
  ExpectMembership();
}

INSTANTIATE_TEST_SUITE_P(Limits, PdalFactorLimit,
                         ::testing::Values(LimitCase{"n5_one_row", 5, 1, false},
                                           LimitCase{"n5_two_rows", 5, 2, true},
                                           LimitCase{"n6_two_rows", 6, 2, false},
                                           LimitCase{"n6_three_rows", 6, 3, true},
                                           LimitCase{"n30_ten_rows", 30, 10, false},
                                           LimitCase{"n30_eleven_rows", 30, 11, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// kMaxTotalUpdates (256) modifications are allowed between two full
// factorisations; the change that would exceed them refactorises and restarts
// the count.
TEST_F(PdalFactor, TotalUpdateBoundForcesRefactorisation) {
  ASSERT_EQ(pdal::kMaxTotalUpdates, 256);
  Start(30, 3, 40, {});
  std::vector<int> ten;
  for (int k = 0; k < 10; ++k) ten.push_back(k);
  for (int call = 0; call < 25; ++call) {
    Flip(ten);
    ASSERT_TRUE(sys->Update(f));
  }
  std::vector<int> six;
  for (int k = 20; k < 26; ++k) six.push_back(k);
  Flip(six);
  ASSERT_TRUE(sys->Update(f));
  EXPECT_EQ(f.full_factorizations(), 1);
  EXPECT_EQ(f.updates_since_refactor(), 256);
  // Drift after 256 updates and downdates stays small.
  ExpectFactorOf(f, sys->Reference(), 1e-10);

  Flip({30});
  ASSERT_TRUE(sys->Update(f));
  EXPECT_EQ(f.full_factorizations(), 2);
  EXPECT_EQ(f.rank_one_updates(), 256);
  EXPECT_EQ(f.updates_since_refactor(), 0);
  ExpectFactorOf(f, sys->Reference(), 1e-12);
  ExpectMembership();
}

// A downdate that would make the factor indefinite fails and falls back to a
// full factorisation. With Q = -I/2 only the enforced rows make K(S) definite:
// rows 0 and 1 both hold the first coordinate, row 2 alone the second, rows 3
// to 9 one each of the others. Row 0 leaves by a valid downdate, row 2's
// downdate fails, and row 10 (entering along the second coordinate) is never
// reached; the full factorisation of the new K(S) then succeeds at the same
// sigma.
TEST_F(PdalFactor, FailedDowndateFallsBackToFullFactorisation) {
  const int n = 9, p = 11;
  Matrix G = Matrix::Zero(p, n);
  G(0, 0) = G(1, 0) = G(2, 1) = G(10, 1) = 1.0;
  for (int k = 3; k < 10; ++k) G(k, k - 1) = 1.0;
  const testing::QP qp =
      testing::MakeQP(-0.5 * Matrix::Identity(n, n), Vector::Zero(n), Matrix(0, n), Vector(0), G,
                      Vector::Zero(p), Vector::Ones(p));
  sys = std::make_unique<System>(qp);
  f.resize(n, p);
  for (int k = 0; k < 10; ++k) sys->state[k] = RowState::Active;
  ASSERT_TRUE(sys->Update(f));
  ASSERT_EQ(f.full_factorizations(), 1);
  sys->state[0] = RowState::Inactive;
  sys->state[2] = RowState::Inactive;
  sys->state[10] = RowState::Active;
  ASSERT_TRUE(sys->Update(f));
  EXPECT_EQ(f.rank_one_updates(), 2);
  EXPECT_EQ(f.full_factorizations(), 2);
  EXPECT_EQ(f.updates_since_refactor(), 0);
  EXPECT_EQ(sys->sigma, 1e-6);
  ExpectFactorOf(f, sys->Reference(), 1e-12);
  ExpectMembership();
}

// A change of sigma, mu_eq or mu_in alone makes the next call refactorise.
TEST_F(PdalFactor, ParameterChangeForcesRefactorisation) {
  Start(8, 2, 10, {0, 4});
  double* const params[] = {&sys->mu_in, &sys->mu_eq, &sys->sigma};
  int full = 1;
  for (double* param : params) {
    *param *= 0.1;
    ASSERT_TRUE(sys->Update(f));
    EXPECT_EQ(f.full_factorizations(), ++full);
    EXPECT_EQ(f.rank_one_updates(), 0);
    ExpectFactorOf(f, sys->Reference(), 1e-12);
    // The new parameters are now those of the factor.
    ASSERT_TRUE(sys->Update(f));
    EXPECT_EQ(f.full_factorizations(), full);
  }
}

// invalidate() (new data) and a factorisation for the relaxation make the
// next update refactorise even with nothing else changed.
TEST_F(PdalFactor, InvalidationAndWeightedFactorForceRefactorisation) {
  Start(8, 2, 10, {0, 4});
  f.invalidate();
  EXPECT_TRUE(f.stale());
  ASSERT_TRUE(sys->Update(f));
  EXPECT_FALSE(f.stale());
  EXPECT_EQ(f.full_factorizations(), 2);

  // The relaxation's matrix: every row, each with its own weight.
  const Vector weight = Vector::LinSpaced(10, 0.5, 5.0);
  const double shift = 1e-3, delta = 1e-2;
  ASSERT_TRUE(f.factor_weighted(sys->Q, sys->AtA, sys->G, sys->structure, weight, shift, delta));
  const Matrix K = sys->Q + shift * Matrix::Identity(8, 8) + sys->A.transpose() * sys->A / delta +
                   sys->G.transpose() * weight.asDiagonal() * sys->G;
  ExpectFactorOf(f, K, 1e-12);

  ASSERT_TRUE(sys->Update(f));
  EXPECT_EQ(f.full_factorizations(), 3);
  EXPECT_EQ(f.rank_one_updates(), 0);
  ExpectFactorOf(f, sys->Reference(), 1e-12);
}

// Rows with one non-zero (bounds), a row and its negation, and a zero row
// enter the matrix by their structure: the full factorisation, the rank-one
// path from it and the relaxation's weighted matrix all match the matrix
// formed densely here.
TEST_F(PdalFactor, StructuredRowsMatchTheDenseMatrix) {
  const int n = 9;
  const testing::QP qp = testing::RandomFeasible(11, n, 2, 6, 3.0);
  Matrix G(6 + 2 * n + 2 + 1, n);
  G << qp.G, Matrix::Identity(n, n), -Matrix::Identity(n, n), -qp.G.topRows(2), Matrix::Zero(1, n);
  testing::QP structured = qp;
  structured.G = G;
  structured.h = Vector::Ones(G.rows());
  structured.rho = Vector::Ones(G.rows());
  sys = std::make_unique<System>(structured);
  const int p = static_cast<int>(G.rows());
  f.resize(n, p);
  // Dense rows, both members of a negated pair (0 and 6 + 2n), bounds, the
  // zero row.
  for (int k : {0, 3, 6, 7, 6 + n + 2, 6 + 2 * n, 6 + 2 * n + 1, p - 1})
    sys->state[k] = RowState::Active;
  ASSERT_TRUE(sys->Update(f));
  EXPECT_EQ(f.full_factorizations(), 1);
  ExpectFactorOf(f, sys->Reference(), 1e-12);

  Flip({7, 8, 6 + n + 4});  // bounds leave and enter by rank-one modifications
  ASSERT_TRUE(sys->Update(f));
  EXPECT_EQ(f.full_factorizations(), 1);
  ExpectFactorOf(f, sys->Reference(), 1e-10);

  const Vector weight = Vector::LinSpaced(p, 0.5, 5.0);
  ASSERT_TRUE(f.factor_weighted(sys->Q, sys->AtA, sys->G, sys->structure, weight, 1e-3, 1e-2));
  const Matrix K = sys->Q + 1e-3 * Matrix::Identity(n, n) + sys->A.transpose() * sys->A / 1e-2 +
                   G.transpose() * weight.asDiagonal() * G;
  ExpectFactorOf(f, K, 1e-12);
}

// A mostly-zero K(S) (n = 100: bounds, rows with three entries, a band in
// Q) is factored sparse and formed afresh after every change of S, and after
// new values of Q (as a new equilibration gives them).
TEST(PdalFactorSparse, SolvesWithKOfSAfterEveryChange) {
  const int n = 100;
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, n - 1);
  Matrix Q = Vector::LinSpaced(n, 1.0, 3.0).asDiagonal();
  for (int i = 0; i + 1 < n; ++i) Q(i + 1, i) = Q(i, i + 1) = 0.1 * u(rng);
  Matrix A = Matrix::Zero(10, n), G(n + 12, n);
  G << Matrix::Identity(n, n), Matrix::Zero(12, n);
  for (Matrix* M : {&A, &G})
    for (Eigen::Index i = M == &A ? 0 : n; i < M->rows() - (M == &A ? 0 : 2); ++i)
      for (int k = 0; k < 3; ++k) (*M)(i, pick(rng)) = u(rng);
  G.bottomRows(2) = -G.middleRows(n, 2);
  const testing::QP qp = testing::MakeQP(Q, Vector::Zero(n), A, Vector::Zero(10), G,
                                         Vector::Ones(n + 12), Vector::Ones(n + 12));
  System sys(qp);
  pdal::NewtonFactor f;
  f.resize(n, n + 12);
  auto expect_solves = [&] {
    const Matrix K = sys.Reference();
    const Vector b = testing::GaussianVector(rng, n);
    Vector x = b;
    f.llt().solveInPlace(x);
    EXPECT_LT((K * x - b).cwiseAbs().maxCoeff(),
              1e-12 * K.cwiseAbs().maxCoeff() * (1.0 + x.norm()));
  };
  for (int k : {0, 5, 50, n, n + 3, n + 10, n + 11}) sys.state[k] = RowState::Active;
  ASSERT_TRUE(sys.Update(f));
  EXPECT_TRUE(f.llt().sparse());
  expect_solves();
  for (int k : {5, 6, n + 1, n + 10}) {
    sys.state[k] = sys.state[k] == RowState::Active ? RowState::Inactive : RowState::Active;
  }
  ASSERT_TRUE(sys.Update(f));
  EXPECT_TRUE(f.llt().sparse());
  EXPECT_EQ(f.full_factorizations(), 2);
  EXPECT_EQ(f.rank_one_updates(), 0);
  expect_solves();
  sys.Q *= 2.0;
  f.invalidate();
  ASSERT_TRUE(sys.Update(f));
  expect_solves();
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
  System sys(
      testing::MakeQP(-c.lambda * Matrix::Identity(n, n), qp.q, qp.A, qp.b, qp.G, qp.h, qp.rho));
  pdal::NewtonFactor f;
  f.resize(n, 3);
  EXPECT_EQ(sys.Update(f), c.succeeds);
  EXPECT_EQ(f.full_factorizations(), c.attempts);
  EXPECT_DOUBLE_EQ(sys.sigma, c.final_sigma);
  if (c.succeeds) {
    EXPECT_FALSE(f.stale());
    ExpectFactorOf(f, sys.Reference(), 1e-12);
    // The larger sigma stays: the next call keeps the factor.
    ASSERT_TRUE(sys.Update(f));
    EXPECT_EQ(f.full_factorizations(), c.attempts);
  } else {
    EXPECT_TRUE(f.stale());
    // The next call starts its retries afresh from the sigma it is given.
    sys.sigma = 1e-6;
    EXPECT_FALSE(sys.Update(f));
    EXPECT_EQ(f.full_factorizations(), 2 * c.attempts);
  }
}

INSTANTIATE_TEST_SUITE_P(Sigma, PdalFactorIndefinite,
                         ::testing::Values(IndefiniteCase{1e-3, true, 3, 1e-2},
                                           IndefiniteCase{5e-6, true, 2, 1e-4},
                                           IndefiniteCase{1e5, true, 7, 1e6},
                                           IndefiniteCase{1e30, false, 11, 1e14}));

}  // namespace
}  // namespace cordavex
