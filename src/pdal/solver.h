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
#include "common/prepared_archive.h"
#include "common/problem.h"
#include "common/row_products.h"
#include "common/ruiz.h"
#include "common/scaled_problem.h"
#include "common/solution.h"
#include "common/sparse_products.h"
#include "pdal/constants.h"
#include "pdal/factor.h"
#include "pdal/relax.h"
#include "pdal/subproblem_state.h"

namespace cordavex {
namespace pdal {

class Solver {
 public:
  Solver() = default;
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  // The interface dispatch drives (dispatch/methods.cc): set up and
  // equilibrate (from prepared data when given), write the prepared part,
  // solve cold or warm, relax.
  void setup(const ProblemView& problem, const Options& options, double equality_bound,
             const double* prepared = nullptr);
  void prepare(double* out);
  static PreparedLayout prepared_layout(int64_t n, int64_t m, int64_t p);
  const Solution& solve(const StartPoint* start);
  const Solution& relax(double target_kappa);

  // Factorisations of K(S) since setup, from scratch and by rank-one
  // modification, as of the end of the last solve: statistics for the
  // benchmarks.
  int32_t full_factorizations = 0;
  int32_t rank_one_updates = 0;

  // The subproblem of the current outer iteration, as setup or the last
  // solve left it, with state().steps the Newton steps of that solve. The
  // inner-loop tests place a subproblem in it (its vectors sized n, m, p) and
  // run inner_loop alone.
  const SubproblemState& state() const { return state_; }
  SubproblemState& state() { return state_; }

  // Newton steps on the subproblem of the current outer iteration until its
  // optimality measure is at most eta (after at least one step), the step
  // vanishes, or max_steps steps; false on a failed factorisation or a
  // non-finite step. Expects z_est for the current x and centre. With
  // `products_current`, Qx, Gtz, Ax and Aty already hold Q x, G'z, A x and
  // A'y (as update_residuals leaves them) and are not formed again.
  bool inner_loop(double eta, int32_t max_steps, bool products_current = false);

 private:
  // What setup took from the options.
  Options settings;

  // Iterate, proximal centre, parameters and row states, in the solver's
  // (scaled) units.
  SubproblemState state_;

  // The penalty and proximal parameters a solve starts from.
  void reset_parameters();
  // The cold start: x minimises the subproblem with no active row, y its
  // multiplier estimate, z = 0; false when that point is not finite.
  bool cold_init();
  // Re-equilibrates from the caller's data when another Ruiz pass would still
  // move a factor outside [0.5, 2].
  void reequilibrate_if_needed();
  // Whether another Ruiz pass of the scaled data would move a scaling by more
  // than kReequilibrateThreshold.
  bool reequilibration_needed();
  // Prepared data hold the outcome of the first reequilibrate_if_needed()
  // test after setup, 1 (re-equilibrate) or 0, as a double; it stands in for
  // that test while prepared_verdict_pending.
  double prepared_reequilibrate_verdict = 0.0;
  bool prepared_verdict_pending = false;
  // The outer iterations from a started point whose residuals are current.
  const Solution& run_outer_loop(bool was_warm);
  // The penalty stage after an outer iteration whose residuals are current
  // (r_prim0 and gap_prev from before it): accepted when r_prim <= eta_ext or
  // the inner steps ran out, which tightens eta_ext and eta_in; the penalties
  // fall, toward the targets below, after a rejected iteration or when the
  // gap stalls with the residuals converged, and the residuals are then
  // brought up to date with them.
  void update_penalties(double r_prim0, double gap_prev, double eta_in_floor, const Tolerance& tol,
                        double& eta_ext, double& eta_in);
  // A warm start's penalty parameters from the quality of the start point
  // (see kWarmPoorQuality), its residuals brought up to date with them; returns
  // the first inner tolerance, eta_in unchanged for a poor start.
  double adapt_to_start(double eta_in, double eta_in_floor);
  // The penalty decreases' targets, 0 when no row sets one: the largest
  // mu_in at which the multiplier estimate of a satisfied row with a
  // positive multiplier reaches 0, and the largest at which that of a
  // stalled violated row (its residual above tolerance and not falling by
  // kStallRatio) reaches its price rho.
  double mu_in_releasing_satisfied_rows() const;
  double mu_in_pricing_stalled_rows(const Tolerance& tol) const;

