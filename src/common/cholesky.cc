#include "common/cholesky.h"

#include <algorithm>

namespace cordavex {
namespace {

// Below this order the dense factorisation costs microseconds; the sparse one
// would spend them on its ordering.
constexpr Eigen::Index kSparseMinOrder = 64;
// The sparse factorisation is tried when the lower triangle holds at most
// sparse_limit() non-zero entries, and given up for the object's later
// matrices when its factor holds more than 1/kFillShare of the triangle (the
// dense blocked kernels do several times more operations per second than the
// sparse ones), or more than kUpdatedFillPerColumn entries per column for a
// factor that is to be updated.
constexpr Eigen::Index kFillShare = 4;
constexpr Eigen::Index kUpdatedFillPerColumn = 8;

}  // namespace

bool Cholesky::read_sparse(const Matrix& K) {
  const Eigen::Index n = K.rows();
  const Eigen::Index limit = sparse_limit(n);
  Eigen::Index count = 0;
  lower_.resize(n, n);
  lower_.reserve(limit);
  for (Eigen::Index j = 0; j < n; ++j) {
    lower_.startVec(j);
    const double* column = K.col(j).data();
    const bool few = for_each_nonzero(column + j, n - j, [&](Eigen::Index i) {
      if (++count > limit) return false;
      lower_.insertBack(j + i, j) = column[j + i];
      return true;
    });
    if (!few) return false;
  }
  lower_.finalize();
  return true;
}

bool Cholesky::takes_sparse(Eigen::Index n) const {
  return n >= kSparseMinOrder && !dense_preferred_;
}

void Cholesky::compute(const Matrix& K) {
  sparse_ = takes_sparse(K.rows()) && read_sparse(K);
  if (!sparse_) {
    dense_.compute(K);
    info_ = dense_.info();
    return;
  }
  factor_sparse(lower_);
}

void Cholesky::compute(const Eigen::SparseMatrix<double>& lower) {
  sparse_ = true;
  factor_sparse(lower);
}

void Cholesky::factor_sparse(const Eigen::SparseMatrix<double>& lower) {
  const Eigen::Index outer = lower.outerSize() + 1, nonzeros = lower.nonZeros();
  const int* outer_index = lower.outerIndexPtr();
  const int* inner_index = lower.innerIndexPtr();
  // Equal column starts end in equal counts, so the second comparison reads
  // no further than the stored pattern.
  const bool same_pattern =
      static_cast<Eigen::Index>(analysed_outer_.size()) == outer &&
      std::equal(outer_index, outer_index + outer, analysed_outer_.begin()) &&
      std::equal(inner_index, inner_index + nonzeros, analysed_inner_.begin());
  if (!same_pattern) {
    analyse(lower);
    analysed_outer_.assign(outer_index, outer_index + outer);
    analysed_inner_.assign(inner_index, inner_index + nonzeros);
  }
  const double* values = lower.valuePtr();
  double* permuted = permuted_.valuePtr();
  for (Eigen::Index k = 0; k < nonzeros; ++k) permuted[permuted_position_[k]] = values[k];
  sparse_llt_.factorize(permuted_);
  info_ = sparse_llt_.info();
  const Eigen::Index n = lower.rows();
  const Eigen::Index fill_limit =
      updated_ ? kUpdatedFillPerColumn * n : n * (n + 1) / 2 / kFillShare;
  if (info_ == Eigen::Success && sparse_llt_.matrixL().nestedExpression().nonZeros() > fill_limit)
    dense_preferred_ = true;
}

void Cholesky::analyse(const Eigen::SparseMatrix<double>& lower) {
  const Eigen::Index n = lower.rows();
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> inverse;
  {
    // The ordering reads the whole symmetric pattern.
    Eigen::SparseMatrix<double> full;
    full = lower.selfadjointView<Eigen::Lower>();
    Eigen::AMDOrdering<int>()(full, inverse);
  }
  permutation_.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) permutation_[inverse.indices()[i]] = static_cast<int>(i);
  // Entry (i, j) of the lower triangle lands at (min, max) of its permuted
  // row and column in the upper triangle: count each column's entries, then
  // place them in the order they are stored in `lower` (the order, unsorted
  // within a column, in which the factorisation's own permuted copy holds
  // them, and so sums them).
  const int* outer = lower.outerIndexPtr();
  const int* inner = lower.innerIndexPtr();
  const Eigen::Index nonzeros = lower.nonZeros();
  permuted_.resize(n, n);
  permuted_.resizeNonZeros(nonzeros);
  int* start = permuted_.outerIndexPtr();
  std::fill(start, start + n + 1, 0);
  for (Eigen::Index j = 0; j < n; ++j)
    for (int k = outer[j]; k < outer[j + 1]; ++k)
      ++start[std::max(permutation_[inner[k]], permutation_[j]) + 1];
  for (Eigen::Index j = 0; j < n; ++j) start[j + 1] += start[j];
  std::vector<int> next(start, start + n);
  permuted_position_.resize(nonzeros);
  for (Eigen::Index j = 0; j < n; ++j)
    for (int k = outer[j]; k < outer[j + 1]; ++k) {
      const int a = permutation_[inner[k]], b = permutation_[j];
      const int at = next[std::max(a, b)]++;
      permuted_.innerIndexPtr()[at] = std::min(a, b);
      permuted_position_[k] = at;
    }
  sparse_llt_.analyzePattern(permuted_);
}

void Cholesky::solveInPlace(VectorRef v) const {
  if (sparse_) {
    // K^-1 = P' (P K P')^-1 P.
    const Eigen::Index n = v.size();
    Vector permuted(n);
    for (Eigen::Index i = 0; i < n; ++i) permuted[permutation_[i]] = v[i];
    sparse_llt_.matrixL().solveInPlace(permuted);
    sparse_llt_.matrixU().solveInPlace(permuted);
    for (Eigen::Index i = 0; i < n; ++i) v[i] = permuted[permutation_[i]];
  } else {
    dense_.solveInPlace(v);
  }
}

}  // namespace cordavex
