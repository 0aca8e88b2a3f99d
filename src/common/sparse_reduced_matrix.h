// The lower triangle of a reduced Newton matrix
//   K = Q + shift I + (1/delta) A'A + sum over terms r of (s_r m_r)(s_r m_r)'
//       + sum over single rows i of weight_i g_i^2 e_j e_j'
// assembled in compressed sparse form, for the sparse Cholesky factorisation:
// its pattern is read once from Q, A'A, the term vectors m_r and the rows
// with one non-zero, and each assembly then writes the values alone, where
// the dense assembly passes over all n^2/2 entries. The values are those of
// form_reduced_matrix, add_gram_lower_sparse and add_single_rows, summed in
// the same order.
#ifndef CORDAVEX_COMMON_SPARSE_REDUCED_MATRIX_H_
#define CORDAVEX_COMMON_SPARSE_REDUCED_MATRIX_H_

#include <Eigen/SparseCore>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/dense.h"
#include "common/row_structure.h"

namespace cordavex {

class SparseReducedMatrix {
 public:
  // Reads the pattern from Q, the lower triangle of A'A (empty without
  // equality rows), the term vectors (the columns of `terms`) and the Single
  // rows of `structure`, and keeps the values of Q, A'A, the terms and the
  // Single rows: these must not change until the next read. False, and
  // nothing to assemble, when an entry of them is not finite or more than an
  // eighth of K's lower triangle would be non-zero. A term or Single row
  // given a weight of zero adds zeros, so one pattern serves every subset of
  // the rows.
  bool read(ConstMatrixRef Q, ConstMatrixRef AtA, ConstMatrixRef terms,
            const RowStructure& structure);

  // K's values for the given shift and delta, s_r = term_scale[r] and
  // single_weight(i) for Single row i. Returns false when K's diagonal is not
  // finite (a factor of it would not be trusted).
  template <typename Weight>
  bool assemble(double shift, double delta, ConstVectorRef term_scale, Weight single_weight);

  const Eigen::SparseMatrix<double>& matrix() const { return K_; }

 private:
  // A value of a fixed matrix (Q or A'A) and where it goes in K.
  struct Entry {
    int position;
    double value;
  };

  // The stages of read(). read_entries: the values of Q's and A'A's lower
  // triangles and of the terms, with the entries of K they reach as keys
  // j n + i (unsorted, with repeats) and each term's rows in `term_index`;
  // false when K would be too dense for the sparse factorisation or a value
  // is not finite. form_pattern: K's pattern, each column's rows sorted and
  // unique. locate_entries: where each value read goes in K.
  bool read_entries(ConstMatrixRef Q, ConstMatrixRef AtA, ConstMatrixRef terms,
                    std::vector<int64_t>& keys, std::vector<int>& term_index);
  void form_pattern(Eigen::Index n, std::vector<int64_t>& keys);
  void locate_entries(ConstMatrixRef Q, ConstMatrixRef AtA, const std::vector<int>& term_index);

  Eigen::SparseMatrix<double> K_;
  std::vector<int> diagonal_;  // position of K_jj
  std::vector<Entry> q_, gram_;
  // Term r's non-zero entries (index into term_values_) start at
  // term_start_[r]; the positions of its products, the lower triangle of
  // the outer product in the order add_gram_lower_sparse forms them, start at
  // pair_start_[r].
  std::vector<int> term_start_, pair_start_, pair_position_;
  std::vector<double> term_values_;
  std::vector<double> scaled_;  // one term's entries times its scale
  // Single rows: the position of their diagonal entry and their value.
  std::vector<Eigen::Index> single_rows_;
  std::vector<Entry> singles_;
};

template <typename Weight>
bool SparseReducedMatrix::assemble(double shift, double delta, ConstVectorRef term_scale,
                                   Weight single_weight) {
  double* K = K_.valuePtr();
  std::fill(K, K + K_.nonZeros(), 0.0);
  for (const Entry& e : q_) K[e.position] = e.value;
  for (const int d : diagonal_) K[d] += shift;
  for (const Entry& e : gram_) K[e.position] += (1.0 / delta) * e.value;
  const Eigen::Index terms = static_cast<Eigen::Index>(term_start_.size()) - 1;
  for (Eigen::Index r = 0; r < terms; ++r) {
    const int begin = term_start_[r], end = term_start_[r + 1];
    for (int a = begin; a < end; ++a) scaled_[a - begin] = term_scale[r] * term_values_[a];
    const int* position = pair_position_.data() + pair_start_[r];
    for (int a = 0; a < end - begin; ++a)
      for (int b = 0; b <= a; ++b) K[*position++] += scaled_[a] * scaled_[b];
  }
  for (size_t k = 0; k < singles_.size(); ++k) {
    const double g = singles_[k].value;
    K[singles_[k].position] += single_weight(single_rows_[k]) * g * g;
  }
  double trace = 0.0;
  for (const int d : diagonal_) trace += K[d];
  return std::abs(trace) <= std::numeric_limits<double>::max();
}

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_SPARSE_REDUCED_MATRIX_H_