  // Residuals of the optimality conditions of the elastic problem at the
  // iterate, its objective and duality gap, all in the caller's units.
  void update_residuals();
  // The three measures and their sizes; the tests below judge them
  // (common/tolerance.h).
  Measures measures() const;
  // Every measure within its tolerance; the primal and dual residuals alone.
  bool converged() const;
  bool residuals_converged() const;
  // Every measure within its tolerance plus kRoundingAllowance times its size.
  bool at_rounding_floor() const;
  // The largest measure over its tolerance, which the floor rule watches.
  double distance_to_tolerance() const;

  // The gradient of the subproblem, its equality residual and its optimality
  // measure at the iterate, with the rounding floor of that measure; Q x,
  // G'z, A x and A'y are formed unless `products_current` says they are.
  struct InnerMeasure {
    double value;
    double floor;
  };
  InnerMeasure compute_inner_terms(bool products_current);
  // The exact minimiser of the subproblem's merit along (dx, dy, dz).
  double line_search();

  // After an outer iteration that did not converge: PrimalInfeasible when its
  // multipliers (y, z on the hard rows) are a Farkas certificate,
  // DualInfeasible when its step x - x_prev is a direction of unbounded
  // descent (kept in cert_x), Unsolved otherwise (see kCertificateFactor).
  Status certificate_found();

  void equilibrate();
  void reequilibrate();
  // Reads g_rows, q_products, a_products and the term weights from G, Q and
  // A and the unscaling weights.
  void read_products();

  // The problem as the relaxation reads it.
  RelaxProblem relax_problem() const;

  // The nominal record from the iterate, and the relaxed record.
  const Solution& finish(Status status);
  const Solution& finish_relaxed(Status status, int32_t iterations);
  void unscale_into_solution(ConstVectorRef x_s, ConstVectorRef t_s, ConstVectorRef y_s,
                             ConstVectorRef z_s, ConstVectorRef w_s);

  Eigen::Index n = 0, m = 0, p = 0;

  // The problem, scaled by the equilibration, with its scalings.
  ScaledProblem scaled_;
  // Products with G by its rows' structure, and with Q and A over their
  // non-zero entries, and the rows' term weights (row_term_weights) in the
  // dual residual's units and in the scaled units; read_products() reads them
  // whenever the matrices or the scaling change.
  RowProducts g_rows;
  SparseProducts q_products, a_products;
  Vector g_term_weight, a_term_weight, g_row_max, a_row_max;
  std::vector<Eigen::Index> unbounded_rows;  // rows with h = +inf, emptied (never binding)

  bool scaling_active = false;
  RuizLog ruiz_log;  // the passes of the equilibration
  // The factors of another Ruiz pass, which reequilibration_needed() judges.
  Vector next_col_scale, next_eq_scale, next_ineq_scale;

  // How far A x = b is proved from consistent, in the caller's units (the
  // bound setup was given); above eps_abs a solve reports PrimalInfeasible.
  double equality_inconsistency = 0.0;
  int32_t outer_iter = 0;

  NewtonFactor factor;

  // Residual record, in caller units.
  double r_prim = 0.0, r_dual = 0.0, r_in = 0.0, r_eq = 0.0;
  double objective = 0.0, gap = 0.0;
  // The sizes of the terms r_prim, r_dual and gap are made of.
  double prim_size = 0.0, dual_size = 0.0, gap_size = 0.0;

  // Work vectors.
  Vector slack, ineq_res, dz_target, row_res, row_res_prev;
  Vector grad, eq_res, newton_rhs, dx, dy, dz;
  Vector Qdx, Adx, Gdx, Qx, Gtz, Gt_dz_target, Aty, Ax, Gx;
  std::vector<double> breakpoints;
  // The certificate tests' work: z without its priced rows and A'y + G'z of
  // that; the direction x - x_prev and Q, A and G times it.
  Vector cert_z, cert_dual, cert_x, cert_Qx, cert_Ax, cert_Gx;

  Relaxation relaxation;

  Solution solution;
};

}  // namespace pdal
}  // namespace cordavex

#endif  // CORDAVEX_PDAL_SOLVER_H_
