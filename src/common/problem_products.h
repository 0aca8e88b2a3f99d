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

  // out = S x with S = (Q + Q')/2, as 0.5 (Q x + Q'x).
  void symmetric(ConstVectorRef x, VectorRef out) const;
  // out = A x, out = A'y, and likewise with G.
  void A(ConstVectorRef x, VectorRef out) const { a_.multiply_transpose(At_, x, out); }
  void A_transpose(ConstVectorRef y, VectorRef out) const { a_.multiply(At_, y, out); }
  void G(ConstVectorRef x, VectorRef out) const { g_.multiply_transpose(Gt_, x, out); }
  void G_transpose(ConstVectorRef z, VectorRef out) const { g_.multiply(Gt_, z, out); }

 private:
  // Q', A' and G' as column-major views of the caller's buffers.
  Eigen::Map<const Matrix> Qt_, At_, Gt_;
  SparseProducts q_, a_, g_;
};

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_PROBLEM_PRODUCTS_H_
