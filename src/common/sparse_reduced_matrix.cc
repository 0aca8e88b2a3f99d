/*
 * Turns the non-zeros of several dense matrices into one fixed sparse pattern and a list of slots
 * in its value array. A first walk gathers values and integer keys, sorting the keys gives the
 * compressed columns, and a second walk over the same inputs replaces each key by its slot. The
 * stages must run in that order on unchanged inputs, because values and slots are matched purely
 * by the order of the walk.
 */
#include "common/sparse_reduced_matrix.h"

#include <algorithm>

#include "common/cholesky.h"

namespace cordavex {

bool SparseReducedMatrix::read(ConstMatrixRef Q, ConstMatrixRef AtA, ConstMatrixRef terms,
                               const RowStructure& structure) {
  std::vector<int64_t> keys;
  std::vector<int> term_index;
  if (!read_entries(Q, AtA, terms, keys, term_index)) return false;
  form_pattern(Q.rows(), keys);
  locate_entries(Q, AtA, term_index);
  single_rows_ = structure.singles();
  singles_.clear();
  // A row whose one non-zero g is in column j adds only to K_jj, and every diagonal entry is in
  // the pattern, so these rows need no keys of their own.
  for (const Eigen::Index i : single_rows_) {
    if (!std::isfinite(structure.value(i))) return false;
    singles_.push_back({diagonal_[structure.column(i)], structure.value(i)});
  }
  return true;
}

bool SparseReducedMatrix::read_entries(ConstMatrixRef Q, ConstMatrixRef AtA, ConstMatrixRef terms,
                                       std::vector<int64_t>& keys, std::vector<int>& term_index) {
  const Eigen::Index n = Q.rows();
  // K is assembled sparse when the Cholesky factorisation would take it so.
  const Eigen::Index limit = Cholesky::sparse_limit(n);
  keys.reserve(static_cast<size_t>(std::min<Eigen::Index>(limit + 1, 4 * n)));
  bool finite = true;
  // With n = 4, entry (2, 1) gets key 1 * 4 + 2 = 6. Repeated keys count towards the limit too, so
  // it bounds the distinct entries from above.
  auto mark = [&](Eigen::Index i, Eigen::Index j) {
    keys.push_back(static_cast<int64_t>(j) * n + i);
    return static_cast<Eigen::Index>(keys.size()) <= limit;
  };
  auto read_lower = [&](ConstMatrixRef M, std::vector<Entry>& entries) {
    entries.clear();
    for (Eigen::Index j = 0; j < M.cols(); ++j) {
      const double* column = M.col(j).data();
      const bool few = for_each_nonzero(column + j, n - j, [&](Eigen::Index i) {
        finite = finite && std::isfinite(column[j + i]);
        // The position stays -1 until locate_entries fills it in.
        entries.push_back({-1, column[j + i]});
        return finite && mark(j + i, j);
      });
      if (!few) return false;
    }
    return true;
  };
  for (Eigen::Index j = 0; j < n; ++j) mark(j, j);
  if (!read_lower(Q, q_) || (AtA.size() > 0 && !read_lower(AtA, gram_))) return false;
  // Entries left from an earlier read would otherwise still be added by assemble.
  if (AtA.size() == 0) gram_.clear();

  term_start_.assign(1, 0);
  term_values_.clear();
  for (Eigen::Index r = 0; r < terms.cols(); ++r) {
    const double* column = terms.col(r).data();
    for_each_nonzero(column, n, [&](Eigen::Index i) {
      finite = finite && std::isfinite(column[i]);
      term_index.push_back(static_cast<int>(i));
      term_values_.push_back(column[i]);
      return true;
    });
    const int begin = term_start_.back(), end = static_cast<int>(term_index.size());
    term_start_.push_back(end);
    // Rows are listed in increasing order, so b <= a stays in the lower triangle: rows 1 and 3
    // give (1,1), (3,1) and (3,3).
    for (int a = begin; a < end; ++a)
      for (int b = begin; b <= a; ++b)
        if (!mark(term_index[a], term_index[b])) return false;
  }
  return finite;
}

void SparseReducedMatrix::form_pattern(Eigen::Index n, std::vector<int64_t>& keys) {
  // Sorted keys run column by column with rows increasing, the order insertBack needs.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  K_.resize(n, n);
  K_.reserve(static_cast<Eigen::Index>(keys.size()));
  size_t k = 0;
  for (Eigen::Index j = 0; j < n; ++j) {
    K_.startVec(j);
    for (; k < keys.size() && keys[k] / n == j; ++k) K_.insertBack(keys[k] % n, j) = 0.0;
  }
  K_.finalize();
}

void SparseReducedMatrix::locate_entries(ConstMatrixRef Q, ConstMatrixRef AtA,
                                         const std::vector<int>& term_index) {
  const Eigen::Index n = Q.rows();
  const int* outer = K_.outerIndexPtr();
  const int* inner = K_.innerIndexPtr();
  auto position = [&](Eigen::Index i, Eigen::Index j) {
    // The search assumes the entry exists; for an absent one it would return a neighbouring slot.
    return static_cast<int>(std::lower_bound(inner + outer[j], inner + outer[j + 1], i) - inner);
  };

  diagonal_.resize(n);
  for (Eigen::Index j = 0; j < n; ++j) diagonal_[j] = position(j, j);
  // The fixed matrices' entries in the order they were read: column by
  // column, down each column.
  auto place = [&](ConstMatrixRef M, std::vector<Entry>& entries) {
    size_t k = 0;
    for (Eigen::Index j = 0; j < M.cols(); ++j)
      for_each_nonzero(M.col(j).data() + j, n - j, [&](Eigen::Index i) {
        entries[k++].position = position(j + i, j);
        return true;
      });
  };
  place(Q, q_);
  if (AtA.size() > 0) place(AtA, gram_);
  pair_start_.assign(1, 0);
  pair_position_.clear();
  int longest = 0;
  for (size_t r = 0; r + 1 < term_start_.size(); ++r) {
    longest = std::max(longest, term_start_[r + 1] - term_start_[r]);
    // Same nesting as in assemble, which steps through these positions with one running pointer.
    for (int a = term_start_[r]; a < term_start_[r + 1]; ++a)
      for (int b = term_start_[r]; b <= a; ++b)
        pair_position_.push_back(position(term_index[a], term_index[b]));
    pair_start_.push_back(static_cast<int>(pair_position_.size()));
  }
  // Sized for the longest term, so assemble can reuse it for each term without allocating.
  scaled_.resize(longest);
}

}  // namespace cordavex
