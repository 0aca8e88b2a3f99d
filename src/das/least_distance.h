// The elastic least-distance problem of the das solver,
//   minimise 1/2 ||u||^2  subject to  W_i'u = f_i (equality rows i < m),
//                                     W_i'u <= f_i (inequality rows),
// with unit normals W_i and boxed multipliers 0 <= mult_i <= upper_i on the
// inequality rows, and the dual active-set method that solves it. Rows
// outside the working set hold their multiplier at 0 (Inactive) or at its
// bound (AtUpper, folded into bound_shift = -sum upper_i W_i); every change of
// the set keeps the dual objective from decreasing.
//
// LeastDistance keeps the row states, the multipliers and the working set
// from one solve to the next (a proximal round changes f only); W, its
// products, the bounds, f and the row tolerances are the caller's, read in
// place.
#ifndef CORDAVEX_DAS_LEAST_DISTANCE_H_
#define CORDAVEX_DAS_LEAST_DISTANCE_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/dense.h"
#include "common/solution.h"
#include "common/sparse_products.h"
#include "das/working_set.h"

namespace cordavex {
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

class LeastDistance {
 public:
  LeastDistance() = default;
  LeastDistance(const LeastDistance&) = delete;
  LeastDistance& operator=(const LeastDistance&) = delete;

  // Sizes everything for n variables, m equality and p inequality rows: the
  // equality rows Equality, the others Inactive, every multiplier 0, the
  // working set empty.
  void reset(int32_t n, int32_t m, int32_t p);
  // The problem's data, read in place by every operation below until the
  // next bind: W (n x (m + p)) and the index of its products, the bounds,
  // f, and the tolerance of each row, to which its violation is compared.
  // The view `normals` may be pointed elsewhere between operations.
  void bind(const ConstMatrixMap& normals, const SparseProducts& normal_products,
            const Vector& upper, const Vector& rhs, const Vector& row_tol);

  // A start: every inequality row Inactive and every multiplier 0, or one
  // row's state and multiplier. rebuild_working_set() then forms the set.
  void start_cold();
  void start_row(int32_t row, RowState s, double mult);
  // Moves a row to state s, keeping bound_shift.
  void set_state(int32_t row, RowState s);
  // The working set from the row states and multipliers: every equality row
  // that is independent of the earlier ones, then the Active rows that fit.
  // `kept`, when not null, holds for each equality row 1 (kept) or 0
  // (dependent) for the current normals, whose factors the working set
  // already holds in its leading positions (see visit_equality_factors).
  void rebuild_working_set(const Vector* kept = nullptr);
  // The first part of that: the working set holds the equality rows alone.
  void add_equality_rows(const Vector* kept = nullptr);
  // Appends a row at multiplier `mult` as a pass of the loop lets an
  // inequality row enter (it becomes Active); false when it depends on the
  // working rows, where it stays for a null-direction step.
  bool enter(int32_t row, double mult);
  // Refactors the working set from scratch in row order; rows now found
  // dependent leave it.
  void refactor_working_set();

  // Whether the equality rows dropped as dependent agree with the kept ones
  // to `allowance` in the caller's units, a row's residual being divided by
  // inv_norm_i row_scale_i. When they do not, equality_farkas() sets farkas()
  // from the dependent row that the kept ones contradict most.
  bool equalities_consistent(ConstVectorRef inv_norm, ConstVectorRef row_scale, double allowance);
  void equality_farkas(ConstVectorRef inv_norm, ConstVectorRef row_scale);

  // Solves the problem from the current set, in at most max_iter - 1 passes;
  // `iterations` receives the pass count plus one. When the working rows
  // cannot all hold, the null direction is a Farkas direction of the
  // constraints (farkas()); `farkas_holds()` says whether it certifies the
  // caller's problem infeasible, and when it does not, the newest row is set
  // aside as Dependent and the loop goes on.
  template <typename FarkasHolds>
  Status solve(int32_t max_iter, int32_t& iterations, FarkasHolds&& farkas_holds);

  const std::vector<RowState>& state() const { return state_; }
  // Multipliers by row: those of the working rows as of the last solve,
  // refactorisation or store_multipliers().
  const Vector& mult() const { return mult_; }
  const WorkingSet& working_set() const { return ws_; }
  // The multipliers by working-set position, which a refinement of the
  // solved subproblem corrects; store_multipliers() copies them by row.
  Vector& working_multipliers() { return ws_.mult(); }
  void store_multipliers() { ws_.store_mult(mult_); }
  // The least-distance point as of the last full step and its residual W'u - f.
  const Vector& point() const { return point_; }
  const Vector& residual() const { return resid_; }
  const Vector& bound_shift() const { return bound_shift_; }
  int32_t num_eq_kept() const { return num_eq_kept_; }
  int32_t num_eq_dependent() const { return num_eq_dependent_; }
  // A Farkas direction of the constraints by row, set when solve() or
  // equality_farkas() proves them inconsistent: W delta = 0 (to rounding),
  // f'delta < 0, delta >= 0 on inequality rows and 0 on rows with a finite
  // bound; zero otherwise.
  const Vector& farkas() const { return farkas_; }
  void clear_farkas() { farkas_.setZero(); }

