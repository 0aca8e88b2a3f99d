// A solver's own copy of the problem, which it equilibrates in place, with the
// scalings and the weights that bring scaled quantities back to the caller's
// units. The augmented-Lagrangian and interior-point solvers keep these as
// members; this record refers to them so that loading, equilibration and
// unscaling are written once.
#ifndef CORDAVEX_COMMON_SCALED_PROBLEM_H_
#define CORDAVEX_COMMON_SCALED_PROBLEM_H_

#include <vector>

#include "common/dense.h"
#include "common/problem.h"
#include "common/solution.h"

namespace cordavex {

// The scaled problem is c D Q D, c D q, E A D, E b, F G D, F h, c rho ./ F;
// scaled iterates map back as x = D x_s, y = E y_s / c, z = F z_s / c.
struct ScaledProblem {
  // The matrices as every product reads them: views of the storage below or,
  // in a prepared solve, of the prepared data, read in place. AtA is the
  // lower triangle of A'A.
  ConstMatrixMap& Q;
  ConstMatrixMap& A;
  ConstMatrixMap& G;
  ConstMatrixMap& AtA;
  // The solver's own storage of them, which loading and the equilibration
  // write.
  Matrix& Q_store;
  Matrix& A_store;
  Matrix& G_store;
  Matrix& AtA_store;
  Vector& q;
  Vector& b;
  Vector& h;
  Vector& rho;
  Vector& D;  // columns
  Vector& E;  // equality rows
  Vector& F;  // inequality rows
  double& c;  // cost
  // Residuals of the dual rows, the equality rows and the inequality rows in
  // the caller's units are the scaled ones times these, and so are y and z.
  Vector& unscale_dual;  // 1 / (c D)
  Vector& unscale_eq;    // 1 / E
  Vector& unscale_ineq;  // 1 / F
  Vector& unscale_y;     // E / c
  Vector& unscale_z;     // F / c
};

// The record over a solver's members of these names.
template <typename Solver>
ScaledProblem scaled_members(Solver& s) {
  return {s.Q,
          s.A,
          s.G,
          s.AtA,
          s.Q_store,
          s.A_store,
          s.G_store,
          s.AtA_store,
          s.q,
          s.b,
          s.h,
          s.rho,
          s.col_scale,
          s.eq_scale,
          s.ineq_scale,
          s.cost_scale,
          s.unscale_dual,
          s.unscale_eq,
          s.unscale_ineq,
          s.unscale_y,
          s.unscale_z};
}

// Points the four views at the solver's storage.
void view_storage(const ScaledProblem& s);

// Forms A'A of the scaled A in the storage and views it.
void form_gram(const ScaledProblem& s);

// Copies the problem unscaled (Q as its symmetric part (Q + Q')/2) into the
// storage, views it and sets every scaling to 1. Without `matrices` Q, A and
// G are left alone: a prepared solve views them in its prepared data.
void load_problem(const ProblemView& problem, const ScaledProblem& s, bool matrices);

// The first stage of setup shared by the solvers that keep a scaled problem
// (pdal, ipm): the options, the sizes, the unscaled copy of the problem (its
// vectors alone for a prepared solve) and the inconsistency bound of its
// equality rows (judged on the caller's data).
template <typename Solver>
void load_problem(const ProblemView& problem, const Options& options, double equality_bound,
                  bool prepared, Solver& solver) {
  solver.settings = options;
  solver.n = problem.n;
  solver.m = problem.m;
  solver.p = problem.p;
  load_problem(problem, scaled_members(solver), !prepared);
  solver.cert_bound = equality_bound;
}

// The rows whose bound h_i is +inf can never bind. Each is emptied in the
// solver's copy (G_i = 0, h_i = 1: it holds everywhere with slack 1 and its
// multiplier goes to 0), so that no product meets the infinite bound; G is
// taken into the storage first if it is viewed elsewhere. Returns those rows.
std::vector<Eigen::Index> empty_unbounded_rows(const ScaledProblem& s);

// Fills a record's entries of the rows empty_unbounded_rows emptied:
// multiplier and violation 0, violation_dual the row's weight in the caller's
// units (+inf on a hard row).
void record_unbounded_rows(const std::vector<Eigen::Index>& rows, const ScaledProblem& s,
                           Solution& record);

// Fills a record's point from a scaled one in the caller's units: x = D x_s,
// violation t_s ./ F, and y, z and violation_dual (w_s, the multipliers of the
// violations) through unscale_y and unscale_z.
void unscale_point(const ScaledProblem& s, ConstVectorRef x_s, ConstVectorRef t_s,
                   ConstVectorRef y_s, ConstVectorRef z_s, ConstVectorRef w_s, Solution& record);

// The certificates replace the vectors the status names (see Status): the
// multipliers of the priced rows leave a Farkas certificate (PrimalInfeasible)
// and a direction of unbounded descent d_s, in scaled units, replaces the
// point as D d_s (DualInfeasible). Other statuses leave the record alone.
void leave_certificate(const ScaledProblem& s, Status status, ConstVectorRef d_s, Solution& record);

// Recomputes the unscaling weights from D, E, F and c.
void update_unscale(const ScaledProblem& s);

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_SCALED_PROBLEM_H_
