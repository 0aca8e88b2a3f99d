// Test problems built from a seed, shared by every C++ test.
#ifndef CORDAVEX_TESTS_TEST_PROBLEMS_H_
#define CORDAVEX_TESTS_TEST_PROBLEMS_H_

#include <cstdint>
#include <vector>

#include "common/dense.h"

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

// Row-major copy of a column-major matrix, as the FFI buffers carry it.
std::vector<double> RowMajor(const Matrix& M);

}  // namespace testing
}  // namespace cordavex

#endif  // CORDAVEX_TESTS_TEST_PROBLEMS_H_
