/*
 * Copies a problem, moves it into scaled units and back in place, and converts a solver's iterates
 * to the caller's units. Loading comes first, because set-up takes its sizes from the loaded
 * vectors and then works on them. The unscaling weights are a separate snapshot of the scalings:
 * neither loading, equilibrating nor restoring refreshes them, so update_unscale must run after
 * the scalings change and before points or row records are converted.
 */
#include "common/scaled_problem.h"

#include <cmath>
#include <limits>

#include "common/reduced_matrix.h"

namespace cordavex {

void ScaledProblem::load(const ProblemView& problem, bool matrices) {
  if (matrices) {
    symmetric_part(problem.Q, Q_store_);
    A_store_ = problem.A;
    G_store_ = problem.G;
    view_storage();
  }
  q_ = problem.q;
  b_ = problem.b;
  h_ = problem.h;
  rho_ = problem.rho;
  D_.setOnes(problem.n);
  E_.setOnes(problem.m);
  F_.setOnes(problem.p);
  c_ = 1.0;
}

void ScaledProblem::equilibrate(double tol, RuizLog& log) {
  ruiz_equilibrate({Q_, A_, G_, Q_store_, A_store_, G_store_, q_, b_, h_, rho_, D_, E_, F_, c_},
                   tol, log);
  view_storage();
}

const double* ScaledProblem::set_up_units(bool scale, double tol, RuizLog& log,
                                          const double* prepared) {
  clear_log(log, q_.size(), b_.size(), h_.size());
  if (prepared != nullptr) return read_prepared(log, prepared);
  // A'A is formed last because it must belong to the scaled A. On the prepared path above, `scale`
  // and `tol` have no effect.
  if (scale) equilibrate(tol, log);
  form_gram();
  return nullptr;
}

void ScaledProblem::restore_caller_units() {
  Matrix& Q_s = own(Q_, Q_store_);
  Matrix& A_s = own(A_, A_store_);
  Matrix& G_s = own(G_, G_store_);
  // Undoes c D Q D: with c = 0.5, both D factors 2 and an entry 3, the scaled entry is 6, and 2 *
  // 0.5 * 6 * 0.5 gives 3 again. D, E, F and c are reset only at the end, since the steps below
  // still divide by them. A'A is not formed again here.
  Q_s = (1.0 / c_) * D_.cwiseInverse().asDiagonal() * Q_s * D_.cwiseInverse().asDiagonal();
  q_ = q_.cwiseQuotient(D_) / c_;
  if (b_.size() > 0) {
    A_s = E_.cwiseInverse().asDiagonal() * A_s * D_.cwiseInverse().asDiagonal();
    b_ = b_.cwiseQuotient(E_);
  }
  G_s = F_.cwiseInverse().asDiagonal() * G_s * D_.cwiseInverse().asDiagonal();
  h_ = h_.cwiseQuotient(F_);
  rho_ = rho_.cwiseProduct(F_) / c_;
  D_.setOnes();
  E_.setOnes();
  F_.setOnes();
  c_ = 1.0;
}

void ScaledProblem::view_storage() {
  view(Q_, Q_store_);
  view(A_, A_store_);
  view(G_, G_store_);
  view_gram();
}

void ScaledProblem::view_gram() {
  // Without equality rows A'A is not formed, and the storage may still hold
  // that of an earlier problem: the view shows nothing.
  if (A_.rows() == 0) {
    // An Eigen map cannot be re-pointed by assignment, so a new one is constructed over the old.
    new (&AtA_) ConstMatrixMap(AtA_store_.data(), 0, 0);
  } else {
    view(AtA_, AtA_store_);
  }
}

void ScaledProblem::form_gram() {
  form_gram_lower(A_, AtA_store_);
  view_gram();
}

std::vector<Eigen::Index> ScaledProblem::empty_unbounded_rows() {
  std::vector<Eigen::Index> rows;
  for (Eigen::Index i = 0; i < h_.size(); ++i)
    if (h_[i] == std::numeric_limits<double>::infinity()) rows.push_back(i);
  // Leaving before G is taken into the storage spares that step when no bound is +inf.
  if (rows.empty()) return rows;
  Matrix& G = own(G_, G_store_);
  for (const Eigen::Index i : rows) {
    // A row of a problem without variables has no entries (and no storage).
    if (G.cols() > 0) G.row(i).setZero();
    h_[i] = 1.0;
  }
  return rows;
}

void ScaledProblem::record_unbounded_rows(const std::vector<Eigen::Index>& rows,
                                          Solution& record) const {
  for (const Eigen::Index i : rows) {
    record.z[i] = 0.0;
    record.violation[i] = 0.0;
    // A finite weight is held as c rho / F, so F / c recovers it: 10 with F = 2 and c = 0.5 is
    // held as 2.5, and 2.5 * 4 = 10.
    record.violation_dual[i] = std::isinf(rho_[i]) ? rho_[i] : rho_[i] * unscale_z_[i];
  }
}

void ScaledProblem::unscale_point(ConstVectorRef x_s, ConstVectorRef t_s, ConstVectorRef y_s,
                                  ConstVectorRef z_s, ConstVectorRef w_s, Solution& record) const {
  record.x = x_s.cwiseProduct(D_);
  record.violation = t_s.cwiseProduct(unscale_ineq_);
  record.y = y_s.cwiseProduct(unscale_y_);
  record.z = z_s.cwiseProduct(unscale_z_);
  record.violation_dual = w_s.cwiseProduct(unscale_z_);
}

void ScaledProblem::leave_certificate(Status status, ConstVectorRef d_s, Solution& record) const {
  if (status == Status::PrimalInfeasible) {
    // Works on z already in the record; only rows with an infinite weight keep their multipliers.
    for (Eigen::Index i = 0; i < rho_.size(); ++i)
      if (!std::isinf(rho_[i])) record.z[i] = 0.0;
  } else if (status == Status::DualInfeasible) {
    record.x = d_s.cwiseProduct(D_);
  }
}

void ScaledProblem::update_unscale() {
  unscale_dual_ = (c_ * D_).cwiseInverse();
  unscale_eq_ = E_.cwiseInverse();
  unscale_ineq_ = F_.cwiseInverse();
  // The scaled dual row holds D A' E y_s = c D A'y, hence y = E y_s / c; z follows likewise with
  // F.
  unscale_y_ = E_ / c_;
  unscale_z_ = F_ / c_;
}

}  // namespace cordavex
