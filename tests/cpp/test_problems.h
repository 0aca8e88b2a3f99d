// Test problems built from a seed, shared by every C++ test.
#ifndef CORDAVEX_TESTS_TEST_PROBLEMS_H_
#define CORDAVEX_TESTS_TEST_PROBLEMS_H_

#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "common/dense.h"
#include "common/problem.h"
#include "common/solution.h"
#include "ipm/solver.h"
#include "pdal/solver.h"

namespace cordavex {
namespace testing {

// minimise 1/2 x'Qx + q'x + sum rho_i max(0, (Gx - h)_i)  subject to  Ax = b.
struct QP {
  Matrix Q;
  Vector q;
  Matrix A;
  Vector b;
  Matrix G;
  Vector h;
  Vector rho;
  int n() const { return static_cast<int>(q.size()); }
  int m() const { return static_cast<int>(b.size()); }
  int p() const { return static_cast<int>(h.size()); }
};

// Random vectors for tests that build their own data: standard normal
// entries, and entries whose logarithms are uniform in [log lo, log hi].
Vector GaussianVector(std::mt19937& rng, int size);
Vector LogUniformVector(std::mt19937& rng, int size, double lo, double hi);

// Prints a table case as its name when a test fails. A test file whose cases
// live in its anonymous namespace brings it in there with
// `using testing::operator<<;`, so that GoogleTest's printer finds it.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
  return os << c.name;
}

// The problem with the given data.
QP MakeQP(Matrix Q, Vector q, Matrix A, Vector b, Matrix G, Vector h, Vector rho);

// Strictly convex, with a strictly feasible point: A x* = b and G x* < h.
// rho = +inf (hard rows) when weight <= 0, else every row has that weight.
QP RandomFeasible(uint32_t seed, int n, int m, int p, double weight = 0.0);

// Strictly convex with contradictory inequality pairs (g'x <= a and -g'x <= -a - gap),
// so some rows must be violated; finite weights in [1, 2].
QP RandomElastic(uint32_t seed, int n, int m, int p);

// A linear program (Q = 0) over a box -1 <= x <= 1 plus random rows, with hard rows.
QP RandomLP(uint32_t seed, int n, int m, int p);

// qp with a copy of its first equality row appended, whose right-hand side is
// shifted by `offset`: dependent rows, inconsistent unless offset = 0.
QP WithRepeatedEqualityRow(QP qp, double offset);

// The tables of warm starts by the quality of the start point. A case's
// problems come from one family (0: hard rows, 1: priced rows, 2: elastic,
// 3: linear program; n = 20, m = 5, p = 40); its start is the solution of
// the problem WarmStartSource gives.
struct WarmCase {
  const char* name;
  int family;
  double shift;   // > 0: the same problem with q, b and h moved by this much
                  // (relative to q); 0: the problem itself; < 0: another one
  int max_steps;  // iterations a warm solve may take (-1: no bound)
};
QP WarmFamily(int family, uint32_t seed);
QP WarmStartSource(const WarmCase& c, const QP& qp, uint32_t seed);

// Row-major copy of a column-major matrix, as the FFI buffers carry it.
std::vector<double> RowMajor(const Matrix& M);

// Row-major copies of a problem's matrices and the view over them that a
// handler builds from its buffers. The QP must outlive it.
class ProblemBuffers {
 public:
  explicit ProblemBuffers(const QP& qp);
  const ProblemView& view() const { return view_; }

 private:
  std::vector<double> Q_, A_, G_;
  ProblemView view_;
};

struct CallOptions {
  double eps_abs = 1e-9;
  int64_t max_iter = 1000;  // narrowed to 32 bits, as the handlers do
  int64_t ruiz = 1;
  double target_kappa = 0.0;
  const Vector* x0 = nullptr;  // warm start when given
  const Vector* y0 = nullptr;
  const Vector* z0 = nullptr;
};

// Solves with `method` through the dispatcher, from row-major buffers, exactly
// as a handler does once the call is accepted.
Result CallSolve(Method method, const QP& qp, const CallOptions& options = {});

// Options for `method` with the given tolerance, iteration limit, equilibration
// switch and relaxation target.
Options MakeOptions(Method method, double eps_abs = 1e-9, int32_t max_iter = 1000, bool ruiz = true,
                    double target_kappa = 0.0);

// Sets a solver up on qp with `options` as the dispatcher does.
void SetUp(pdal::Solver& solver, const QP& qp, const Options& options = Options());
void SetUp(ipm::Solver& solver, const QP& qp, const Options& options = Options());

}  // namespace testing
}  // namespace cordavex

#endif  // CORDAVEX_TESTS_TEST_PROBLEMS_H_
