#include "common/scaled_problem.h"

#include <cmath>
#include <limits>

namespace cordavex {

void load_problem(const ProblemView& problem, const ScaledProblem& s, bool matrices) {
  if (matrices) {
    symmetric_part(problem.Q, s.Q);
    s.A = problem.A;
    s.G = problem.G;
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

std::vector<Eigen::Index> empty_unbounded_rows(Matrix& G, Vector& h) {
  std::vector<Eigen::Index> rows;
  for (Eigen::Index i = 0; i < h.size(); ++i)
    if (h[i] == std::numeric_limits<double>::infinity()) {
      G.row(i).setZero();
      h[i] = 1.0;
      rows.push_back(i);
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

void update_unscale(const ScaledProblem& s) {
  s.unscale_dual = (s.c * s.D).cwiseInverse();
  s.unscale_eq = s.E.cwiseInverse();
  s.unscale_ineq = s.F.cwiseInverse();
  s.unscale_y = s.E / s.c;
  s.unscale_z = s.F / s.c;
}

}  // namespace cordavex
