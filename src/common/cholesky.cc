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
    sparse_llt_.analyzePattern(lower);
    analysed_outer_.assign(outer_index, outer_index + outer);
    analysed_inner_.assign(inner_index, inner_index + nonzeros);
  }
  sparse_llt_.factorize(lower);
  info_ = sparse_llt_.info();
  const Eigen::Index n = lower.rows();
  const Eigen::Index fill_limit =
      updated_ ? kUpdatedFillPerColumn * n : n * (n + 1) / 2 / kFillShare;
  if (info_ == Eigen::Success && sparse_llt_.matrixL().nestedExpression().nonZeros() > fill_limit)
    dense_preferred_ = true;
}

void Cholesky::solveInPlace(VectorRef v) const {
  if (sparse_) {
    const Vector solution = sparse_llt_.solve(v);
    v = solution;
  } else {
    dense_.solveInPlace(v);
  }
}

}  // namespace cordavex
