// The backward pass: the adjoint system against a dense factorisation of the
// whole matrix, and the gradients of Backward against central differences of
// records re-solved through the dispatcher.
#include "dispatch/derivatives/backward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/norms.h"
#include "dispatch/derivatives/adjoint_system.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::operator<<;
using testing::QP;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// AdjointSystem

// The data of one system [S A' G'; A 0 0; G 0 -diag(E)].
struct SystemData {
  Matrix S, A, G;
  Vector E;
};

// A and G as the adjoint system reads them: the caller's row-major buffers.
struct RowMajorRows {
  explicit RowMajorRows(const SystemData& d)
      : A(d.A), G(d.G), A_map(A.data(), A.rows(), A.cols()), G_map(G.data(), G.rows(), G.cols()) {}

  RowMajorMatrix A, G;
  ConstRowMajorMap A_map, G_map;
};

// The rows of G with a finite compliance, the ones in the system.
std::vector<Eigen::Index> RowsIn(const Vector& E) {
  std::vector<Eigen::Index> rows;
  for (Eigen::Index i = 0; i < E.size(); ++i)
    if (!std::isinf(E[i])) rows.push_back(i);
  return rows;
}

// The whole symmetric matrix, with the rows out of the system left out.
Matrix Assemble(const SystemData& d) {
  const std::vector<Eigen::Index> rows = RowsIn(d.E);
  const Eigen::Index n = d.S.rows(), m = d.A.rows(), k = static_cast<Eigen::Index>(rows.size());
  Matrix K = Matrix::Zero(n + m + k, n + m + k);
  K.topLeftCorner(n, n) = d.S;
  K.block(n, 0, m, n) = d.A;
  K.block(0, n, n, m) = d.A.transpose();
  for (Eigen::Index r = 0; r < k; ++r) {
    if (n > 0) {  // a matrix without columns has no storage to take a row of
      K.block(n + m + r, 0, 1, n) = d.G.row(rows[r]);
      K.block(0, n + m + r, n, 1) = d.G.row(rows[r]).transpose();
    }
    K(n + m + r, n + m + r) = -d.E[rows[r]];
  }
  return K;
}

// (u, mu, nu over the rows in the system) as one vector, and back.
Vector Stack(const Vector& u, const Vector& mu, const Vector& nu, const Vector& E) {
  const std::vector<Eigen::Index> rows = RowsIn(E);
  Vector w(u.size() + mu.size() + static_cast<Eigen::Index>(rows.size()));
  w << u, mu, nu(rows);
  return w;
}

struct RightHandSide {
  Vector x, y, z;
};

// Splits a stacked vector into (r_x, r_y, r_z), with `fill` on the rows out.
RightHandSide Unstack(const Vector& r, const SystemData& d, double fill) {
  const Eigen::Index n = d.S.rows(), m = d.A.rows();
  RightHandSide rhs{r.head(n), r.segment(n, m), Vector::Constant(d.G.rows(), fill)};
  const std::vector<Eigen::Index> rows = RowsIn(d.E);
  for (size_t k = 0; k < rows.size(); ++k) rhs.z[rows[k]] = r[n + m + static_cast<Eigen::Index>(k)];
  return rhs;
}

Matrix Gaussian(std::mt19937& rng, int rows, int cols) {
  Matrix M(rows, cols);
  for (int j = 0; j < cols; ++j) M.col(j) = testing::GaussianVector(rng, rows);
  return M;
}

enum class Curvature { Definite, Semidefinite, Zero };

// S, A and G drawn from `seed`: S positive definite, of rank n - 2, or zero.
SystemData RandomSystem(uint32_t seed, Curvature curvature, int n, int m,
                        const std::vector<double>& E) {
  std::mt19937 rng(seed);
  SystemData d;
  const int rank = curvature == Curvature::Definite ? n : n - 2;
  const Matrix M = Gaussian(rng, n, rank);
  d.S = M * M.transpose() / n;
  if (curvature == Curvature::Definite) d.S += 0.5 * Matrix::Identity(n, n);
  if (curvature == Curvature::Zero) d.S.setZero();
  d.A = Gaussian(rng, m, n);
  d.G = Gaussian(rng, static_cast<int>(E.size()), n);
  d.E = Vector::Map(E.data(), static_cast<Eigen::Index>(E.size()));
  return d;
}

