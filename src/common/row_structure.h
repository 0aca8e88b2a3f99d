// How the rows of an inequality matrix G enter a reduced Newton matrix
//   K += G' diag(weight) G
// at the cost their structure allows: a row with one non-zero G_ij adds
// weight_i G_ij^2 to the diagonal entry K_jj (bounds on x come as such rows);
// a row without non-zeros adds nothing; a row and its exact negation (the two
// sides of l <= a'x <= u) add (weight_i + weight_k) a a', one rank-one term
// where they are both in the sum. Only the other rows cost a dense rank-one
// term each.
#ifndef CORDAVEX_COMMON_ROW_STRUCTURE_H_
#define CORDAVEX_COMMON_ROW_STRUCTURE_H_

#include <cstdint>
#include <vector>

#include "common/dense.h"

namespace cordavex {

class RowStructure {
 public:
  enum class Kind : uint8_t { Zero, Single, Dense };

  // Reads the structure of the rows of G (and the values of the rows with one
  // non-zero); exact comparisons, so a row is another's negation only if
  // every entry is.
  void read(ConstMatrixRef G);

  Kind kind(Eigen::Index i) const { return kind_[i]; }
  // The column and the value of a row's only non-zero (Single rows).
  Eigen::Index column(Eigen::Index i) const { return column_[i]; }
  double value(Eigen::Index i) const { return value_[i]; }
  // The row that is row i's exact negation, or -1 (Dense rows; the relation
  // is mutual and pairs rows one to one).
  Eigen::Index negation(Eigen::Index i) const { return negation_[i]; }
  // The Single rows, in order.
  const std::vector<Eigen::Index>& singles() const { return singles_; }
  // The Dense rows that carry a term of their own when every row is in the
  // sum: those without a negation and the first row of each pair, in order.
  const std::vector<Eigen::Index>& dense_terms() const { return dense_terms_; }

 private:
  std::vector<Kind> kind_;
  std::vector<Eigen::Index> column_, negation_, singles_, dense_terms_;
  std::vector<double> value_;
};

// Adds weight(i) G_ij^2 to K_jj for each Single row i in `rows` (indices of
// rows of the G that `structure` read).
template <typename Weight>
void add_single_rows(const RowStructure& structure, const std::vector<Eigen::Index>& rows,
                     Weight weight, Matrix& K) {
  for (const Eigen::Index i : rows) {
    const Eigen::Index j = structure.column(i);
    const double g = structure.value(i);
    K(j, j) += weight(i) * g * g;
  }
}

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_ROW_STRUCTURE_H_
