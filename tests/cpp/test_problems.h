// Test problems built from a seed, shared by every C++ test.
#ifndef CORDAVEX_TESTS_TEST_PROBLEMS_H_
#define CORDAVEX_TESTS_TEST_PROBLEMS_H_

#include <cstdint>
#include <vector>

#include "common/dense.h"
#include "common/solution.h"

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

// Row-major copy of a column-major matrix, as the FFI buffers carry it.
std::vector<double> RowMajor(const Matrix& M);

// The two records of one driver call.
struct Records {
  Solution first, second;
};

// RunDas, RunPdal or RunIpm.
using Driver = void (*)(int64_t, int64_t, int64_t, int64_t, int64_t, const double*, double, double,
                        const double*, const double*, const double*, const double*, const double*,
                        const double*, const double*, const double*, const double*, Solution&,
                        Solution&);

struct CallOptions {
  double eps_abs = 1e-9;
  int64_t max_iter = 1000;
  int64_t ruiz = 1;
  double target_kappa = 0.0;
  const Vector* x0 = nullptr;  // warm start when given
  const Vector* y0 = nullptr;
  const Vector* z0 = nullptr;
};

// Calls a driver with row-major buffers, exactly as the FFI handler does.
Records CallDriver(Driver driver, const QP& qp, const CallOptions& options = {});

}  // namespace testing
}  // namespace cordavex

#endif  // CORDAVEX_TESTS_TEST_PROBLEMS_H_
