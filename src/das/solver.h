// The dual active-set solver (method 0).
//
// The elastic problem
//   minimise 1/2 x'Sx + q'x + sum_j rho_j max(0, (Gx - h)_j)  subject to  Ax = b
// is equilibrated, its Hessian (plus sigma I when needed) is factored as U'U,
// and the substitution u = U x_s + U^-T (linear term) turns it into the
// least-distance problem  minimise 1/2 ||u||^2  subject to  W'u <= f  with unit
// normals W and boxed multipliers 0 <= mult_i <= upper_i. A dual active-set
// loop solves that problem; a proximal outer loop re-centres the regularisation
// when sigma > 0.
//
// Files: setup.cc (copy of the problem), equilibrate.h/.cc, factor.h/.cc (U
// and W), least_distance.h/.cc (the row states and the least-distance loop),
// working_set.h/.cc (the working set and the operations that build it),
// solve.cc (warm start and proximal loop),
// refine.cc (refinement of a solved subproblem), prepare.cc (the state
// that depends on Q, A, G and rho alone, kept between solves), infeasibility.cc
// (certificates of infeasible and unbounded problems),
// finish.cc (the result record).
#ifndef CORDAVEX_DAS_SOLVER_H_
#define CORDAVEX_DAS_SOLVER_H_

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/dense.h"
#include "common/prepared_archive.h"
#include "common/problem.h"
#include "common/problem_products.h"
#include "common/solution.h"
#include "common/sparse_products.h"
#include "das/constants.h"
#include "das/equilibrate.h"
#include "das/least_distance.h"

namespace cordavex {
namespace das {

class Solver {
 public:
  Solver() = default;
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  // Takes the problem and its settings from the options; the problem's
  // buffers must outlive the solve, which reads Q, A and G through `products`
  // (the caller's, or read here when null). `prepared`, when not null, is
  // what prepare() wrote for the same Q, A, G, rho and ruiz setting; solve()
  // then takes the equilibration and the factors from it instead of
  // computing them again.
  void setup(const ProblemView& problem, const Options& options, const double* prepared = nullptr,
             const ProblemProducts* products = nullptr);
  // Solves from `start` (in the caller's units), or cold when it is null.
  const Solution& solve(const StartPoint* start);
  // Equilibrates and factors as solve() begins, and writes that state, which
  // depends on Q, A, G and rho alone, to `out` (prepared_layout's length).
  void prepare(double* out);
  static PreparedLayout prepared_layout(int64_t n, int64_t m, int64_t p);

 private:
  // What setup took from the options.
  Options settings;

  // The stages of solve(), in order.

  // Equilibration and factors: computed, or read from prepared data.
  bool equilibrate_and_factor();
  // H_s and Cs from the caller's Q, A and G (see EquilibrateKkt).
  void equilibrate();
  // Factors H_s + sigma I = U'U, starting from sigma0 and raising sigma while
  // the factorisation fails, and forms the normalised normals W and bounds
  // (see FactorShifted and FormNormals).
  bool factor(double sigma0);
  // The caller's q and d = [b; h] in scaled units, and the row tolerances.
  void scale_vectors();
  // Row tolerances of the least-distance problem: the primal tolerance of
  // the call relative to the size of the rows' right-hand sides, and
  // primal_allowance.
  void compute_row_tol();
  // Row states, multipliers and proximal centre from the start point, or cold.
  void seed(const StartPoint* start);
  // The least-distance right-hand side f for the current proximal centre,
  // and the offset that maps x_s to u.
  void form_ldp_rhs();
  // The least-distance subproblem; `iterations` receives its pass count.
  Status solve_ldp(int32_t& iterations);
  // x = U^-1 (u - point_offset): the scaled x of the least-distance point.
  void x_from_point(Eigen::Ref<Vector> x) const;
  // After a numerical failure of the subproblem: a larger sigma, re-centred
  // at the current estimate; false when sigma may not grow further or the
  // new factorisation fails.
  bool escalate(int32_t& escalations);
  // Refines x_scaled and the working multipliers of a solved subproblem
  // against its KKT system (refine.cc), and stores the multipliers by row.
  void refine_subproblem();
  // The subproblem's KKT residuals at x_scaled: stationarity into
  // refine_dual, the working rows' misses into ws_rhs; returns their largest
  // magnitude.
  double subproblem_residual();
  // Whether the proximal term changes stationarity and the duality gap by
  // no more than the tolerance, in the caller's units.
  bool proximal_term_negligible() const;
  // Moves the proximal centre to the new iterate, over-relaxed when the
  // subproblem kept its active set (one pass); returns whether it was.
  bool move_centre(int32_t inner);
  // The result record in the caller's units: the multipliers by row, the
  // residuals, objective and gap of the point, and a certificate in place of
  // the vectors its status names.
  const Solution& finish(Status status);
  void report_multipliers();
  void report_residuals();
  void report_farkas();

