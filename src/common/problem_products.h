// Products with the caller's Q, A and G over their non-zero entries. The
// buffers are row-major: their transposes are column-major views, which the
// sparse products index (Q', A', G'), so that nothing is copied. Each matrix
// is read once; a mostly dense one keeps its dense products.
#ifndef CORDAVEX_COMMON_PROBLEM_PRODUCTS_H_
#define CORDAVEX_COMMON_PROBLEM_PRODUCTS_H_

#include "common/problem.h"
#include "common/sparse_products.h"

namespace cordavex {

class ProblemProducts {
 public:
  // Reads the problem's matrices, which must outlive this object.
  explicit ProblemProducts(const ProblemView& problem);
  // The same from the indexes write_index wrote for these matrices (see
  // SparseProducts::read_index); only the values are read from them.
  ProblemProducts(const ProblemView& problem, const double* index);

  // The indexes of Q', A' and G' as doubles: index_length(n, m, p) of them.
  static int64_t index_length(Eigen::Index n, Eigen::Index m, Eigen::Index p);
  void write_index(double* out) const;
  // Calls add(start, count) for the stretch of each of the three indexes at
  // `index` that holds entries (SparseProducts::index_used), for a
  // fingerprint of what a read of them takes.
  template <typename Add>
  static void for_each_used_index(const double* index, Eigen::Index n, Eigen::Index m,
                                  Eigen::Index p, Add&& add) {
    for (const Eigen::Index cols : {n, m, p}) {
      add(index, SparseProducts::index_used(index, n, cols));
      index += SparseProducts::index_length(n, cols);
    }
  }

  // out = S x with S = (Q + Q')/2, as 0.5 (Q x + Q'x); out = A x, out = A'y,
  // and likewise with G. A vector with an entry that is not finite takes
  // the dense product, where a zero entry times it is NaN: a record with
  // such entries gets NaN products, which no check passes.
  void symmetric(ConstVectorRef x, VectorRef out) const;
  void A(ConstVectorRef x, VectorRef out) const { times_transpose(a_, At_, x, out); }
  void A_transpose(ConstVectorRef y, VectorRef out) const { times(a_, At_, y, out); }
  void G(ConstVectorRef x, VectorRef out) const { times_transpose(g_, Gt_, x, out); }
  void G_transpose(ConstVectorRef z, VectorRef out) const { times(g_, Gt_, z, out); }

 private:
  static void times(const SparseProducts& products, ConstMatrixRef M, ConstVectorRef v,
                    VectorRef out);
  static void times_transpose(const SparseProducts& products, ConstMatrixRef M, ConstVectorRef v,
                              VectorRef out);

  // Q', A' and G' as column-major views of the caller's buffers.
  Eigen::Map<const Matrix> Qt_, At_, Gt_;
  SparseProducts q_, a_, g_;
};

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_PROBLEM_PRODUCTS_H_
