// Products with an inequality matrix G by the structure of its rows (see
// common/row_structure.h): G x and G'z cost a product over n only for the
// dense terms; a bound row is one entry, a row without non-zeros none, and
// the negated row of a pair reuses its partner's product; the dense terms'
// products run over their non-zero entries when they are mostly zeros.
#ifndef CORDAVEX_COMMON_ROW_PRODUCTS_H_
#define CORDAVEX_COMMON_ROW_PRODUCTS_H_

#include <vector>

#include "common/dense.h"
#include "common/row_structure.h"
#include "common/sparse_products.h"

namespace cordavex {

class RowProducts {
 public:
  // Reads the structure of G's rows and copies the rows with a dense term;
  // the products then stand for this G until the next read.
  void read(ConstMatrixRef G);

  // out = G x. The second row of a pair gets its partner's product negated,
  // bit for bit.
  void multiply(ConstVectorRef x, VectorRef out);
  // out = G'z; a pair adds G_i'(z_i - z_k), one dense term.
  void multiply_transpose(ConstVectorRef z, VectorRef out);

  const RowStructure& structure() const { return structure_; }
  // The rows with a dense term, in the order of structure().dense_terms(),
  // as columns.
  const Matrix& dense() const { return dense_; }

 private:
  RowStructure structure_;
  Matrix dense_;
  SparseProducts dense_products_;
  // Per row of G, the index of its dense term in dense_ (of its partner's
  // for the second row of a pair), -1 for the other rows.
  std::vector<Eigen::Index> term_of_;
  Vector term_x_, term_z_;  // dense_' x, and the z that G'z gives dense_
};

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_ROW_PRODUCTS_H_
