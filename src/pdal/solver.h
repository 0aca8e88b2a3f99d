// The proximal augmented-Lagrangian solver (method 1).
//
// Solves the elastic problem
//   minimise 1/2 x'Qx + q'x + sum_i rho_i max(0, G_i x - h_i)  subject to  A x = b
// on Ruiz-equilibrated data. An outer loop fixes a proximal centre (x_prev,
// y_prev, z_prev) and penalty parameters mu_eq, mu_in; an inner loop minimises
// the proximal augmented Lagrangian by semismooth Newton steps with an exact
// line search, solving with the Cholesky factor of
//   K(S) = Q + sigma I + (1/mu_eq) A'A + (1/mu_in) G_S'G_S,
// which is kept current by rank-one updates as rows enter or leave S. After a
// solve, a kappa relaxation can return the smoothed (central-path) point.
#ifndef CORDAVEX_PDAL_SOLVER_H_
#define CORDAVEX_PDAL_SOLVER_H_

#include <cstdint>
#include <vector>

#include "common/dense.h"
#include "common/problem.h"
#include "common/relaxation.h"
#include "common/scaled_problem.h"
#include "common/solution.h"
#include "pdal/settings.h"

namespace cordavex {
namespace pdal {

enum class RowState : uint8_t {
  Inactive = 0,  // z_est < 0: multiplier target 0
  Active = 1,    // 0 <= z_est < rho: enforced, part of the Newton matrix
  AtUpper = 2,   // z_est >= rho: multiplier at its weight, row paid for
};

class Solver {
 public:
  Solver() = default;
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  // Copies the problem into the solver's storage, takes its settings from the
  // options and equilibrates. equality_bound is how far b lies from the range
  // of A (0 when A has full row rank), judged once on the caller's data.
  void setup(const ProblemView& problem, const Options& options, double equality_bound);
  // Solves from `start` (in the caller's units), or cold when it is null. The
  // problem has inequality rows (p > 0).
  const Solution& solve(const StartPoint* start);
  // The kappa-relaxed point (every complementarity product target_kappa, in
  // the caller's units) from the point the solve reached.
  const Solution& relax(double target_kappa);

  // Outer loop pieces.
  void update_residuals();
  bool cold_init();
  bool converged() const;

  // Inner loop.
  bool inner_loop(double eta_in);
  double compute_inner_terms();
  double line_search();
  // phi'(alpha) of the line search's merit along the current step.
  double merit_slope(double alpha, double a, double b) const;

  // Factorisation.
  bool ensure_factor();
  bool relax_factor(double shift, double mu);

  // Equilibration.
  void equilibrate();
  double scaling_pass(Eigen::Ref<Vector> col, Eigen::Ref<Vector> eq, Eigen::Ref<Vector> in) const;
  void reequilibrate();

  // Kappa relaxation.
  void relax_allocate();
  void relax_init_retraction();
  double relax_residual(double kappa);
  const Solution& relax_run(double kappa, double tol, int32_t max_iter);

  // The nominal record from the iterate, and the relaxed record.
  const Solution& finish(Status status);
  const Solution& finish_relaxed(Status status, int32_t iterations);
  void unscale_into_solution(ConstVectorRef x_s, ConstVectorRef t_s, ConstVectorRef y_s,
                             ConstVectorRef z_s, ConstVectorRef w_s);

  Settings settings;

  Eigen::Index n = 0, m = 0, p = 0;

  // Problem data, scaled in place by the equilibration.
  Matrix Q;
  Vector q;
  Matrix A;
  Vector b;
  Matrix G;
  Vector h;
  Vector rho;
  Matrix AtA;  // lower triangle of A'A

  // Scaling and the weights that bring scaled quantities back to caller units.
  double cost_scale = 1.0;
  Vector col_scale, eq_scale, ineq_scale;
  Vector unscale_dual, unscale_eq, unscale_ineq, unscale_y, unscale_z;
  Vector next_col_scale, next_eq_scale, next_ineq_scale;

  // Iterate, proximal centre and parameters.
  Vector x, y, z, x_prev, y_prev, z_prev;
  double sigma = 0.0, mu_eq = 0.0, mu_in = 0.0;
  double eta_ext = 0.0, eta_in = 0.0;
  bool scaling_active = false;
  double cert_bound = 0.0;  // inconsistency of A x = b in the caller's units

  // Factorisation state.
  bool factor_dirty = true;
  bool factor_valid = false;
  double sigma_f = 0.0, mu_eq_f = 0.0, mu_in_f = 0.0;
  std::vector<bool> in_factor;
  std::vector<Eigen::Index> changed_rows;
  Vector update_row;
  Matrix W;
  Matrix K;
  Eigen::LLT<Matrix, Eigen::Lower> llt;
  int32_t updates_since_refactor = 0;
  int32_t reg_increases = 0;
  int32_t full_factorizations = 0;  // statistics for benchmarks
  int32_t rank_one_updates = 0;

  int32_t inner_total = 0, outer_iter = 0;
  std::vector<RowState> row_state;

  // Residual record, in caller units.
  double r_prim = 0.0, r_dual = 0.0, r_in = 0.0, r_eq = 0.0;
  double r_prim_rel = 0.0, r_dual_rel = 0.0;
  double objective = 0.0, gap = 0.0, gap_rel = 0.0;

  // Work vectors.
  Vector z_est, slack, slack_excess, ineq_res, dz_target, row_res, row_res_prev;
  Vector grad, eq_res, newton_rhs, dx, dy, dz;
  Vector Qdx, Adx, Gdx, Qx, Gtz, Gt_dz_target, Aty, Ax, Gx;
  std::vector<double> breakpoints;

  // Kappa relaxation workspace.
  Vector relax_x, relax_y, relax_t, pair_t, pair_g;
  Vector bound_mult, t_slack, row_mult, row_slack;
  Vector res_x, res_w, res_y, res_t, res_g;
  Vector curv_t, curv_g, curv_inv, row_weight;
  Vector step_x, step_t, step_y, step_pair_t, step_pair_g, rhs_g1, rhs_g2;
  Eigen::LLT<Matrix, Eigen::Lower> relax_llt;
  double relax_r_prim = 0.0, relax_r_dual = 0.0, relax_merit = 0.0;

  Solution solution;
};

}  // namespace pdal
}  // namespace cordavex

#endif  // CORDAVEX_PDAL_SOLVER_H_
