// The termination status and the result records shared by all solvers.
#ifndef CORDAVEX_COMMON_SOLUTION_H_
#define CORDAVEX_COMMON_SOLUTION_H_

#include <cstdint>

#include "common/dense.h"

namespace cordavex {

// The two infeasibility statuses come with a certificate in the record, which
// the dispatcher has checked in the caller's units before the record leaves
// (a claim whose certificate fails is reported as NumericalError):
//
// PrimalInfeasible: no x meets the equality rows and the hard rows (rho_i =
//   +inf) together. y and z hold a Farkas certificate: z >= 0, z_i = 0 on
//   every row with a finite weight (such a row can always be violated at its
//   price), A'y + G'z = 0 and b'y + h'z = -1. For every x,
//     y'(A x - b) + z'(G x - h) = 1 + (A'y + G'z)'x,
//   which is 1 for an exact certificate, so at every x some equality row or
//   hard row misses by at least 1 / ||(y, z)||_1. x is the method's last
//   point, and the other vectors are those of its last iterate.
// DualInfeasible: the problem is unbounded below. x holds a direction d with
//   ||d||_inf = 1 along which the elastic objective falls without bound while
//   every equality row and hard row keeps holding: Q d = 0, A d = 0,
//   G_i d <= 0 on every hard row and q'd + sum over finite weights of
//   rho_i max(0, G_i d) < 0. y, z and the other vectors are the method's last
//   iterate.
enum class Status : int32_t {
  Unsolved = 0,
  Solved = 1,
  MaxIterations = 2,
  NumericalError = 3,
  PrimalInfeasible = 4,
  DualInfeasible = 5,
  // The point misses the tolerances only by the rounding floor of its data:
  // it meets them with eps_rel raised by kAlmostSolvedRel
  // (common/tolerance.h). Given by the check of a solved claim, never by a
  // method itself.
  AlmostSolved = 6,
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
