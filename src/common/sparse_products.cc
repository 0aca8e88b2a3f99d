#include "common/sparse_products.h"

#include <cmath>
#include <vector>

namespace cordavex {

void SparseProducts::read(ConstMatrixRef M) {
  // A count of the non-zero entries, which gives up once more than a quarter
  // are non-zero (a dense matrix shows it early), then a pass that indexes
  // them into storage allocated once for that count: inserted one by one
  // into growing storage, a small problem's index cost more in allocations
  // than its products save.
  indexed_ = false;
  if (M.size() == 0) return;
  const Eigen::Index limit = M.size() / 4;
  Eigen::Index count = 0;
  for (Eigen::Index j = 0; j < M.cols(); ++j)
    if (!for_each_nonzero(M.col(j).data(), M.rows(),
                          [&](Eigen::Index) { return ++count <= limit; }))
      return;
  sparse_.resize(M.rows(), M.cols());
  sparse_.reserve(count);
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    sparse_.startVec(j);
    const double* column = M.col(j).data();
    for_each_nonzero(column, M.rows(), [&](Eigen::Index i) {
      sparse_.insertBack(i, j) = column[i];
      return true;
    });
  }
  sparse_.finalize();
  indexed_ = true;
}

namespace {

// Whether `count` is a number of entries an index of a matrix of `size`
// entries can hold: a whole number up to a quarter of them.
bool IndexCount(double count, Eigen::Index size) {
  return count >= 0.0 && count <= static_cast<double>(size / 4) && count == std::floor(count);
}

}  // namespace

// The index: the number of entries (-1 when M is not indexed), the start of
// each column's entries, then their rows; at most a quarter of M's entries.
int64_t SparseProducts::index_length(Eigen::Index rows, Eigen::Index cols) {
  return 2 + cols + rows * cols / 4;
}

void SparseProducts::write_index(double* out) const {
  if (!indexed_) {
    out[0] = -1.0;
    return;
  }
  const Eigen::Index cols = sparse_.cols(), count = sparse_.nonZeros();
  out[0] = static_cast<double>(count);
  for (Eigen::Index j = 0; j <= cols; ++j) out[1 + j] = sparse_.outerIndexPtr()[j];
  for (Eigen::Index k = 0; k < count; ++k) out[2 + cols + k] = sparse_.innerIndexPtr()[k];
}

int64_t SparseProducts::index_used(const double* in, Eigen::Index rows, Eigen::Index cols) {
  const double count = in[0];
  if (!IndexCount(count, rows * cols)) return 1;
  return 2 + cols + static_cast<int64_t>(count);
}

void SparseProducts::read_index(ConstMatrixRef M, const double* in) {
  const Eigen::Index rows = M.rows(), cols = M.cols();
  const double count = in[0];
  // Only what read() could have written: a count within the quarter, column
  // starts that rise from 0 to it, rows in range and rising in each column,
  // and every non-zero entry of M among them (NaN counts as non-zero): the
  // products must stand for M itself, whoever wrote the index.
  bool valid = count == -1.0 || (M.size() > 0 && IndexCount(count, M.size()));
  if (valid && count >= 0.0) {
    const double* start = in + 1;
    const double* row = in + 2 + cols;
    valid = start[0] == 0.0 && start[cols] == count;
    for (Eigen::Index j = 0; valid && j < cols; ++j) {
      // Bounded by the count before any is taken as an integer.
      valid = start[j] <= start[j + 1] && start[j + 1] <= count &&
              start[j + 1] == std::floor(start[j + 1]);
      Eigen::Index listed = 0;
      for (Eigen::Index k = static_cast<Eigen::Index>(start[j]);
           valid && k < static_cast<Eigen::Index>(start[j + 1]); ++k) {
        valid = row[k] >= 0.0 && row[k] < static_cast<double>(rows) &&
                row[k] == std::floor(row[k]) && (k == start[j] || row[k - 1] < row[k]);
        if (valid) listed += M(static_cast<Eigen::Index>(row[k]), j) != 0.0;
      }
      valid = valid && listed == (M.col(j).array() != 0.0).count();
    }
    if (valid) {
      sparse_.resize(rows, cols);
      sparse_.reserve(static_cast<Eigen::Index>(count));
      for (Eigen::Index j = 0; j < cols; ++j) {
        sparse_.startVec(j);
        for (Eigen::Index k = static_cast<Eigen::Index>(start[j]);
             k < static_cast<Eigen::Index>(start[j + 1]); ++k) {
          const Eigen::Index i = static_cast<Eigen::Index>(row[k]);
          sparse_.insertBack(i, j) = M(i, j);
        }
      }
      sparse_.finalize();
      indexed_ = true;
      return;
    }
  }
  if (valid) {
    indexed_ = false;
  } else {
    read(M);
  }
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
