/*
 * Indexes the transposed views of Q, A and G, or reloads those indexes from a flat array, and
 * computes products through them. Both constructors, index_length and write_index rely on one
 * order, Q', A', G', so a change of order has to reach all of them.
 */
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

ProblemProducts::ProblemProducts(const ProblemView& problem, const double* index)
    : Qt_(problem.Q.data(), problem.n, problem.n),
      At_(problem.A.data(), problem.n, problem.m),
      Gt_(problem.G.data(), problem.n, problem.p) {
  q_.read_index(Qt_, index);
  // The step depends on the sizes alone, so A' begins at the same offset however many entries Q'
  // has.
  index += SparseProducts::index_length(problem.n, problem.n);
  a_.read_index(At_, index);
  index += SparseProducts::index_length(problem.n, problem.m);
  g_.read_index(Gt_, index);
}

int64_t ProblemProducts::index_length(Eigen::Index n, Eigen::Index m, Eigen::Index p) {
  return SparseProducts::index_length(n, n) + SparseProducts::index_length(n, m) +
         SparseProducts::index_length(n, p);
}

void ProblemProducts::write_index(double* out) const {
  q_.write_index(out);
  out += SparseProducts::index_length(Qt_.rows(), Qt_.cols());
  a_.write_index(out);
  out += SparseProducts::index_length(At_.rows(), At_.cols());
  g_.write_index(out);
}

void ProblemProducts::times(const SparseProducts& products, ConstMatrixRef M, ConstVectorRef v,
                            VectorRef out) {
  if (v.allFinite()) {
    products.multiply(M, v, out);
  } else {
    out.noalias() = M * v;
  }
}

void ProblemProducts::times_transpose(const SparseProducts& products, ConstMatrixRef M,
                                      ConstVectorRef v, VectorRef out) {
  if (v.allFinite()) {
    products.multiply_transpose(M, v, out);
  } else {
    out.noalias() = M.transpose() * v;
  }
}

void ProblemProducts::symmetric(ConstVectorRef x, VectorRef out) const {
  // Q x is (Q')'x, Q'x the product with the view itself.
  Vector Qx(x.size());
  // Qx needs its own storage, since out receives Q'x before the two are averaged. With Q = [0 2; 0
  // 0] and x = (1, 1), Qx is (2, 0), Q'x is (0, 2) and out ends as (1, 1).
  times_transpose(q_, Qt_, x, Qx);
  times(q_, Qt_, x, out);
  out = 0.5 * (Qx + out);
}

}  // namespace cordavex