  // v = U^-1 v and v = U^-T v; entry by entry when U is diagonal, which
  // gives the triangular solves' values for finite v.
  void chol_solve(Eigen::Ref<Vector> v) const;
  void chol_solve_transpose(Eigen::Ref<Vector> v) const;
  // Whether the least-distance Farkas direction, as multipliers of the
  // caller's rows, is a Farkas certificate there, held to kCertificateFactor
  // CertificateEps(eps_abs) of its gain like a direction of descent.
  bool farkas_holds() const;
  // Whether the proximal step x_scaled - x_prox, taken to the caller's units
  // into `direction`, is a direction of unbounded descent (see
  // kCertificateFactor).
  bool descent_direction_found();

  // The members prepare() writes, in order (see common/prepared_archive.h).
  template <typename Visit>
  void visit_prepared(Visit&& visit) {
    // The flags are stored as doubles, 1 or 0; any value other than 0 reads
    // as true.
    auto visit_flag = [&visit](bool& flag) {
      double stored = flag ? 1.0 : 0.0;
      visit(stored);
      flag = stored != 0.0;
    };
    visit_flag(factored);
    visit(scaling.cost);
    visit(sigma);
    visit_flag(diagonal_factor);
    visit(scaling.col, n);
    visit(scaling.row, num_rows);
    visit(rho_s, p);
    visit(inv_norm, num_rows);
    visit(upper, num_rows);
    visit(hess_s, n, n);
    visit(cons_s, n, num_rows);
    visit(chol, n, n);
    visit(normals, n, num_rows);
    visit(normal_products, normals, n, num_rows);
    visit(eq_kept, m);
    ldp.visit_equality_factors(visit, std::min(m, n + 1));
  }

  // Variables, equality rows, inequality rows, and all rows m + p.
  int32_t n = 0, m = 0, p = 0, num_rows = 0;
  const double* prepared = nullptr;

  // The four matrices below are read through views: of the solver's own
  // storage once it computed them, or of prepared data, which a solve reads
  // in place rather than copying.

  // Equilibration: D, E, c and the scaled H, Cs and rho.
  KktScaling scaling;
  ConstMatrixMap hess_s{nullptr, 0, 0};
  ConstMatrixMap cons_s{nullptr, 0, 0};
  Vector rho_s;

  // Least-distance form.
  ConstMatrixMap chol{nullptr, 0, 0};  // upper U with H + sigma I = U'U
  double sigma = 0.0;
  // H_s, and so U, is diagonal: U's solves and H_s's products then run
  // entry by entry.
  bool diagonal_factor = false;
  ConstMatrixMap normals{nullptr, 0, 0};  // W
  // Products with W, read whenever W changes.
  SparseProducts normal_products;
  Vector inv_norm;
  Vector upper;
  Vector ldp_rhs;  // f
  // The solver's own storage of hess_s, cons_s, chol and normals, sized in
  // setup.
  Matrix hess_s_store, cons_s_store, chol_store, normals_store;
  // Whether the first factorisation succeeded.
  bool factored = false;
  // The equality rows' part of the working set for the normals of the first
  // factorisation: 1 for a row kept, 0 for one found dependent, with the
  // factors of the kept rows in the leading positions of the working set.
  // eq_rows_ready while the normals are those and the factors were read from
  // prepared data. Stored as doubles because it is part of the prepared
  // data, which hold it as such (visit_prepared); any value other than 0
  // reads as kept.
  Vector eq_kept;
  bool eq_rows_ready = false;

  // The least-distance problem's row states, multipliers and working set.
  LeastDistance ldp;

  // Caller's data: the problem (S = (Q + Q')/2 and C = [A; G]' through the
  // products), q, d = [b; h], rho.
  std::optional<ProblemView> problem;
  std::optional<ProblemProducts> own_products;
  const ProblemProducts* products = nullptr;
  Vector lin;
  Vector constraint_rhs;
  Vector rho;

  // Scaled linear term and right-hand side, and the row tolerances.
  Vector lin_s;
  Vector constraint_rhs_s;
  Vector row_tol;
  // The primal tolerance in the caller's units: eps_abs + eps_rel times the
  // largest finite |b_i|, |h_i|.
  double primal_allowance = 0.0;

  // The offset U^-T (qs - sigma x_prox) in u = U x_s + point_offset; the
  // iterate and proximal centre.
  Vector point_offset;
  Vector x_scaled;
  Vector x_prox;

  // Work vectors of refine_subproblem() by working-set position: the
  // correction of the multipliers and a right-hand side.
  Vector ws_step;
  Vector ws_rhs;
  // Stationarity residual and correction of refine_subproblem().
  Vector refine_dual;
  Vector refine_step;

  Vector residual;
  Vector gradient;
  // The direction tested by descent_direction_found(), and S d and C'd.
  Vector direction;
  Vector direction_Sd;
  Vector direction_Cd;
  Solution solution;
};

}  // namespace das
}  // namespace cordavex

#endif  // CORDAVEX_DAS_SOLVER_H_
