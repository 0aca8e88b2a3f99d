// The kappa relaxation of pdal: the point of the barrier-smoothed optimality
// conditions of the elastic problem, written with violations t,
//   minimise 1/2 x'Qx + q'x + rho't  subject to  A x = b, G x - h <= t, t >= 0,
// where both complementary pairs (w, t) and (z, s), s = t - (G x - h), are
// replaced by products equal to kappa. Each pair is parametrised by one free
// value u through a(u) b(u) = kappa, a(u) - b(u) = u, which keeps both members
// positive; damped Newton steps then solve the smooth system, started from the
// point the solve reached. A hard row (rho_i = +inf) relaxes as a plain
// inequality: t_i = 0 throughout, its w_i is +inf, and only z_i s_i = kappa
// with s_i = h_i - G_i x is smoothed.
#ifndef CORDAVEX_PDAL_RELAX_H_
#define CORDAVEX_PDAL_RELAX_H_

#include <cstdint>

#include "common/dense.h"
#include "common/solution.h"
#include "pdal/factor.h"

namespace cordavex {
namespace pdal {

// The (scaled) problem the relaxation solves and the weights that measure its
// residuals in the caller's units. AtA is the lower triangle of A'A, empty
// without equality rows.
struct RelaxProblem {
  const Eigen::Ref<const Matrix> Q;
  const Vector& q;
  const Eigen::Ref<const Matrix> A;
  const Vector& b;
  const Eigen::Ref<const Matrix> G;
  const RowStructure& G_structure;
  const Vector& h;
  const Vector& rho;
  const Eigen::Ref<const Matrix> AtA;
  const Vector& unscale_dual;
  const Vector& unscale_eq;
  const Vector& unscale_ineq;
  const Vector& unscale_z;
};

class Relaxation {
 public:
  // Sizes the point and the work vectors; everything starts at 0.
  void resize(Eigen::Index n, Eigen::Index m, Eigen::Index p);
  // The relaxed variables from a nominal point (x, y, z) of the solve with
  // penalty mu_in: t is its elastic slack and the pair parameters encode its
  // multipliers and slacks.
  void start_from(const RelaxProblem& d, ConstVectorRef x0, ConstVectorRef y0, ConstVectorRef z0,
                  double mu_in);
  // The smoothed pairs for the current parameters, the residuals of the
  // smoothed conditions, their norms in caller units and their merit; returns
  // the largest residual (NaN when any is).
  double residual(const RelaxProblem& d, double kappa);
  // Damped Newton steps until the residual is below tol, at most max_iter of
  // them, factoring in `factor`; `iterations` receives the steps taken.
  Status run(const RelaxProblem& d, NewtonFactor& factor, double kappa, double tol,
             int32_t max_iter, int32_t& iterations);

  // The point: x, y, t and the parameters of both pairs, the pairs' members
  // (w and t's slack, z and the row slack), the residual norms and the merit.
  // A hard row's t, pair_t and t_slack are 0 and its w is +inf.
  Vector x, y, t, pair_t, pair_g;
  Vector bound_mult, t_slack, row_mult, row_slack;
  double r_prim = 0.0, r_dual = 0.0, merit = 0.0;

 private:
  // Factors the reduced matrix of the Newton step with regularisation reg.
  bool factor_step(const RelaxProblem& d, NewtonFactor& factor, double reg);
  // factor_step, with reg raised by kRegGrowth after each failure, at most
  // kMaxRegIncreases times; false when it still fails.
  bool factor_with_retries(const RelaxProblem& d, NewtonFactor& factor, double& reg);
  // The Newton step at the curvatures curv_t and curv_g, with t, the pair
  // parameters and y eliminated, solved with the factor.
  void newton_step(const RelaxProblem& d, NewtonFactor& factor, double kappa, double reg);
  // Moves along the step, halving it until the merit does not increase (the
  // last halving is kept whatever its merit); returns the residual there.
  double damped_move(const RelaxProblem& d, double kappa);

  Vector res_x, res_w, res_y, res_t, res_g;
  Vector curv_t, curv_g, curv_inv, row_weight;
  Vector step_x, step_t, step_y, step_pair_t, step_pair_g, rhs_g1, rhs_g2;
  Vector G_work;  // G times the relaxed x, then times the step
};

}  // namespace pdal
}  // namespace cordavex

#endif  // CORDAVEX_PDAL_RELAX_H_