struct AdjointCase {
  const char* name;
  Curvature curvature;
  int n, m;
  std::vector<double> E;  // one compliance per row of G
  // The system is scaled symmetrically, T K T, by a diagonal T whose entries
  // alternate between these two values: S = Tx S Tx, A = Ty A Tx, G = Tz G Tx,
  // E = Tz E Tz. Its solution is T^-1 times the unscaled one.
  double scale_even = 1.0, scale_odd = 1.0;
};

class AdjointSystemSolve : public ::testing::TestWithParam<AdjointCase> {};

TEST_P(AdjointSystemSolve, MatchesTheDenseSolutionOfTheWholeMatrix) {
  const AdjointCase& c = GetParam();
  const SystemData base = RandomSystem(17, c.curvature, c.n, c.m, c.E);
  const Matrix K0 = Assemble(base);
  const Eigen::FullPivLU<Matrix> lu(K0);
  ASSERT_GT(lu.rcond(), 1e-8) << "the case should be a nonsingular system";
  std::mt19937 rng(5);
  const Vector r0 = testing::GaussianVector(rng, static_cast<int>(K0.rows()));
  const Vector w0 = lu.solve(r0);

  const int n = c.n, m = c.m, p = static_cast<int>(c.E.size());
  auto T = [&c](int k) { return k % 2 == 0 ? c.scale_even : c.scale_odd; };
  Vector Tx(n), Ty(m), Tz(p);
  for (int k = 0; k < n; ++k) Tx[k] = T(k);
  for (int k = 0; k < m; ++k) Ty[k] = T(n + k);
  for (int k = 0; k < p; ++k) Tz[k] = T(n + m + k);
  SystemData d;
  d.S = Tx.asDiagonal() * base.S * Tx.asDiagonal();
  d.A = Ty.asDiagonal() * base.A * Tx.asDiagonal();
  d.G = Tz.asDiagonal() * base.G * Tx.asDiagonal();
  d.E = base.E.cwiseProduct(Tz).cwiseProduct(Tz);
  Vector Tstack(K0.rows());
  Tstack << Tx, Ty, Tz(RowsIn(d.E));
  // A NaN on the rows out of the system shows if their r_z were read.
  const RightHandSide rhs = Unstack(Tstack.cwiseProduct(r0), d, kNaN);

  AdjointSystem system;
  const RowMajorRows rows(d);
  ASSERT_TRUE(system.factor(d.S, rows.A_map, rows.G_map, d.E));
  ASSERT_TRUE(system.solve(rhs.x, rhs.y, rhs.z));
  for (int i = 0; i < p; ++i) {
    if (std::isinf(d.E[i])) {
      EXPECT_EQ(system.nu()[i], 0.0) << "row " << i << " is out";
    }
  }
  const Vector w = Stack(system.u(), system.mu(), system.nu(), d.E);
  // Measured in the unscaled system's units, where every entry counts alike.
  const Vector w_unscaled = Tstack.cwiseProduct(w);
  EXPECT_LT(inf_norm(w_unscaled - w0), 1e-8 * std::max(1.0, inf_norm(w0)));
  EXPECT_LT(inf_norm(r0 - K0 * w_unscaled), 1e-10 * (inf_norm(K0) * inf_norm(w0) + inf_norm(r0)));
  // And the residual of the system as given.
  const Matrix K = Assemble(d);
  const Vector r = Tstack.cwiseProduct(r0);
  EXPECT_LT(inf_norm(r - K * w), 1e-10 * (inf_norm(K) * inf_norm(w) + inf_norm(r)));
}

