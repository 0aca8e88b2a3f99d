#include "common/sparse_products.h"

#include <cmath>
#include <vector>

namespace cordavex {

void SparseProducts::read(ConstMatrixRef M) {
  // One pass that indexes the entries as it meets them and gives up once more
  // than a quarter are non-zero, which a dense matrix shows early.
  indexed_ = false;
  if (M.size() == 0) return;
  const Eigen::Index limit = M.size() / 4;
  Eigen::Index count = 0;
  sparse_.resize(M.rows(), M.cols());
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    sparse_.startVec(j);
    const double* column = M.col(j).data();
    const bool few = for_each_nonzero(column, M.rows(), [&](Eigen::Index i) {
      if (++count > limit) return false;
      sparse_.insertBack(i, j) = column[i];
      return true;
    });
    if (!few) return;
  }
  sparse_.finalize();
  indexed_ = true;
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

void add_gram_lower_sparse(Matrix& K, ConstMatrixRef M, double alpha) {
  const Eigen::Index rows = M.rows(), cols = M.cols();
  if (rows == 0 || cols == 0) return;
  // Each row's entries, in column order, laid out row after row.
  std::vector<Eigen::Index> start(rows + 1, 0);
  const Eigen::Index limit = M.size() / 4;
  Eigen::Index count = 0;
  for (Eigen::Index j = 0; j < cols; ++j) {
    const double* values = M.col(j).data();
    const bool few = for_each_nonzero(values, rows, [&](Eigen::Index i) {
      if (++count > limit || !std::isfinite(values[i])) return false;
      ++start[i + 1];
      return true;
    });
    if (!few) {
      add_gram_lower(K, M, alpha);
      return;
    }
  }
  for (Eigen::Index i = 0; i < rows; ++i) start[i + 1] += start[i];
  std::vector<Eigen::Index> next(start.begin(), start.end() - 1), column(count);
  std::vector<double> value(count);
  for (Eigen::Index j = 0; j < cols; ++j) {
    const double* values = M.col(j).data();
    for_each_nonzero(values, rows, [&](Eigen::Index i) {
      column[next[i]] = j;
      value[next[i]++] = values[i];
      return true;
    });
  }
  for (Eigen::Index i = 0; i < rows; ++i)
    for (Eigen::Index a = start[i]; a < start[i + 1]; ++a) {
      const double va = alpha * value[a];
      for (Eigen::Index b = start[i]; b <= a; ++b) K(column[a], column[b]) += va * value[b];
    }
}

}  // namespace cordavex
