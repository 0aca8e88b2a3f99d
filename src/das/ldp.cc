// The elastic least-distance subproblem
//   minimise 1/2 ||u||^2  subject to  W_i'u = f_i (equality rows), W_i'u <= f_i,
// solved by a dual active-set method with boxed multipliers 0 <= mult_i <= upper_i.
// Rows outside the working set hold their multiplier at 0 (Inactive) or at its
// bound (AtUpper, folded into bound_shift); every change of the set keeps the
// dual objective from decreasing.
#include <algorithm>
#include <cmath>
#include <limits>

#include "das/solver.h"

namespace cordavex {
namespace das {

void Solver::compute_point() {
  point = bound_shift;
  for (int32_t t = 0; t < ws.size(); ++t)
    normal_products.add_column(normals, -ws.mult()[t], ws.row(t), point);
  normal_products.multiply_transpose(normals, point, ldp_resid);
  ldp_resid -= ldp_rhs;
}

double Solver::dual_objective() const {
  double phi = -0.5 * point.squaredNorm();
  for (int32_t t = 0; t < ws.size(); ++t) phi -= ldp_rhs[ws.row(t)] * ws.mult()[t];
  for (int32_t i = m; i < mp; ++i)
    if (state[i] == RowState::AtUpper) phi -= ldp_rhs[i] * upper[i];
  return phi;
}

bool Solver::newest_row_dependent() const { return !ws.empty() && ws.last_pivot() <= kPivotTol; }

int32_t Solver::price() const {
  // The rows outside the set are priced by their violation in units of their
  // tolerance; a row at its bound re-enters when it is satisfied with slack.
  // The largest score above 1 enters; on equal scores the lower index wins.
  int32_t enter = -1;
  double best_score = 1.0;
  for (int32_t i = m; i < mp; ++i) {
    double score;
    if (state[i] == RowState::Inactive) {
      score = ldp_resid[i] / row_tol[i];
    } else if (state[i] == RowState::AtUpper) {
      score = -ldp_resid[i] / row_tol[i];
    } else {
      continue;
    }
    if (score > best_score) best_score = score, enter = i;
  }
  return enter;
}

Status Solver::ldp(int32_t& iterations) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // s != 0: the newest working row depends on the others; its sign says in
  // which direction that row's multiplier may move (+1 grows from 0, -1 shrinks
  // from its bound).
  int s = newest_row_dependent() ? 1 : 0;
  row_dropped = false;
  // Inequality rows set aside as dependent by an earlier solve are priced
  // again.
  for (int32_t i = m; i < mp; ++i)
    if (state[i] == RowState::Dependent) state[i] = RowState::Inactive;
  iterations = 1;
  if (settings.max_iter <= 1) return Status::MaxIterations;
  double prev = -kInf;
  int32_t stall = 0;
  bool recovery_done = false;
  // Counts a finished pass; true once the iteration limit is reached.
  auto end_of_pass = [&] { return ++iterations >= settings.max_iter; };

  // Multipliers by working-set position; add and remove_at move them along.
  Vector& ws_mult = ws.mult();