INSTANTIATE_TEST_SUITE_P(
    Backward, AdjointSystemSolve,
    ::testing::Values(
        AdjointCase{"definite_without_A", Curvature::Definite, 4, 0, {0, 1e-8, 1e-2, 1e3, kInf, 0}},
        AdjointCase{"definite_with_A", Curvature::Definite, 5, 2, {0, 0, 1e-3, 1, 1e6, kInf}},
        AdjointCase{"semidefinite_with_A", Curvature::Semidefinite, 5, 2, {0, 1e-4, kInf, 10}},
        // Zero curvature: the equality rows and held rows fix u.
        AdjointCase{"zero_held_rows", Curvature::Zero, 4, 2, {0, 0, 1e-2, kInf, 1e5}},
        // Zero curvature, every row smoothed: G'E^-1 G is the curvature.
        AdjointCase{"zero_smoothed_rows", Curvature::Zero, 3, 0, {1e-3, 1, 1e2, 1e-6, kInf}},
        AdjointCase{"zero_equality_rows_only", Curvature::Zero, 3, 3, {}},
        AdjointCase{"no_rows", Curvature::Definite, 3, 0, {}},
        AdjointCase{"every_row_out", Curvature::Definite, 3, 0, {kInf, kInf}},
        // Rows without variables: only -diag(E) is left.
        AdjointCase{"no_variables", Curvature::Definite, 0, 0, {0.5, 2, kInf}},
        // Every entry of the data 1e-4 or 1e4 times the unscaled one.
        AdjointCase{
            "scaled_down", Curvature::Definite, 5, 2, {0, 0, 1e-3, 1, 1e6, kInf}, 1e-2, 1e-2},
        AdjointCase{"scaled_up", Curvature::Definite, 5, 2, {0, 0, 1e-3, 1, 1e6, kInf}, 1e2, 1e2},
        AdjointCase{
            "scaled_zero_curvature", Curvature::Zero, 4, 2, {0, 0, 1e-2, kInf, 1e5}, 1e2, 1e2},
        // Entries from 1e-4 to 1e4 within one system.
        AdjointCase{
            "mixed_scales", Curvature::Definite, 5, 2, {0, 0, 1e-3, 1, 1e6, kInf}, 1e-2, 1e2}),
    [](const auto& info) { return std::string(info.param.name); });

// Singular systems with a one-dimensional null space: a right-hand side in
// the range is solved, one with a part along the null space is refused.
struct SingularCase {
  const char* name;
  std::function<SystemData()> build;
};

// S, A and the rows of G in the system projected onto the complement of a
// direction v, so that neither the curvature nor a row fixes u along v.
SystemData FreeDirection(Curvature curvature, int n, int m, const std::vector<double>& E) {
  SystemData d = RandomSystem(23, curvature, n, m, E);
  std::mt19937 rng(29);
  const Vector v = testing::GaussianVector(rng, n).normalized();
  const Matrix P = Matrix::Identity(n, n) - v * v.transpose();
  d.S = P * d.S * P;
  d.A = d.A * P;
  for (Eigen::Index i = 0; i < d.G.rows(); ++i)
    if (!std::isinf(d.E[i])) d.G.row(i) = d.G.row(i) * P;
  return d;
}

class AdjointSystemSingular : public ::testing::TestWithParam<SingularCase> {};

TEST_P(AdjointSystemSingular, SolvesTheRangeAndRefusesTheRest) {
  const SystemData d = GetParam().build();
  const Matrix K = Assemble(d);
  // The null vector of the symmetric K: the range is orthogonal to it.
  const Eigen::SelfAdjointEigenSolver<Matrix> eigen(K);
  const Vector magnitude = eigen.eigenvalues().cwiseAbs();
  Eigen::Index null_index;
  magnitude.minCoeff(&null_index);
  Vector sorted = magnitude;
  std::sort(sorted.data(), sorted.data() + sorted.size());
  ASSERT_LT(sorted[0], 1e-12 * inf_norm(K));
  ASSERT_GT(sorted[1], 1e-3) << "the case should have a one-dimensional null space";
  const Vector null = eigen.eigenvectors().col(null_index);

  std::mt19937 rng(31);
  const Vector in_range = K * testing::GaussianVector(rng, static_cast<int>(K.rows()));
  AdjointSystem system;
  const RowMajorRows rows(d);
  ASSERT_TRUE(system.factor(d.S, rows.A_map, rows.G_map, d.E));
  // What stands on the rows out of the system (NaN, 1e300) must change nothing.
  const RightHandSide consistent = Unstack(in_range, d, kNaN);
  ASSERT_TRUE(system.solve(consistent.x, consistent.y, consistent.z));
  const Vector w = Stack(system.u(), system.mu(), system.nu(), d.E);
  EXPECT_LT(inf_norm(in_range - K * w), 1e-9 * (inf_norm(K) * inf_norm(w) + inf_norm(in_range)));

  const RightHandSide inconsistent = Unstack(in_range + null, d, 1e300);
  EXPECT_FALSE(system.solve(inconsistent.x, inconsistent.y, inconsistent.z));
}

