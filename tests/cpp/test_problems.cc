/*
 * Generates reproducible random QPs and LPs and carries them to the solvers. The generators seed
 * one engine and draw the data in a fixed order, choosing a point x_star first and setting b = A
 * x_star so that the equality rows are consistent; reordering the draws changes every later number
 * of a seed's problem. A finished problem is copied into row-major buffers, whose view goes either
 * to the dispatcher's Solve or to the setup of a single solver.
 */
#include "test_problems.h"

#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "dispatch/solve.h"
#include "equality/eq_certificate.h"

namespace cordavex {
namespace testing {
namespace {

Matrix Gaussian(std::mt19937& rng, int rows, int cols) {
  std::normal_distribution<double> g(0.0, 1.0);
  Matrix M(rows, cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) M(i, j) = g(rng);
  return M;
}

Vector Uniform(std::mt19937& rng, int size, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  Vector v(size);
  for (int i = 0; i < size; ++i) v[i] = u(rng);
  return v;
}

Matrix SpdMatrix(std::mt19937& rng, int n) {
  const Matrix M = Gaussian(rng, n, n);
  return M * M.transpose() / n + 0.1 * Matrix::Identity(n, n);
}

}  // namespace

Vector GaussianVector(std::mt19937& rng, int size) { return Gaussian(rng, size, 1); }

// Uniform in the exponent, so each decade of [lo, hi] is equally likely; lo must be positive.
Vector LogUniformVector(std::mt19937& rng, int size, double lo, double hi) {
  return Uniform(rng, size, std::log(lo), std::log(hi)).array().exp();
}

QP MakeQP(Matrix Q, Vector q, Matrix A, Vector b, Matrix G, Vector h, Vector rho) {
  return {std::move(Q), std::move(q), std::move(A),  std::move(b),
          std::move(G), std::move(h), std::move(rho)};
}

QP RandomFeasible(uint32_t seed, int n, int m, int p, double weight) {
  std::mt19937 rng(seed);
  QP qp;
  qp.Q = SpdMatrix(rng, n);
  qp.q = Gaussian(rng, n, 1);
  const Vector x_star = Gaussian(rng, n, 1);
  qp.A = Gaussian(rng, m, n);
  qp.b = qp.A * x_star;
  qp.G = Gaussian(rng, p, n);
  // The slack of at least 0.01 keeps x_star strictly inside every inequality row, so the problem
  // is feasible even with hard rows.
  qp.h = qp.G * x_star + Uniform(rng, p, 0.01, 1.0);
  // Pull the unconstrained minimiser far out so that many rows are active.
  qp.q *= 10.0;
  // A weight of zero or less means hard rows.
  qp.rho = Vector::Constant(p, weight > 0.0 ? weight : std::numeric_limits<double>::infinity());
  return qp;
}

QP RandomElastic(uint32_t seed, int n, int m, int p) {
  std::mt19937 rng(seed);
  QP qp;
  qp.Q = SpdMatrix(rng, n);
  qp.q = Gaussian(rng, n, 1);
  const Vector x_star = Gaussian(rng, n, 1);
  qp.A = Gaussian(rng, m, n);
  qp.b = qp.A * x_star;
  qp.G = Gaussian(rng, p, n);
  qp.h = qp.G * x_star + Uniform(rng, p, -0.5, 1.0);
  // Every third row contradicts the row before it.
  for (int i = 2; i < p; i += 3) {
    // Row i-1 asks g'x <= h and row i asks g'x >= h + 0.5, so the two violations add up to at
    // least 0.5 at any x. Row i-1 is never itself a negated row, and p < 3 gives no such pair.
    qp.G.row(i) = -qp.G.row(i - 1);
    qp.h[i] = -qp.h[i - 1] - 0.5;
  }
  qp.rho = Uniform(rng, p, 1.0, 2.0);
  return qp;
}

QP RandomLP(uint32_t seed, int n, int m, int p) {
  std::mt19937 rng(seed);
  QP qp;
  qp.Q = Matrix::Zero(n, n);
  qp.q = Gaussian(rng, n, 1);
  const Vector x_star = Uniform(rng, n, -0.5, 0.5);
  qp.A = Gaussian(rng, m, n);
  qp.b = qp.A * x_star;
  // The box -1 <= x <= 1 takes the first 2n rows and keeps the LP bounded. n = 10, p = 25 leaves 5
  // random rows; a p below 2n still yields 2n rows.
  const int extra = p > 2 * n ? p - 2 * n : 0;
  qp.G.resize(2 * n + extra, n);
  qp.G << Matrix::Identity(n, n), -Matrix::Identity(n, n), Gaussian(rng, extra, n);
  qp.h.resize(2 * n + extra);
  qp.h << Vector::Ones(2 * n), qp.G.bottomRows(extra) * x_star + Uniform(rng, extra, 0.01, 1.0);
  qp.rho = Vector::Constant(2 * n + extra, std::numeric_limits<double>::infinity());
  return qp;
}

// Offset 0 gives a redundant but consistent row, any other a contradiction. Needs at least one
// equality row to copy.
QP WithRepeatedEqualityRow(QP qp, double offset) {
  const Eigen::Index m = qp.A.rows();
  qp.A.conservativeResize(m + 1, Eigen::NoChange);
  qp.A.row(m) = qp.A.row(0);
  qp.b.conservativeResize(m + 1);
  qp.b[m] = qp.b[0] + offset;
  return qp;
}

QP WarmFamily(int family, uint32_t seed) {
  switch (family) {
    case 0:
      return RandomFeasible(seed, 20, 5, 40);
    case 1:
      return RandomFeasible(seed, 20, 5, 40, 3.0);
    case 2:
      return RandomElastic(seed, 20, 5, 40);
    default:
      return RandomLP(seed, 20, 5, 40);
  }
}

// A negative shift gives an unrelated problem of the same family and sizes, zero the problem
// itself, and a positive one perturbs only q, b and h.
QP WarmStartSource(const WarmCase& c, const QP& qp, uint32_t seed) {
  if (c.shift < 0.0) return WarmFamily(c.family, seed + 100);
  QP other = qp;
  if (c.shift > 0.0) {
    std::mt19937 rng(seed);
    other.q +=
        c.shift * GaussianVector(rng, qp.n()).cwiseProduct(qp.q.cwiseAbs() + Vector::Ones(qp.n()));
    other.b += c.shift * GaussianVector(rng, qp.m());
    other.h += c.shift * GaussianVector(rng, qp.p());
  }
  return other;
}

// Entry (i, j) lands at i * cols + j whatever Matrix's own storage order: in a 2 x 3 matrix, (1,
// 0) goes to index 3.
std::vector<double> RowMajor(const Matrix& M) {
  std::vector<double> out(M.size());
  for (Eigen::Index i = 0; i < M.rows(); ++i)
    for (Eigen::Index j = 0; j < M.cols(); ++j) out[i * M.cols() + j] = M(i, j);
  return out;
}

// The view points into these copies and into qp's own vectors, so qp must outlive the buffers.
ProblemBuffers::ProblemBuffers(const QP& qp)
    : Q_(RowMajor(qp.Q)),
      A_(RowMajor(qp.A)),
      G_(RowMajor(qp.G)),
      view_(qp.n(), qp.m(), qp.p(), Q_.data(), qp.q.data(), A_.data(), qp.b.data(), G_.data(),
            qp.h.data(), qp.rho.data()) {}

Result CallSolve(Method method, const QP& qp, const CallOptions& o) {
  const ProblemBuffers buffers(qp);
  const Options options =
      MakeOptions(method, o.eps_abs, static_cast<int32_t>(o.max_iter), o.ruiz != 0, o.target_kappa);
  if (o.x0 == nullptr) return Solve(buffers.view(), options, nullptr);
  // Once x0 is given, y0 and z0 are dereferenced too, so a warm start needs all three.
  const StartPoint start(qp.n(), qp.m(), qp.p(), o.x0->data(), o.y0->data(), o.z0->data());
  return Solve(buffers.view(), options, &start);
}

Options MakeOptions(Method method, double eps_abs, int32_t max_iter, bool ruiz,
                    double target_kappa) {
  Options options;
  options.method = method;
  options.eps_abs = eps_abs;
  options.max_iter = max_iter;
  options.ruiz = ruiz;
  options.target_kappa = target_kappa;
  return options;
}

namespace {

double EqualityBound(const QP& qp) {
  EqCertificate certificate;
  // Without equality rows the certificate is left without a matrix and is asked for its bound on
  // an empty b.
  if (qp.m() > 0) certificate.set_A(qp.A);
  return certificate.bound(qp.b);
}

}  // namespace

void SetUp(pdal::Solver& solver, const QP& qp, const Options& options) {
  // The temporary buffers last until this statement ends, so the view's matrix pointers must not
  // be used after setup returns.
  solver.setup(ProblemBuffers(qp).view(), options, EqualityBound(qp));
}

void SetUp(ipm::Solver& solver, const QP& qp, const Options& options) {
  solver.setup(ProblemBuffers(qp).view(), options, EqualityBound(qp));
}

}  // namespace testing
}  // namespace cordavex