  for (;;) {
    const int32_t k = ws.size();
    if (s == 0) {
      // Multipliers that make every working row hold with equality.
      for (int32_t t = 0; t < k; ++t)
        ws_rhs[t] = normals.col(ws.row(t)).dot(bound_shift) - ldp_rhs[ws.row(t)];
      ws.ldl_solve(k, ws_rhs, ws_mult_new);

      // Ratio test: the largest step towards them that keeps every multiplier
      // in its box; ties go to the earlier position.
      double best = 1.0;
      int32_t block = -1;
      bool to_upper = false;
      for (int32_t t = 0; t < k; ++t) {
        const double lam = ws_mult[t], lnew = ws_mult_new[t];
        const double lo = ws.row(t) < m ? -kInf : 0.0;
        if (lnew < lo) {
          const double alpha = (lam - lo) / (lam - lnew);
          if (alpha < best) best = alpha, block = t, to_upper = false;
        } else {
          const double up = upper[ws.row(t)];
          if (up < lnew) {
            const double alpha = (up - lam) / (lnew - lam);
            if (alpha < best) best = alpha, block = t, to_upper = true;
          }
        }
      }

      if (block >= 0) {
        // Partial step: the blocking row leaves at the bound it hit.
        ws_mult.head(k) += best * (ws_mult_new.head(k) - ws_mult.head(k));
        const int32_t row = ws.row(block);
        set_state(row, to_upper ? RowState::AtUpper : RowState::Inactive);
        mult[row] = to_upper ? upper[row] : 0.0;
        row_dropped = true;
        ws.remove_at(block);
        s = 0;
      } else {
        ws_mult.head(k) = ws_mult_new.head(k);
        compute_point();

        // Refinement corrections while the working rows drift from equality
        // by more than kRefineThreshold of their tolerance.
        for (int refine = 0; refine < kMaxRefinements && k >= 1; ++refine) {
          double worst = 0.0;
          for (int32_t t = 0; t < k; ++t)
            worst = std::max(worst, std::abs(ldp_resid[ws.row(t)]) / row_tol[ws.row(t)]);
          if (!(worst > kRefineThreshold)) break;
          for (int32_t t = 0; t < k; ++t) ws_rhs[t] = ldp_resid[ws.row(t)];
          ws.ldl_solve(k, ws_rhs, ws_dir);
          ws_mult.head(k) += ws_dir.head(k);
          for (int32_t t = 0; t < k; ++t)
            normal_products.add_column(normals, -ws_dir[t], ws.row(t), point);
          normal_products.multiply_transpose(normals, point, ldp_resid);
          ldp_resid -= ldp_rhs;
        }

        const double phi = dual_objective();
        double reference = phi;
        bool priced = true;
        if (p == 0 && prev == -kInf) {
          row_dropped = false;
          stall = 0;
          priced = false;
        } else if (prev == -kInf || phi - prev > kProgressTol) {
          stall = 0;
          row_dropped = false;
        } else {
          reference = prev;
          if (row_dropped) {
            row_dropped = false;
            ++stall;
            if (stall > kMaxStall) {
              // Repeated drops without progress: the factorisation has drifted.
              if (recovery_done) return Status::NumericalError;
              refactor_working_set();
              recovery_done = true;
              stall = 0;
              prev = -kInf;
              s = newest_row_dependent() ? 1 : 0;
              if (end_of_pass()) return Status::MaxIterations;
              continue;
            }
          }
        }

        const int32_t enter = priced ? price() : -1;

        if (enter >= 0) {
          if (k > n) return Status::NumericalError;
          const bool from_upper = state[enter] == RowState::AtUpper;
          set_state(enter, RowState::Active);
          prev = reference;
          if (!ws.add(normals, enter, from_upper ? upper[enter] : 0.0)) s = from_upper ? -1 : 1;
        } else {
          // Optimal for the current set. Accept, unless the factorisation has
          // a tiny pivot and a recovery refactorisation has not been made yet.
          if (k == 0) return Status::Solved;
          const double dmin = ws.pivots().head(k).minCoeff();
          const bool check = k >= kPivotCheckMinRows && !recovery_done;
          if (check) recovery_done = true;
          if (check && dmin < kFinalPivotTol) {
            refactor_working_set();
            s = newest_row_dependent() ? 1 : 0;
            prev = reference;
          } else {
            ws.store_mult(mult);
            return Status::Solved;
          }
        }
      }
    } else {
      // Null-direction step: W_ws z has the squared length of the tiny last
      // pivot, so moving the multipliers along s z leaves u unchanged.
      auto z = ws_dir.head(k);
      ws.null_direction(z);

      double best = kInf;
      int32_t block = -1;
      bool to_upper = false;
      for (int32_t t = 0; t < k; ++t) {
        const double g = s * z[t];
        const double up = upper[ws.row(t)];
        if (g > 0.0 && std::isfinite(up)) {
          const double alpha = (up - ws_mult[t]) / g;
          if (alpha < best) best = alpha, block = t, to_upper = true;
        } else if (g < 0.0 && ws.row(t) >= m) {
          const double alpha = -ws_mult[t] / g;
          if (alpha < best) best = alpha, block = t, to_upper = false;
        }
      }
      // No multiplier can stop the step: the working rows cannot all hold.
      // The step delta = s z is zero on the rows with a finite bound (a
      // non-zero entry there would have blocked), non-negative on the other
      // inequality rows, and W delta is the tiny last pivot's residual: it is
      // a Farkas direction of the least-distance constraints, which finish()
      // maps back to the caller's rows as the record's y and z.
      if (block < 0) {
        ldp_farkas.setZero();
        for (int32_t t = 0; t < k; ++t) ldp_farkas[ws.row(t)] = s * z[t];
        if (s < 0 || farkas_holds()) return Status::PrimalInfeasible;
        // No certificate in the caller's units: the entering row depends on
        // the working rows and is violated only as far as rounding goes (its
        // violation above a tight row tolerance is the rounding of the rows it
        // combines). It leaves the set unpriced until the next solve of the
        // least-distance problem.
        ldp_farkas.setZero();
        const int32_t row = ws.row(k - 1);
        set_state(row, RowState::Dependent);
        mult[row] = 0.0;
        ws.remove_at(k - 1);
        s = 0;
        if (end_of_pass()) return Status::MaxIterations;
        continue;
      }

      ws_mult.head(k) += (best * s) * z;
      const int32_t row = ws.row(block);
      set_state(row, to_upper ? RowState::AtUpper : RowState::Inactive);
      mult[row] = to_upper ? upper[row] : 0.0;
      row_dropped = true;
      ws.remove_at(block);
      if (!newest_row_dependent()) s = 0;
    }

    if (end_of_pass()) return Status::MaxIterations;
  }
}

}  // namespace das
}  // namespace cordavex