INSTANTIATE_TEST_SUITE_P(
    Backward, AdjointSystemSingular,
    ::testing::Values(
        SingularCase{"repeated_equality_row",
                     [] {
                       SystemData d = RandomSystem(37, Curvature::Definite, 4, 3, {0, 1});
                       d.A.row(2) = d.A.row(0);
                       return d;
                     }},
        SingularCase{"repeated_held_row",
                     [] {
                       SystemData d = RandomSystem(41, Curvature::Definite, 4, 1, {0, 1e-2, 0});
                       d.G.row(2) = d.G.row(0);
                       return d;
                     }},
        // A row out of the system does not fix the free direction.
        SingularCase{"semidefinite_free_direction",
                     [] {
                       return FreeDirection(Curvature::Semidefinite, 5, 1, {0, 1, kInf});
                     }},
        SingularCase{"zero_curvature_too_few_rows",
                     [] {
                       return FreeDirection(Curvature::Zero, 4, 1, {0, 0.5, kInf});
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Backward

constexpr double kSentinel = -12345.0;

// The five vectors of a record or of a cotangent, owned.
struct Record {
  Vector x, violation, y, violation_dual, z;
  RecordView view() const {
    return RecordView(x.size(), y.size(), z.size(), x.data(), violation.data(), y.data(),
                      violation_dual.data(), z.data());
  }
};

Record Of(const Solution& s) { return {s.x, s.violation, s.y, s.violation_dual, s.z}; }

// The gradient buffers, row-major like the problem's, filled with a sentinel
// so that an entry left unwritten shows.
struct Gradients {
  explicit Gradients(const QP& qp)
      : Q(qp.n() * qp.n(), kSentinel),
        q(qp.n(), kSentinel),
        A(qp.m() * qp.n(), kSentinel),
        b(qp.m(), kSentinel),
        G(qp.p() * qp.n(), kSentinel),
        h(qp.p(), kSentinel),
        rho(qp.p(), kSentinel) {}
  DataGradients out() {
    return {Q.data(), q.data(), A.data(), b.data(), G.data(), h.data(), rho.data()};
  }
  std::vector<double> all() const {
    std::vector<double> v;
    for (const std::vector<double>* part : {&Q, &q, &A, &b, &G, &h, &rho})
      v.insert(v.end(), part->begin(), part->end());
    return v;
  }
  std::vector<double> Q, q, A, b, G, h, rho;
};

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The gradients of one backward pass. Every caller also checks that a pass
// writing the vectors alone gives the same q, b, h and rho, bit for bit
// (NaN and zeros included).
Gradients RunBackward(const QP& qp, const Record& point, const Record& cotangent,
                      Linearisation linearisation) {
  const testing::ProblemBuffers buffers(qp);
  Gradients g(qp);
  Backward(buffers.view(), point.view(), cotangent.view(), linearisation, g.out());
  Gradients vectors(qp);
  const ProblemView problem = buffers.view();
  const RecordView at = point.view();
  BackwardPass(problem, at, linearisation)
      .vector_gradients(cotangent.view(),
                        {vectors.q.data(), vectors.b.data(), vectors.h.data(), vectors.rho.data()});
  EXPECT_TRUE(SameBits(g.q, vectors.q) && SameBits(g.b, vectors.b) && SameBits(g.h, vectors.h) &&
              SameBits(g.rho, vectors.rho));
  return g;
}

// A cotangent with standard normal entries.
Record RandomCotangent(const QP& qp, uint32_t seed) {
  std::mt19937 rng(seed);
  return {testing::GaussianVector(rng, qp.n()), testing::GaussianVector(rng, qp.p()),
          testing::GaussianVector(rng, qp.m()), testing::GaussianVector(rng, qp.p()),
          testing::GaussianVector(rng, qp.p())};
}

// Elastic rows (pairs that contradict each other, so that some must be
// violated) in 5 variables with one equality row; row 0 is made hard.
QP Planted() {
  QP qp = testing::RandomElastic(61, 5, 1, 9);
  qp.rho[0] = kInf;
  return qp;
}

TEST(Backward, ZeroCotangentGivesZeroGradientsEvenAtANaNPoint) {
  const QP qp = Planted();
  const Vector nan_x = Vector::Constant(qp.n(), kNaN), nan_p = Vector::Constant(qp.p(), kNaN);
  const Record point{nan_x, nan_p, Vector::Constant(qp.m(), kNaN), nan_p, nan_p};
  const Record zero{Vector::Zero(qp.n()), Vector::Zero(qp.p()), Vector::Zero(qp.m()),
                    Vector::Zero(qp.p()), Vector::Zero(qp.p())};
  for (const Linearisation linearisation : {Linearisation::Nominal, Linearisation::Relaxed})
    for (const double g : RunBackward(qp, point, zero, linearisation).all()) ASSERT_EQ(g, 0.0);
}

TEST(Backward, RelaxedRecordWithAPairNotPositiveAndFiniteGivesNaNEverywhere) {
  const QP qp = Planted();
  const Result result = testing::CallSolve(Method::Pdal, qp, {1e-9, 1000, 1, 1e-2});
  ASSERT_TRUE(result.relaxed.solved());
  const Record relaxed = Of(result.relaxed);
  const Record cotangent = RandomCotangent(qp, 3);
  // The uncorrupted record has finite gradients.
  for (const double g : RunBackward(qp, relaxed, cotangent, Linearisation::Relaxed).all())
    ASSERT_TRUE(std::isfinite(g));
  // G x - h as the backward pass forms it (from the row-major buffers), so
  // that the slack it sees is exactly 0.
  const Vector r = testing::ProblemBuffers(qp).view().G * relaxed.x - qp.h;
  const std::vector<std::pair<const char*, std::function<void(Record&)>>> corruptions = {
      {"z = 0", [](Record& s) { s.z[3] = 0.0; }},
      {"z < 0 on the hard row", [](Record& s) { s.z[0] = -1e-3; }},
      {"slack = 0", [&r](Record& s) { s.violation[4] = r[4]; }},
      {"violation = 0", [](Record& s) { s.violation[5] = 0.0; }},
      {"violation_dual < 0", [](Record& s) { s.violation_dual[6] = -1e-3; }},
      {"violation_dual = inf on a finite weight", [](Record& s) { s.violation_dual[6] = kInf; }},
  };
  for (const auto& [name, corrupt] : corruptions) {
    Record point = relaxed;
    corrupt(point);
    for (const double g : RunBackward(qp, point, cotangent, Linearisation::Relaxed).all())
      ASSERT_TRUE(std::isnan(g)) << name;
  }
}

// NaN anywhere in the point or the data makes every gradient NaN, also where
// the arithmetic would not carry it: a NaN member of a pair would otherwise
// decide through failed comparisons which rows the linearisation holds.
TEST(Backward, NaNInThePointOrTheDataGivesNaNEverywhere) {
  const QP qp = Planted();
  const Result nominal = testing::CallSolve(Method::Das, qp);
  const Result relaxed = testing::CallSolve(Method::Pdal, qp, {1e-9, 1000, 1, 1e-2});
  ASSERT_TRUE(nominal.nominal.solved() && relaxed.relaxed.solved());
  int slack_row = -1;
  for (int i = qp.p() - 1; i >= 0; --i)
    if (nominal.nominal.z[i] == 0.0) slack_row = i;
  ASSERT_GE(slack_row, 0);
  const Record cotangent = RandomCotangent(qp, 5);
  const std::vector<std::pair<const char*, std::function<void(QP&, Record&)>>> corruptions = {
      {"x", [](QP&, Record& s) { s.x[1] = kNaN; }},
      {"violation", [](QP&, Record& s) { s.violation[2] = kNaN; }},
      {"y", [](QP&, Record& s) { s.y[0] = kNaN; }},
      {"violation_dual", [](QP&, Record& s) { s.violation_dual[3] = kNaN; }},
      {"z of a slack row", [slack_row](QP&, Record& s) { s.z[slack_row] = kNaN; }},
      {"Q", [](QP& d, Record&) { d.Q(0, 1) = kNaN; }},
      {"q", [](QP& d, Record&) { d.q[0] = kNaN; }},
      {"A", [](QP& d, Record&) { d.A(0, 2) = kNaN; }},
      {"b", [](QP& d, Record&) { d.b[0] = kNaN; }},
      {"G", [](QP& d, Record&) { d.G(2, 1) = kNaN; }},
      {"h", [](QP& d, Record&) { d.h[3] = kNaN; }},
      {"rho", [](QP& d, Record&) { d.rho[4] = kNaN; }},
  };
  for (const Linearisation linearisation : {Linearisation::Nominal, Linearisation::Relaxed}) {
    const Solution& record =
        linearisation == Linearisation::Nominal ? nominal.nominal : relaxed.relaxed;
    for (const auto& [name, corrupt] : corruptions) {
      QP data = qp;
      Record point = Of(record);
      corrupt(data, point);
      const std::vector<double> g = RunBackward(data, point, cotangent, linearisation).all();
      EXPECT_TRUE(std::all_of(g.begin(), g.end(), [](double v) { return std::isnan(v); }))
          << name << ", linearisation " << static_cast<int>(linearisation);
    }
  }
}

// One entry of the data, (i, j) of a matrix or i of a vector.
enum class Block { Q, q, A, b, G, h, rho };
struct DataEntry {
  Block block;
  int i, j;
};

std::string Describe(const DataEntry& e) {
  static const char* const kNames[] = {"Q", "q", "A", "b", "G", "h", "rho"};
  return std::string(kNames[static_cast<int>(e.block)]) + "(" + std::to_string(e.i) + ", " +
         std::to_string(e.j) + ")";
}

double& At(QP& qp, const DataEntry& e) {
  switch (e.block) {
    case Block::Q:
      return qp.Q(e.i, e.j);
    case Block::q:
      return qp.q[e.i];
    case Block::A:
      return qp.A(e.i, e.j);
    case Block::b:
      return qp.b[e.i];
    case Block::G:
      return qp.G(e.i, e.j);
    case Block::h:
      return qp.h[e.i];
    case Block::rho:
      break;
  }
  return qp.rho[e.i];
}

double GradientAt(const Gradients& g, const DataEntry& e, int n) {
  switch (e.block) {
    case Block::Q:
      return g.Q[e.i * n + e.j];
    case Block::q:
      return g.q[e.i];
    case Block::A:
      return g.A[e.i * n + e.j];
    case Block::b:
      return g.b[e.i];
    case Block::G:
      return g.G[e.i * n + e.j];
    case Block::h:
      return g.h[e.i];
    case Block::rho:
      break;
  }
  return g.rho[e.i];
}

// <cotangent, record>; a hard row's violation_dual is the constant +inf and
// takes no part.
double Pairing(const QP& qp, const Record& cotangent, const Solution& s) {
  double sum = cotangent.x.dot(s.x) + cotangent.violation.dot(s.violation) + cotangent.y.dot(s.y) +
               cotangent.z.dot(s.z);
  for (int i = 0; i < qp.p(); ++i)
    if (!std::isinf(qp.rho[i])) sum += cotangent.violation_dual[i] * s.violation_dual[i];
  return sum;
}

struct GradientCase {
  const char* name;
  Method method;
  double target_kappa;  // > 0: the relaxed record is differentiated
};

class BackwardGradient : public ::testing::TestWithParam<GradientCase> {};

// The gradients of <cotangent, record> against central differences of records
// re-solved at a tight tolerance: the nominal record by das (exact once its
// working set is right, whichever method found the point that is
// differentiated), the relaxed one by the method that relaxed it.
TEST_P(BackwardGradient, MatchesCentralDifferences) {
  const GradientCase& c = GetParam();
  const bool relaxed = c.target_kappa > 0.0;
  const Linearisation linearisation = relaxed ? Linearisation::Relaxed : Linearisation::Nominal;
  const Method reference = relaxed ? c.method : Method::Das;
  auto record = [&](Method method, const QP& qp, double eps_abs) {
    const Result r = testing::CallSolve(method, qp, {eps_abs, 1000, 1, c.target_kappa});
    return relaxed ? r.relaxed : r.nominal;
  };
  const QP qp = Planted();
  const Solution point = record(c.method, qp, 1e-10);
  ASSERT_TRUE(point.solved());
  const Record cotangent = RandomCotangent(qp, 11);
  const Gradients g = RunBackward(qp, Of(point), cotangent, linearisation);

  // The rows by what the exact solution does with them, each with a margin
  // that keeps it so under the differences' steps.
  const Solution exact = record(Method::Das, qp, 1e-12);
  const Vector slack = exact.violation - (qp.G * exact.x - qp.h);
  int active = -1, slack_row = -1, violated = -1;
  for (int i = 1; i < qp.p(); ++i) {
    if (exact.violation[i] > 1e-3 && qp.rho[i] - exact.z[i] < 1e-9) {
      violated = violated < 0 ? i : violated;
    } else if (slack[i] > 1e-3 && exact.z[i] < 1e-9) {
      slack_row = slack_row < 0 ? i : slack_row;
    } else if (exact.z[i] > 1e-3 && qp.rho[i] - exact.z[i] > 1e-3) {
      active = active < 0 ? i : active;
    }
  }
  ASSERT_GE(active, 0);
  ASSERT_GE(slack_row, 0);
  ASSERT_GE(violated, 0);

  std::vector<DataEntry> entries = {{Block::Q, 0, 1}, {Block::Q, 1, 0}, {Block::Q, 2, 2},
                                    {Block::q, 0, 0}, {Block::q, 3, 0}, {Block::A, 0, 0},
                                    {Block::A, 0, 3}, {Block::b, 0, 0}};
  for (const int row : {0, active, slack_row, violated}) {
    entries.push_back({Block::G, row, 0});
    entries.push_back({Block::G, row, 2});
    entries.push_back({Block::h, row, 0});
    if (row != 0) entries.push_back({Block::rho, row, 0});
  }
  EXPECT_EQ(g.rho[0], 0.0) << "a hard row's weight is not a variable";
  for (const DataEntry& e : entries) {
    QP plus = qp, minus = qp;
    const double step = 1e-6 * std::max(1.0, std::abs(At(plus, e)));
    At(plus, e) += step;
    At(minus, e) -= step;
    const Solution s_plus = record(reference, plus, 1e-12);
    const Solution s_minus = record(reference, minus, 1e-12);
    ASSERT_TRUE(s_plus.solved() && s_minus.solved()) << Describe(e);
    const double fd =
        (Pairing(qp, cotangent, s_plus) - Pairing(qp, cotangent, s_minus)) / (2.0 * step);
    const double gradient = GradientAt(g, e, qp.n());
    EXPECT_NEAR(gradient, fd, 1e-6 * std::max(1.0, std::abs(fd))) << Describe(e);
  }
}

INSTANTIATE_TEST_SUITE_P(Backward, BackwardGradient,
                         ::testing::Values(GradientCase{"das_nominal", Method::Das, 0.0},
                                           GradientCase{"pdal_nominal", Method::Pdal, 0.0},
                                           GradientCase{"ipm_nominal", Method::Ipm, 0.0},
                                           GradientCase{"pdal_relaxed", Method::Pdal, 1e-2},
                                           GradientCase{"ipm_relaxed", Method::Ipm, 1e-3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordavex
