#include "common/scaled_problem.h"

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

void update_unscale(const ScaledProblem& s) {
  s.unscale_dual = (s.c * s.D).cwiseInverse();
  s.unscale_eq = s.E.cwiseInverse();
  s.unscale_ineq = s.F.cwiseInverse();
  s.unscale_y = s.E / s.c;
  s.unscale_z = s.F / s.c;
}

}  // namespace cordavex
