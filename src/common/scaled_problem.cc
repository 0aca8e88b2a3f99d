#include "common/scaled_problem.h"

#include <cmath>
#include <limits>

#include "common/reduced_matrix.h"

namespace cordavex {

void load_problem(const ProblemView& problem, const ScaledProblem& s, bool matrices) {
  if (matrices) {
    symmetric_part(problem.Q, s.Q_store);
    s.A_store = problem.A;
    s.G_store = problem.G;
    view_storage(s);
  }
  s.q = problem.q;
  s.b = problem.b;
  s.h = problem.h;
  s.rho = problem.rho;
  s.D.setOnes(problem.n);
  s.E.setOnes(problem.m);
  s.F.setOnes(problem.p);
  s.c = 1.0;
}

void view_storage(const ScaledProblem& s) {
  view(s.Q, s.Q_store);
  view(s.A, s.A_store);
  view(s.G, s.G_store);
  view(s.AtA, s.AtA_store);
}

void form_gram(const ScaledProblem& s) {
  form_gram_lower(s.A, s.AtA_store);
  view(s.AtA, s.AtA_store);
}

std::vector<Eigen::Index> empty_unbounded_rows(const ScaledProblem& s) {
  std::vector<Eigen::Index> rows;
  for (Eigen::Index i = 0; i < s.h.size(); ++i)
    if (s.h[i] == std::numeric_limits<double>::infinity()) rows.push_back(i);
  if (rows.empty()) return rows;
  Matrix& G = own(s.G, s.G_store);
  for (const Eigen::Index i : rows) {
    // A row of a problem without variables has no entries (and no storage).
    if (G.cols() > 0) G.row(i).setZero();
    s.h[i] = 1.0;
  }
  return rows;
}

void record_unbounded_rows(const std::vector<Eigen::Index>& rows, const ScaledProblem& s,
                           Solution& record) {
  for (const Eigen::Index i : rows) {
    record.z[i] = 0.0;
    record.violation[i] = 0.0;
    record.violation_dual[i] = std::isinf(s.rho[i]) ? s.rho[i] : s.rho[i] * s.unscale_z[i];
  }
}

void unscale_point(const ScaledProblem& s, ConstVectorRef x_s, ConstVectorRef t_s,
                   ConstVectorRef y_s, ConstVectorRef z_s, ConstVectorRef w_s, Solution& record) {
  record.x = x_s.cwiseProduct(s.D);
  record.violation = t_s.cwiseProduct(s.unscale_ineq);
  record.y = y_s.cwiseProduct(s.unscale_y);
  record.z = z_s.cwiseProduct(s.unscale_z);
  record.violation_dual = w_s.cwiseProduct(s.unscale_z);
}

void leave_certificate(const ScaledProblem& s, Status status, ConstVectorRef d_s,
                       Solution& record) {
  if (status == Status::PrimalInfeasible) {
    for (Eigen::Index i = 0; i < s.rho.size(); ++i)
      if (!std::isinf(s.rho[i])) record.z[i] = 0.0;
  } else if (status == Status::DualInfeasible) {
    record.x = d_s.cwiseProduct(s.D);
  }
}

void update_unscale(const ScaledProblem& s) {
  s.unscale_dual = (s.c * s.D).cwiseInverse();
  s.unscale_eq = s.E.cwiseInverse();
  s.unscale_ineq = s.F.cwiseInverse();
  s.unscale_y = s.E / s.c;
  s.unscale_z = s.F / s.c;
}

}  // namespace cordavex
