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
// Files: setup.cc (copy of the problem), equilibrate.cc, factor.cc (U and W),
// working_set.h/.cc (the working set and the row states), ldp.cc (the
// least-distance loop), solve.cc (warm start and proximal loop),
// refine.cc (refinement of a solved subproblem), prepare.cc (the state
// that depends on Q, A, G and rho alone, kept between solves), infeasibility.cc
// (certificates of infeasible and unbounded problems),
// finish.cc (the result record).
#ifndef CORDAVEX_DAS_SOLVER_H_
#define CORDAVEX_DAS_SOLVER_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/dense.h"
#include "common/prepared_archive.h"
#include "common/problem.h"
#include "common/problem_products.h"
#include "common/solution.h"
#include "common/sparse_products.h"
#include "das/constants.h"
#include "das/working_set.h"

namespace cordavex {

struct LineMaxima;
struct NonZeros;

namespace das {

enum class RowState : uint8_t {
  Inactive = 0,  // inequality row outside the working set, multiplier 0
  Active = 1,    // inequality row in the working set, multiplier in [0, upper]
  AtUpper = 2,   // inequality row held at its bound: violated, pays its weight
  Equality = 3,  // equality row in the working set, free multiplier
  // An equality row left out as linearly dependent on earlier rows; an
  // inequality row that entered dependent on the working rows and violated
  // only to rounding, set aside until the next least-distance solve.
  Dependent = 4,
};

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

  // What setup took from the options. A test may change it before solve().
  Options settings;

  // The stages of solve() and the state they share. They are public only
  // because the kernel tests drive them one at a time and inspect what they
  // leave; the dispatcher uses setup and solve alone.

  // Ruiz equilibration of [H Cs; Cs' 0] with cost scaling.
  void equilibrate();
  // Its passes, from the line maxima of the unscaled H and C, over the
  // non-zero entries of each where those are known (finite data).
  template <int kNaN>
  void equilibrate_passes(LineMaxima& h_max, LineMaxima& c_max, const NonZeros* h_nz,
                          const NonZeros* c_nz);
  // Factors H_s + sigma I = U'U, starting from sigma0 and raising sigma while
  // the factorisation fails, and forms the normalised normals W and bounds.
  bool factor(double sigma0);
  // Moves a row to state s, keeping bound_shift = -sum upper_i W_i over the
  // rows at their bound.
  void set_state(int32_t row, RowState s);
  // The working set from the row states and multipliers: every equality row
  // that is independent of the earlier ones, then the Active rows that fit.
  void rebuild_working_set();
  // The first part of that: the equality rows, added in order, or, when
  // eq_rows_ready, taken with their factors from the prepared data.
  void add_equality_rows();
  // Refactors the working set from scratch in row order; rows now found
  // dependent leave it.
  void refactor_working_set();
  // false when equality rows dropped as dependent contradict the kept ones.
  bool equalities_consistent();
  // After equalities_consistent() returned false: ldp_farkas from the
  // dependent row that the kept ones contradict most.
  void equality_farkas();
  // The least-distance subproblem; `iterations` receives its pass count.
  Status ldp(int32_t& iterations);

  // The four matrices below are read through views: of the solver's own
  // storage once it computed them, or of prepared data, which a solve reads
  // in place rather than copying.

  // Equilibration: D, E, c and the scaled H, Cs and rho.
  Vector col_scale;
  Vector row_scale;
  double cost_scale = 1.0;
  ConstMatrixMap hess_s{nullptr, 0, 0};
  ConstMatrixMap cons_s{nullptr, 0, 0};
  Vector rho_s;

  // Least-distance form.
  ConstMatrixMap chol{nullptr, 0, 0};  // upper U with H + sigma I = U'U
  double sigma = 0.0;
  // 1 when H_s, and so U, is diagonal: U's solves and H_s's products then
  // run entry by entry.
  double chol_diagonal = 0.0;
  ConstMatrixMap normals{nullptr, 0, 0};  // W
  // Products with W, read whenever W changes.
  SparseProducts normal_products;
  Vector inv_norm;
  Vector upper;
  Vector ldp_rhs;  // f
  Vector point;    // u

  // Row states, multipliers by row, and the working set.
  std::vector<RowState> state;
  Vector mult;
  Vector bound_shift;
  WorkingSet ws;
  int32_t num_eq_kept = 0;  // the kept equality rows lead the working set
  int32_t num_eq_dependent = 0;

