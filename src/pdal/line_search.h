// Exact line search along a Newton step of the pdal inner loop. Along the step
// the subproblem's merit is
//   phi(alpha) = a alpha^2/2 + b alpha + sum_k (row term of k),
// where row k's multiplier estimate moves as C_k = z_est_k + alpha Gdx_k/mu_in
// and its multiplier as P_k = z_k + alpha dz_k. The derivative phi' is
// piecewise linear, with kinks where some C_k crosses 0 or rho_k; the
// minimiser is the root of the first linear piece on which phi' turns
// non-negative.
#ifndef CORDAVEX_PDAL_LINE_SEARCH_H_
#define CORDAVEX_PDAL_LINE_SEARCH_H_

#include <vector>

#include "common/dense.h"

namespace cordavex {
namespace pdal {

// The inequality rows along the step (all of length p).
struct StepRows {
  Eigen::Ref<const Vector> z_est;  // multiplier estimates at alpha = 0
  Eigen::Ref<const Vector> Gdx;    // G dx
  Eigen::Ref<const Vector> z;      // multipliers at alpha = 0
  Eigen::Ref<const Vector> dz;     // their step
  Eigen::Ref<const Vector> rho;    // weights (inf for hard rows)
  double mu_in;
};

// phi'(alpha), given the smooth part's a and b.
double MeritSlope(const StepRows& rows, double alpha, double a, double b);

// The minimiser of phi over alpha >= 0: 0 when phi'(0) >= 0, otherwise the
// root of phi' (or, when phi' is still negative and flat past the last kink,
// one step beyond it). `breakpoints` is work storage: it receives the kinks at
// alpha > 0, which the walk takes in increasing order from a heap, so that on
// return they are in no useful order; its capacity is reused.
double ExactLineSearch(const StepRows& rows, double a, double b, std::vector<double>& breakpoints);

}  // namespace pdal
}  // namespace cordavex

#endif  // CORDAVEX_PDAL_LINE_SEARCH_H_
