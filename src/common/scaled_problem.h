// A solver's own copy of the problem, which it equilibrates in place, with the
// scalings and the weights that bring scaled quantities back to the caller's
// units. The augmented-Lagrangian and interior-point solvers each own one, so
// that loading, equilibration, prepared data and unscaling are written once.
#ifndef CORDAVEX_COMMON_SCALED_PROBLEM_H_
#define CORDAVEX_COMMON_SCALED_PROBLEM_H_

#include <vector>

#include "common/dense.h"
#include "common/prepared_archive.h"
#include "common/problem.h"
#include "common/ruiz.h"
#include "common/solution.h"

namespace cordavex {

// The scaled problem is c D Q D, c D q, E A D, E b, F G D, F h, c rho ./ F;
// scaled iterates map back as x = D x_s, y = E y_s / c, z = F z_s / c.
//
// The matrices are read through views: of the storage, or, in a prepared
// solve, of the prepared data, read in place (which must then outlive the
// solve). The views point into the object itself, which therefore is not
// copied.
class ScaledProblem {
 public:
  ScaledProblem() = default;
  ScaledProblem(const ScaledProblem&) = delete;
  ScaledProblem& operator=(const ScaledProblem&) = delete;

  // Copies the problem unscaled (Q as its symmetric part (Q + Q')/2) into the
  // storage, views it and sets every scaling to 1. Without `matrices` Q, A and
  // G are left alone: a prepared solve views them in its prepared data.
  void load(const ProblemView& problem, bool matrices);

  // Ruiz equilibration in place (common/ruiz.h), its passes logged; the
  // matrices, which the storage must hold, are viewed there afterwards.
  void equilibrate(double tol, RuizLog& log);

  // After load, the problem in the solver's units as set-up leaves it: read
  // back from `prepared` data when given, else equilibrated in place when
  // `scale` (to `tol`) and A'A formed. `log` is cleared first and holds the
  // equilibration's passes. Returns the position just past this part of the
  // prepared data, where a solver's own part may follow (null without
  // prepared data).
  const double* set_up_units(bool scale, double tol, RuizLog& log, const double* prepared);

  // Brings the data back to the caller's units (up to rounding), in the
  // storage, and sets every scaling to 1; the unscaling weights are left as
  // they were.
  void restore_caller_units();

  // Forms the lower triangle of A'A of the scaled A in the storage and views
  // it; without equality rows the view is empty.
  void form_gram();

  // Recomputes the unscaling weights from D, E, F and c.
  void update_unscale();

  // The rows whose bound h_i is +inf can never bind. Each is emptied
  // (G_i = 0, h_i = 1: it holds everywhere with slack 1 and its multiplier
  // goes to 0), so that no product meets the infinite bound; G is taken into
  // the storage first if it is viewed elsewhere. Returns those rows.
  std::vector<Eigen::Index> empty_unbounded_rows();

  // Fills a record's entries of the rows empty_unbounded_rows emptied:
  // multiplier and violation 0, violation_dual the row's weight in the caller's
  // units (+inf on a hard row).
  void record_unbounded_rows(const std::vector<Eigen::Index>& rows, Solution& record) const;

  // Fills a record's point from a scaled one in the caller's units: x = D x_s,
  // violation t_s ./ F, and y, z and violation_dual (w_s, the multipliers of
  // the violations) through unscale_y and unscale_z.
  void unscale_point(ConstVectorRef x_s, ConstVectorRef t_s, ConstVectorRef y_s, ConstVectorRef z_s,
                     ConstVectorRef w_s, Solution& record) const;

  // The certificates replace the vectors the status names (see Status): the
  // multipliers of the priced rows leave a Farkas certificate
  // (PrimalInfeasible) and a direction of unbounded descent d_s, in scaled
  // units, replaces the point as D d_s (DualInfeasible). Other statuses leave
  // the record alone.
  void leave_certificate(Status status, ConstVectorRef d_s, Solution& record) const;

  // The prepared data (common/prepared_scaled.cc): the members that depend on
  // Q, A, G and rho alone, the lower triangle of A'A of the equality rows,
  // and the log of the equilibration's passes. A solve that reads them back
  // and replays the log on its own q, b and h holds, bit for bit, the problem
  // its own set-up would have made. Writing and reading return the position
  // just past their part, where a solver's own prepared data may follow; the
  // log's factors give the sizes n, m and p.
  static PreparedLayout prepared_layout(Eigen::Index n, Eigen::Index m, Eigen::Index p);
  double* write_prepared(const RuizLog& log, double* out) const;
  // Expects the caller's q, b and h loaded, which are scaled as the log says,
  // and data that pass ScaledPreparedCountsValid.
  const double* read_prepared(RuizLog& log, const double* in);

  const ConstMatrixMap& Q() const { return Q_; }
  const ConstMatrixMap& A() const { return A_; }
  const ConstMatrixMap& G() const { return G_; }
  // The lower triangle of A'A, empty without equality rows.
  const ConstMatrixMap& AtA() const { return AtA_; }
  const Vector& q() const { return q_; }
  const Vector& b() const { return b_; }
  const Vector& h() const { return h_; }
  const Vector& rho() const { return rho_; }
  const Vector& D() const { return D_; }  // columns
  const Vector& E() const { return E_; }  // equality rows
  const Vector& F() const { return F_; }  // inequality rows
  double c() const { return c_; }         // cost
  // Residuals of the dual rows, the equality rows and the inequality rows in
  // the caller's units are the scaled ones times these, and so are y and z.
  const Vector& unscale_dual() const { return unscale_dual_; }  // 1 / (c D)
  const Vector& unscale_eq() const { return unscale_eq_; }      // 1 / E
  const Vector& unscale_ineq() const { return unscale_ineq_; }  // 1 / F
  const Vector& unscale_y() const { return unscale_y_; }        // E / c
  const Vector& unscale_z() const { return unscale_z_; }        // F / c

 private:
  // Points the four views at the storage (see view_gram).
  void view_storage();
  // Points the view of A'A at its storage, or at an empty matrix when A has
  // no rows.
  void view_gram();

  // Calls `visit` on the prepared members in their order (prepared_scaled.cc).
  template <typename Self, typename Log, typename Visit>
  static void visit_prepared(Self& s, Log& log, Eigen::Index n, Eigen::Index m, Eigen::Index p,
                             Visit&& visit);

  ConstMatrixMap Q_{nullptr, 0, 0}, A_{nullptr, 0, 0}, G_{nullptr, 0, 0}, AtA_{nullptr, 0, 0};
  // The storage of the matrices, which loading and the equilibration write.
  Matrix Q_store_, A_store_, G_store_, AtA_store_;
  Vector q_, b_, h_, rho_;
  Vector D_, E_, F_;
  double c_ = 1.0;
  Vector unscale_dual_, unscale_eq_, unscale_ineq_, unscale_y_, unscale_z_;
};

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_SCALED_PROBLEM_H_