  // Storage of the working set zeroed, and its factors for the first `count`
  // positions visited, as prepared data hold them (see WorkingSet).
  void zero_storage() { ws_.zero_storage(); }
  template <typename Visit>
  void visit_equality_factors(Visit&& visit, Eigen::Index count) {
    ws_.visit_leading(visit, count);
  }

 private:
  // What the loop carries from one pass to the next.
  struct Progress {
    // Non-zero when the newest working row depends on the others: the
    // direction in which that row's multiplier may move (+1 grows from 0, -1
    // shrinks from its bound), and the next pass is a null-direction step.
    int dependent_sign = 0;
    // The dual objective the next pass must improve on.
    double reference = -std::numeric_limits<double>::infinity();
    // Drop passes without progress in a row.
    int32_t stall = 0;
    // Whether the one recovery refactorisation has been made.
    bool recovery_done = false;
    // The last null step found nothing to block it: farkas_ holds its
    // direction, to be judged by the caller's test.
    bool unblocked = false;
  };
  // The working row that stops a step of the multipliers first, the bound it
  // reaches, and the step length to it; position -1 when none does.
  struct Blocking {
    int32_t position;
    bool to_upper;
    double step;
  };

  const ConstMatrixMap& W() const { return *normals_; }
  // Starts a solve: the dependent inequality rows are priced again.
  void begin_solve();
  // One pass when the working rows are independent: a step towards the
  // multipliers at which they all hold, then, on a full step, pricing. A
  // status ends the loop.
  std::optional<Status> working_step();
  Blocking working_ratio_test(int32_t k) const;
  // Moves the blocking row out of the set, to the bound it reached.
  void drop_blocking_row(const Blocking& block);
  // u = bound_shift - sum_t ws_mult[t] W_ws[t], and r = W'u - f.
  void compute_point();
  // Corrects the working multipliers while their rows miss equality.
  void refine_working_rows(int32_t k);
  double dual_objective() const;
  // Measures the pass's progress, then lets the most violated row enter or,
  // with none, accepts the set.
  std::optional<Status> price_or_accept(int32_t k);
  // The inequality row that enters the working set next, or -1.
  int32_t price() const;
  // After kMaxStall drops without progress.
  std::optional<Status> recover_from_stall();
  // Whether the newest working row depends on the others (its pivot is at or
  // below kPivotTol).
  bool newest_row_dependent() const;
  // One pass when the newest working row depends on the others: a step along
  // the null direction until a multiplier reaches a bound, or a Farkas
  // direction when none does.
  std::optional<Status> null_step();
  Blocking null_ratio_test(int32_t k, int s) const;
  // After a Farkas direction that the caller's test refused: the newest row
  // leaves the set as Dependent.
  void set_aside_newest();

  int32_t n_ = 0, m_ = 0, num_rows_ = 0;
  const ConstMatrixMap* normals_ = nullptr;
  const SparseProducts* normal_products_ = nullptr;
  const Vector* upper_ = nullptr;
  const Vector* rhs_ = nullptr;
  const Vector* row_tol_ = nullptr;

  std::vector<RowState> state_;
  Vector mult_;
  Vector bound_shift_;
  WorkingSet ws_;
  int32_t num_eq_kept_ = 0;  // the kept equality rows lead the working set
  int32_t num_eq_dependent_ = 0;
  std::vector<int32_t> eq_rows_;
  Vector point_;
  Vector resid_;
  Vector farkas_;
  Progress progress_;
  bool row_dropped_ = false;

  // Work vectors by working-set position: the multipliers at which every
  // working row holds, a step of the multipliers (a refinement correction or
  // the null direction) and a right-hand side.
  Vector ws_mult_new_;
  Vector ws_step_;
  Vector ws_rhs_;
};

template <typename FarkasHolds>
Status LeastDistance::solve(int32_t max_iter, int32_t& iterations, FarkasHolds&& farkas_holds) {
  begin_solve();
  iterations = 1;
  if (max_iter <= 1) return Status::MaxIterations;
  for (;;) {
    const std::optional<Status> end = progress_.dependent_sign == 0 ? working_step() : null_step();
    if (end) return *end;
    if (progress_.unblocked) {
      progress_.unblocked = false;
      if (progress_.dependent_sign < 0 || farkas_holds()) return Status::PrimalInfeasible;
      set_aside_newest();
    }
    if (++iterations >= max_iter) return Status::MaxIterations;
  }
}

}  // namespace das
}  // namespace cordavex

#endif  // CORDAVEX_DAS_LEAST_DISTANCE_H_
