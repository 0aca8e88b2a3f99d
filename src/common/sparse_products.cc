#include "common/sparse_products.h"

namespace cordavex {

void SparseProducts::read(ConstMatrixRef M) {
  Eigen::Index count = 0;
  for (Eigen::Index j = 0; j < M.cols(); ++j)
    for (Eigen::Index i = 0; i < M.rows(); ++i) count += M(i, j) != 0.0;
  indexed_ = M.size() > 0 && 4 * count <= M.size();
  if (!indexed_) return;
  sparse_.resize(M.rows(), M.cols());
  sparse_.reserve(count);
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    sparse_.startVec(j);
    for (Eigen::Index i = 0; i < M.rows(); ++i)
      if (M(i, j) != 0.0) sparse_.insertBack(i, j) = M(i, j);
  }
  sparse_.finalize();
}

void SparseProducts::multiply(ConstMatrixRef M, ConstVectorRef v, VectorRef out) const {
  if (indexed_) {
    out.noalias() = sparse_ * v;
  } else {
    out.noalias() = M * v;
  }
}

void SparseProducts::multiply_transpose(ConstMatrixRef M, ConstVectorRef v, VectorRef out) const {
  if (indexed_) {
    out.noalias() = sparse_.transpose() * v;
  } else {
    out.noalias() = M.transpose() * v;
  }
}

void SparseProducts::add_column(ConstMatrixRef M, double alpha, Eigen::Index j, VectorRef v) const {
  if (!indexed_) {
    v += alpha * M.col(j);
    return;
  }
  for (Eigen::SparseMatrix<double>::InnerIterator it(sparse_, j); it; ++it)
    v[it.index()] += alpha * it.value();
}

double SparseProducts::column_dot(ConstMatrixRef M, Eigen::Index j, ConstVectorRef v) const {
  if (!indexed_) return M.col(j).dot(v);
  double sum = 0.0;
  for (Eigen::SparseMatrix<double>::InnerIterator it(sparse_, j); it; ++it)
    sum += it.value() * v[it.index()];
  return sum;
}

}  // namespace cordavex
