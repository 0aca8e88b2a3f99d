#include "common/problem_products.h"

namespace cordavex {

ProblemProducts::ProblemProducts(const ProblemView& problem)
    : Qt_(problem.Q.data(), problem.n, problem.n),
      At_(problem.A.data(), problem.n, problem.m),
      Gt_(problem.G.data(), problem.n, problem.p) {
  q_.read(Qt_);
  a_.read(At_);
  g_.read(Gt_);
}

void ProblemProducts::symmetric(ConstVectorRef x, VectorRef out) const {
  // Q x is (Q')'x, Q'x the product with the view itself.
  Vector Qx(x.size());
  q_.multiply_transpose(Qt_, x, Qx);
  q_.multiply(Qt_, x, out);
  out = 0.5 * (Qx + out);
}

}  // namespace cordavex
