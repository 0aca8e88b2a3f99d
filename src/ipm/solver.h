// The proximal interior-point solver (method 2).
//
// Solves the elastic problem with violations v,
//   minimise 1/2 x'Qx + q'x + rho'v  subject to  A x = b, G x - v <= h, v >= 0,
// written with slacks as v - t = 0, G x - v + s = h, t, s >= 0 and multipliers
// y, w (of t >= 0) and z (of the rows). A hard row (rho_i = +inf) is the plain
// inequality G_i x + s_i = h_i: its v_i and t_i stay 0, it has no w_i and no
// elastic residual w_i + z_i - rho_i, only the pair (s_i, z_i). A Mehrotra-type predictor-corrector
// iteration runs on this system, regularised around proximal centres of the
// primal (x, v) and dual (y, w, z) variables that move only when a residual
// falls enough. The Newton system is reduced to one dense n x n matrix,
//   Q + rho_p I + (1/delta) A'A + G' diag(row_weight) G,
// factored once per iteration by Cholesky.
#ifndef CORDAVEX_IPM_SOLVER_H_
#define CORDAVEX_IPM_SOLVER_H_

#include <cstdint>
#include <vector>

#include "common/certificate_measure.h"
#include "common/dense.h"
#include "common/prepared_archive.h"
#include "common/problem.h"
#include "common/relaxation.h"
#include "common/ruiz.h"
#include "common/scaled_problem.h"
#include "common/solution.h"
#include "common/sparse_products.h"
#include "ipm/constants.h"
#include "ipm/iterate_state.h"
#include "ipm/newton.h"

namespace cordavex {
namespace ipm {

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

  // The problem in the solver's units, in which the iterate lives.
  const ScaledProblem& scaled_problem() const { return scaled_; }

  // The iterate and its measures, as setup or the last stage left them. The
  // kernel tests place a point in it and run the stages below alone, as
  // solve() runs them.
  const IterateState& state() const { return state_; }
  IterateState& state() { return state_; }

  // The cold start: one regularised KKT solve at unit pairs, moved inside the
  // positive orthant. Expects reg_primal, reg_dual and reg_floor set; false
  // when the factorisation fails even after its retries.
  bool init_cold();
  // The warm start from a point in the caller's units, stored in scaled
  // units and lifted inside the positive orthant unless it already meets the
  // tolerances (start_solved).
  void warm_start_from(ConstVectorRef x0, ConstVectorRef y0, ConstVectorRef z0);
  // The residuals of the elastic problem's optimality conditions, and the
  // Newton right-hand sides: those residuals plus the proximal terms.
  void update_residuals();
  void update_newton_rhs();

 private:
  // What setup took from the options.
  Options settings;

  Eigen::Index n = 0, m = 0, p = 0;

  // Products with Q over its non-zero entries when it is mostly zeros (those
  // with A are the Newton system's); read at set-up.
  SparseProducts q_products;
  RuizLog ruiz_log;  // the passes of the equilibration

  // The point, its centres and regularisations, residuals and right-hand
  // sides, in scaled units; the measures in the caller's.
  IterateState state_;
  // The sizes of the terms that primal_res, dual_res and gap are made of (in
  // caller units): their tolerances are relative to them (converged()), and
  // they set the rounding allowance of at_rounding_floor().
  double primal_scale = 0.0, dual_scale = 0.0, gap_scale = 0.0;

  // The problem, equilibrated unless the options say otherwise, with its
  // scalings.
  ScaledProblem scaled_;

  // x = 0, v = 0, y = 0 and every pair (t, w), (s, z) at (1, 1).
  void set_unit_point();
  // The positivity shift of the warm start.
  void init_warm();
  // v = t = w = 0 on the hard rows, which have no elastic part.
  void clear_hard_pairs();

  // The Newton system at the current point: update_scalings(), then
  // factor_with_retries(), which raises both regularisations by kRegGrowth
  // after each failed factorisation, at most kMaxRegIncreases times
  // (`retried` tells whether they were raised), then kkt_solve() for each
  // right-hand side.
  void update_scalings();
  bool factor_with_retries(bool& retried);
  void kkt_solve(const NewtonRhs& rhs);

  // The mean complementarity product (t'w + s'z) / pair_count.
  double mean_product() const;
  // The step lengths along the current direction: kStepFraction of the step
  // to the boundary, primal (alpha_p) and dual (alpha_d) separately.
  void step_lengths(double& alpha_p, double& alpha_d) const;
  // Primal variables move by alpha_p along the direction, duals by alpha_d.
  void take_step(double alpha_p, double alpha_d);
  // The three measures and their sizes; the tests below judge them
  // (common/tolerance.h).
  Measures measures() const;
  // Every measure within its tolerance.
  bool converged() const;
  // Every measure within its tolerance plus kRoundingAllowance times the size
  // of its terms: as close as rounding lets the measures come to 0.
  bool at_rounding_floor() const;
  // The largest measure over its tolerance, which the stall rule watches.
  double distance_to_tolerance() const;

