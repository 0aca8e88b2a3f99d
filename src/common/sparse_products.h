// Products with a dense matrix that is mostly zeros (a diagonal cost, bounds,
// banded rows): its non-zero entries are indexed by column once, and the
// products then read those alone. A matrix with more than a quarter of its
// entries non-zero keeps the dense products, whose passes are then cheaper.
#ifndef CORDAVEX_COMMON_SPARSE_PRODUCTS_H_
#define CORDAVEX_COMMON_SPARSE_PRODUCTS_H_

#include <Eigen/SparseCore>
#include <cstdint>

#include "common/dense.h"

namespace cordavex {

class SparseProducts {
 public:
  // Indexes M when it has few non-zero entries (NaN counts as non-zero); the
  // products then stand for this M until the next read.
  void read(ConstMatrixRef M);
  bool indexed() const { return indexed_; }

  // The index as doubles, to keep with a matrix that does not change (in
  // prepared data): index_length(rows, cols) of them for a rows x cols M.
  static int64_t index_length(Eigen::Index rows, Eigen::Index cols);
  void write_index(double* out) const;
  // How much of the index at `in` holds its entries (the rest of its length
  // is unused); 1 for a record whose count is not one write_index writes.
  static int64_t index_used(const double* in, Eigen::Index rows, Eigen::Index cols);
  // Takes the index write_index wrote for M, with M's values; a record that
  // is not a valid index of a matrix of M's size, or misses a non-zero entry
  // of M (changed since), is set aside and M read again.
  void read_index(ConstMatrixRef M, const double* in);

  // out = M v and out = M'v; M is the matrix last read.
  void multiply(ConstMatrixRef M, ConstVectorRef v, VectorRef out) const;
  void multiply_transpose(ConstMatrixRef M, ConstVectorRef v, VectorRef out) const;
  // v += alpha M_j and M_j'v for column j.
  void add_column(ConstMatrixRef M, double alpha, Eigen::Index j, VectorRef v) const;
  double column_dot(ConstMatrixRef M, Eigen::Index j, ConstVectorRef v) const;

 private:
  bool indexed_ = false;
  Eigen::SparseMatrix<double> sparse_;
};

// Adds alpha M'M to the lower triangle of K, as add_gram_lower does: by the
// products of each row's non-zero entries when M is finite and at most a
// quarter of it is non-zero (each row then costs the square of its count,
// not of n), by the dense rank update otherwise.
void add_gram_lower_sparse(Matrix& K, ConstMatrixRef M, double alpha = 1.0);

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_SPARSE_PRODUCTS_H_