  // A Farkas direction of the least-distance constraints by row, set when
  // ldp() or equality_farkas() proves them inconsistent: W delta = 0 (to
  // rounding), f'delta < 0, delta >= 0 on inequality rows and 0 on rows with
  // a finite bound. As multipliers of the caller's rows (mapped like mult)
  // it is a certificate of primal infeasibility.
  Vector ldp_farkas;

 private:
  // v = U^-1 v and v = U^-T v; entry by entry when U is diagonal, which
  // gives the triangular solves' values for finite v.
  void chol_solve(Eigen::Ref<Vector> v) const;
  void chol_solve_transpose(Eigen::Ref<Vector> v) const;
  // Row tolerances of the least-distance problem: the primal tolerance of
  // the call relative to the size of the rows' right-hand sides, and
  // primal_allowance.
  void compute_row_tol();
  // Row states, multipliers and proximal centre from the start point, or cold.
  void seed(const StartPoint* start);
  // u = bound_shift - sum_t ws_mult[t] W_ws[t], and r = W'u - f.
  void compute_point();
  double dual_objective() const;
  // The inequality row that enters the working set next, or -1.
  int32_t price() const;
  // Whether the newest working row depends on the others (its pivot is at or
  // below kPivotTol).
  bool newest_row_dependent() const;
  // Whether ldp_farkas, as multipliers of the caller's rows, is a Farkas
  // certificate there, held to kCertificateFactor CertificateEps(eps_abs) of
  // its gain like a direction of descent.
  bool farkas_holds() const;
  // Whether the proximal step x_scaled - x_prox, taken to the caller's units
  // into `direction`, is a direction of unbounded descent (see
  // kCertificateFactor).
  bool descent_direction_found();
  // Refines x_scaled and the working multipliers of a solved subproblem
  // against its KKT system (refine.cc), and stores the multipliers by row.
  void refine_subproblem();
  // The subproblem's KKT residuals at x_scaled: stationarity into
  // refine_dual, the working rows' misses into ws_rhs; returns their largest
  // magnitude.
  double subproblem_residual();
  // The result record in the caller's units.
  const Solution& finish(Status status);

  // Equilibration and factors: computed, or read from prepared data.
  bool equilibrate_and_factor();
  // The members prepare() writes, in order (see common/prepared_archive.h).
  template <typename Visit>
  void visit_prepared(Visit&& visit) {
    visit(factored);
    visit(cost_scale);
    visit(sigma);
    visit(chol_diagonal);
    visit(col_scale, n);
    visit(row_scale, mp);
    visit(rho_s, p);
    visit(inv_norm, mp);
    visit(upper, mp);
    visit(hess_s, n, n);
    visit(cons_s, n, mp);
    visit(chol, n, n);
    visit(normals, n, mp);
    visit(normal_products, normals, n, mp);
    visit(eq_kept, m);
    ws.visit_leading(visit, std::min(m, n + 1));
  }

  int32_t n = 0, m = 0, p = 0, mp = 0;
  const double* prepared = nullptr;
  // The solver's own storage of hess_s, cons_s, chol and normals, sized in
  // setup.
  Matrix hess_s_store, cons_s_store, chol_store, normals_store;
  // 1 when the first factorisation succeeded, 0 when it gave up.
  double factored = 0.0;
  // The equality rows' part of the working set for the normals of the first
  // factorisation: 1 for a row kept, 0 for one found dependent, with the
  // factors of the kept rows in the leading positions of ws. eq_rows_ready
  // while the normals are those and the factors were read from prepared data.
  Vector eq_kept;
  bool eq_rows_ready = false;
  std::vector<int32_t> eq_rows;

  // Caller's data: the problem (S = (Q + Q')/2 and C = [A; G]' through the
  // products), q, d = [b; h], rho.
  std::optional<ProblemView> problem;
  std::optional<ProblemProducts> own_products;
  const ProblemProducts* products = nullptr;
  Vector lin;
  Vector con_rhs;
  Vector rho;

  // Scaled linear term and right-hand side, and the row tolerances.
  Vector lin_s;
  Vector con_rhs_s;
  Vector row_tol;
  // The primal tolerance in the caller's units: eps_abs + eps_rel times the
  // largest finite |b_i|, |h_i|.
  double primal_allowance = 0.0;

  // u = U x_s + lin_t; the residual W'u - f; the iterate and proximal centre.
  Vector lin_t;
  Vector ldp_resid;
  Vector x_scaled;
  Vector x_prox;

  // Work vectors by working-set position.
  Vector ws_mult_new;
  Vector ws_dir;
  Vector ws_rhs;
  bool row_dropped = false;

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