  // After an iteration that did not converge: PrimalInfeasible when the
  // multipliers (y, z on the hard rows) are a Farkas certificate,
  // DualInfeasible when the last step's direction or the distance x - x_prox
  // from the primal centre is one of unbounded descent (kept in cert_x),
  // Unsolved otherwise (see kCertificateFactor).
  Status certificate_found();
  // After a step too short to move the point: moves the centre that holds
  // back a weak certificate (kWeakCertificate) and cuts its regularisation.
  void restart_stalled_centres();
  // The residuals of the candidates at unit gain in the caller's units over
  // what `tol` allows them (1 or less passes; common/certificate_measure.h),
  // +inf when the gain is not positive.
  double farkas_measure(const CertificateTolerance& tol);
  // d is kept in cert_x.
  double descent_measure(ConstVectorRef d, const CertificateTolerance& tol);
  // Cheap screens run before the measures: false only when the measure
  // certainly exceeds 1 (see kScreenMargin), which spares the products by
  // G, Q and A on most iterations.
  bool farkas_may_hold(const CertificateTolerance& tol);
  bool descent_may_hold(ConstVectorRef d, const CertificateTolerance& tol);
  // The tolerance of a certificate the solve reports (see kCertificateFactor),
  // and the looser one of a weak certificate (kWeakCertificate).
  CertificateTolerance certificate_tolerance() const;
  CertificateTolerance weak_certificate_tolerance() const;
  CertificateWork certificate_work();

  // The stages of solve(). start_iterations: the regularisations, the cold
  // point (false when it cannot be factored), mu, the centres, the residuals
  // and the stall rule's record before the first iteration.
  bool start_iterations(bool warm);
  // Every multiplier kept at least kMultiplierFloor above zero, so that the
  // scalings stay finite.
  void keep_multipliers_positive();
  // After repeated stalls near a centre, the regularisations may go lower
  // (kRegFloorMin).
  void lower_floor_after_stalls();
  // The predictor (affine-scaling) and corrector (centring plus the
  // second-order term) solves with the factored system, and the step; returns
  // whether the step was too short to move the point (kNegligibleStep).
  bool predictor_corrector_step();
  // Each centre moved to the point, or not, by update_centre after a step at
  // iteration k, when mu fell at mu_rate.
  void move_centres(double mu_rate, int32_t k);
  // The stall rules after iteration k (kFloorIterations, kStallIterations):
  // Solved at the rounding floor, MaxIterations without progress, Unsolved
  // to go on. A solve that converges ends at the top of the loop first.
  Status stall_outcome(int32_t k);

  // Both centres at the current point.
  void centre_at_point();
  // The rule of either centre after a step at iteration k, when mu fell at
  // mu_rate; `residual` is the one the centre's regularisation `reg` enters
  // and prox_dist the regularised distance of the point from the centre;
  // subproblem_solved tells that the residual is mostly the proximal term's.
  // Returns whether the centre moves to the point.
  bool update_centre(double residual, double prev_residual, double prox_dist, double mu_rate,
                     int32_t k, double& reg, int32_t& stalls, bool subproblem_solved);

  // The record of the current point in the caller's units.
  const Solution& finish(Status status, int iterations);

  // The rows with rho_i = +inf, and the number of complementarity pairs
  // (two per elastic row, one per hard row) that the mean product averages.
  std::vector<Eigen::Index> hard_rows;
  std::vector<Eigen::Index> unbounded_rows;  // rows with h = +inf, emptied (never binding)
  double pair_count = 0.0;

  // How far A x = b is proved from consistent, in the caller's units (the
  // bound setup was given); above eps_abs a solve reports PrimalInfeasible.
  double equality_inconsistency = 0.0;
  // The rows' term weights (row_term_weights) in the dual residual's units.
  Vector g_term_weight, a_term_weight;

  double mu = 0.0;
  int32_t primal_stall = 0, dual_stall = 0;
  // The stall rule's record: the smallest distance_to_tolerance() so far and
  // the iteration that reached it.
  double best_distance = 0.0;
  int32_t last_progress = 0;

  Vector Qx, Gtz, Aty, Ax, Gx_v;  // products kept from update_residuals
  Vector rhs_tw, rhs_sz;          // complementarity rows of the current right-hand side

  NewtonSystem newton;
  Vector zero_p;
  // The certificate tests' work: z without its priced rows and A'y + G'z of
  // that; the last step's direction and Q, A and G times it.
  Vector cert_z, cert_dual, cert_x, cert_prox, cert_Qx, cert_Ax, cert_Gx;

  Solution solution;
};

}  // namespace ipm
}  // namespace cordavex

#endif  // CORDAVEX_IPM_SOLVER_H_
