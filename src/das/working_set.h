// The working set of the least-distance problem: the rows held with equality,
// by position, each with its multiplier, and the LDL' factorisation of the
// Gram matrix of their normals,
//   M = W_ws' W_ws = L diag(Delta) L',  L unit lower triangular.
// Because the normals have unit length, Delta_t is the squared distance of
// W_ws[t] from the span of the normals before it: a pivot at or below
// kPivotTol marks a row that depends linearly on earlier ones.
#ifndef CORDAVEX_DAS_WORKING_SET_H_
#define CORDAVEX_DAS_WORKING_SET_H_

#include <cstdint>
#include <vector>

#include "common/dense.h"

namespace cordavex {
namespace das {

class WorkingSet {
 public:
  // Storage for up to `capacity` rows, not filled: a position's factors are
  // written when a row joins at it. The set is empty.
  void reset(int32_t capacity);
  // Fills the storage with zeros: what the positions no row has taken then
  // hold, e.g. in prepared data.
  void zero_storage();
  void clear() { rows_.clear(); }

  int32_t size() const { return static_cast<int32_t>(rows_.size()); }
  bool empty() const { return rows_.empty(); }
  // The row at each position, in the order the rows joined.
  const std::vector<int32_t>& rows() const { return rows_; }
  int32_t row(int32_t t) const { return rows_[t]; }

  // Appends column `row` of `normals` with multiplier mult0 and extends the
  // factors. Returns false when the new pivot is at or below kPivotTol: the
  // row depends on the others. It stays in the set either way.
  bool add(ConstMatrixRef normals, int32_t row, double mult0);
  // Takes back the newest row (one that add() found dependent); the factors
  // of the others are untouched.
  void remove_last() { rows_.pop_back(); }
  // Removes position t. The factors of the rows after it absorb the removed
  // pivot by a rank-one update, or are recomputed when that loses a pivot.
  void remove_at(int32_t t);
  // Recomputes the factors from position s on from the stored Gram matrix;
  // false when a pivot is at or below kPivotTol.
  bool refactor_from(int32_t s);

  // Solves M_k out = rhs with the factors of the first k positions; rhs is
  // left holding L^-1 rhs.
  void ldl_solve(int32_t k, Eigen::Ref<Vector> rhs, Eigen::Ref<Vector> out) const;
  // The direction z (size k = size()) with z_(k-1) = 1 and L'z = e_(k-1):
  // W_ws z has squared length Delta_(k-1), so along it the multipliers move
  // while u barely does.
  void null_direction(Eigen::Ref<Vector> z) const;

  // Multipliers by position. The least-distance steps move them in place.
  Vector& mult() { return mult_; }
  const Vector& mult() const { return mult_; }
  // Writes each member's multiplier into out[row].
  void store_mult(Eigen::Ref<Vector> out) const;

  // The factors of the first `count` positions, for prepared data (see
  // common/prepared_archive.h): the leading blocks of the Gram matrix, of L
  // and of the pivots, read back in place.
  template <typename Visit>
  void visit_leading(Visit&& visit, Eigen::Index count) {
    visit(gram_, count, count);
    visit(L_, count, count);
    visit(pivots_, count);
  }
  // Takes `rows` as the set, in that order, each with the multiplier
  // mult_by_row[row], over factors restored by visit_leading for them.
  void assume(const std::vector<int32_t>& rows, const Vector& mult_by_row);

  const Matrix& gram() const { return gram_; }
  const Matrix& L() const { return L_; }
  const Vector& pivots() const { return pivots_; }
  double last_pivot() const { return pivots_[size() - 1]; }

 private:
  std::vector<int32_t> rows_;
  Matrix gram_;    // M, for positions 0..size()-1
  Matrix L_;       // strictly lower part of L
  Vector pivots_;  // Delta
  Vector mult_;
  Vector work_;                    // the column being eliminated
  std::vector<int32_t> nonzeros_;  // of the column being added
};

}  // namespace das
}  // namespace cordavex

#endif  // CORDAVEX_DAS_WORKING_SET_H_
