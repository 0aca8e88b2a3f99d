// The termination status and the result records shared by all solvers.
#ifndef CORDAVEX_COMMON_SOLUTION_H_
#define CORDAVEX_COMMON_SOLUTION_H_

#include <cstdint>

#include "common/dense.h"

namespace cordavex {

enum class Status : int32_t {
  Unsolved = 0,
  Solved = 1,
  MaxIterations = 2,
  NumericalError = 3,
  PrimalInfeasible = 4,
  // The problem is unbounded below: a direction of descent keeps every hard
  // row and every equality row.
  DualInfeasible = 5,
};

// One solve's answer in the caller's units. Sign convention of the multipliers:
// Q x + q + A'y + G'z = 0 with 0 <= z <= rho.
struct Solution {
  Vector x;               // n
  Vector violation;       // p: max(0, (G x - h)_i)
  Vector y;               // m
  Vector z;               // p
  Vector violation_dual;  // p: multiplier of violation >= 0, rho - z at an optimum
  Status status = Status::Unsolved;
  int32_t iterations = 0;
  int32_t outer_iterations = 0;
  int32_t active_count = 0;
  int32_t violated_count = 0;
  double objective = 0.0;
  double primal_residual = 0.0;
  double dual_residual = 0.0;
  double gap = 0.0;

  bool solved() const { return status == Status::Solved; }
};

// Sets the record's row counts from its vectors: a row is violated when its
// violation exceeds eps, otherwise active when its multiplier does. For the
// methods whose rows never sit exactly on a bound (interior points, relaxed
// points).
inline void count_rows_by_tolerance(Solution& s, double eps) {
  s.active_count = 0;
  s.violated_count = 0;
  for (Eigen::Index i = 0; i < s.z.size(); ++i) {
    if (s.violation[i] > eps) {
      ++s.violated_count;
    } else if (s.z[i] > eps) {
      ++s.active_count;
    }
  }
}

// Everything one call returns: the solution of the problem and, when a
// relaxation was asked for and could be made, the relaxed solution (otherwise
// a copy of the nominal one).
struct Result {
  Solution nominal;
  Solution relaxed;
};

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_SOLUTION_H_
