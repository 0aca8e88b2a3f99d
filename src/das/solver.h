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
#ifndef CORDAVEX_DAS_SOLVER_H_
#define CORDAVEX_DAS_SOLVER_H_

#include <cstdint>
#include <vector>

#include "common/dense.h"
#include "common/problem.h"
#include "common/solution.h"
#include "das/settings.h"

namespace cordavex {
namespace das {

class Solver {
 public:
  enum class RowState : uint8_t {
    Inactive = 0,   // inequality row outside the working set, multiplier 0
    Active = 1,     // inequality row in the working set, multiplier in [0, upper]
    AtUpper = 2,    // inequality row held at its bound: violated, pays its weight
    Equality = 3,   // equality row in the working set, free multiplier
    Dependent = 4,  // equality row left out as linearly dependent on earlier rows
  };

  Solver() = default;
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  // Copies the problem into the solver's storage and takes its settings from
  // the options.
  void setup(const ProblemView& problem, const Options& options);
  // Solves from `start` (in the caller's units), or cold when it is null.
  const Solution& solve(const StartPoint* start);

  // Ruiz equilibration of [H Cs; Cs' 0] with cost scaling.
  void equilibrate();

  // Factorisation of H + sigma I and of the working set.
  bool factor(double sigma0);
  bool add_row(int32_t row, double mult0);
  void remove_at(int32_t position);
  bool refactor_from(int32_t position);
  void ldl_solve(int32_t k, Eigen::Ref<Vector> rhs, Eigen::Ref<Vector> out);
  void set_state(int32_t row, RowState s);
  void rebuild_working_set();
  void refactor_working_set();
  bool equalities_consistent();

  // The least-distance subproblem; `iterations` receives its pass count.
  Status ldp(int32_t& iterations);

  const Solution& finish(Status status);

  Settings settings;

  int32_t n = 0, m = 0, p = 0, mp = 0;

  // Caller's data: S = (Q + Q')/2, C = [A; G]', q, d = [b; h], rho.
  Matrix hess;
  Matrix cons;
  Vector lin;
  Vector con_rhs;
  Vector rho;

  // Scaled data and the scalings D, E, c.
  Matrix hess_s;
  Matrix cons_s;
  Vector lin_s;
  Vector con_rhs_s;
  Vector rho_s;
  Vector col_scale;
  Vector row_scale;
  double cost_scale = 1.0;

  // Least-distance form.
  Matrix chol;  // upper U with H + sigma I = U'U
  double sigma = 0.0;
  Matrix normals;  // W
  Vector inv_norm;
  Vector upper;
  Vector row_tol;
  Vector ldp_rhs;
  Vector lin_t;
  Vector point;
  Vector bound_shift;
  Vector ldp_resid;
  Vector x_scaled;
  Vector x_prox;
  Vector mult;
  std::vector<RowState> state;

  // Working set and the LDL' factorisation of its Gram matrix.
  std::vector<int32_t> ws;
  Matrix ws_gram;
  Matrix ws_L;
  Vector ws_D;
  Vector ws_mult;
  Vector ws_mult_new;
  Vector ws_dir;
  Vector ws_rhs;
  int32_t num_eq_kept = 0;
  int32_t num_eq_dependent = 0;
  bool row_dropped = false;

  Vector residual;
  Vector gradient;
  Solution solution;

 private:
  // The number of working-set rows, as the 32-bit index the operations use.
  int32_t ws_size() const { return static_cast<int32_t>(ws.size()); }
  // u = bound_shift - sum_t ws_mult[t] W_ws[t], and r = W'u - f.
  void compute_point();
  double dual_objective() const;
  // The inequality row that enters the working set next, or -1.
  int32_t price() const;
  // Recomputes the singular-direction flag from the last pivot.
  int last_pivot_flag(int32_t sign) const;
};

}  // namespace das
}  // namespace cordavex

#endif  // CORDAVEX_DAS_SOLVER_H_
