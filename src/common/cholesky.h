// Cholesky factorisation of a symmetric positive definite matrix given by its
// lower triangle. A matrix that is mostly zeros (the reduced matrices of
// problems whose variables each meet a few rows: control horizons, bounds,
// staircase and banded constraints) is factored as a sparse matrix under a
// fill-reducing ordering, P K P' = L L', at a cost that follows the non-zero
// entries of L instead of n^3/3; any other matrix by the dense blocked
// factorisation.
#ifndef CORDAVEX_COMMON_CHOLESKY_H_
#define CORDAVEX_COMMON_CHOLESKY_H_

#include <Eigen/SparseCholesky>
#include <vector>

#include "common/dense.h"

namespace cordavex {

class Cholesky {
 public:
  // A factor that rank-one modifications are to keep up to date (dense
  // only) stays sparse only when its factor has a few entries per column:
  // each change then forms it afresh, which is cheaper than modifying a
  // dense factor only when it is that sparse.
  explicit Cholesky(bool updated = false) : updated_(updated) {}

  // Forgets the matrices factored so far, as far as they steer the next
  // compute(): it chooses between the sparse and the dense factorisation as
  // a new object would. The storage is kept, and so is the analysis of the
  // last sparse pattern, which depends on that pattern alone.
  void clear() {
    sparse_ = false;
    info_ = Eigen::InvalidInput;
    dense_preferred_ = false;
  }

  // The interface of Eigen's LLT, which it stands in for. Factors the matrix
  // whose lower triangle K holds (the upper one is not read); info() is
  // NumericalIssue when a pivot is not positive. Like the dense
  // factorisation, a NaN entry does not fail it but reaches the factor.
  void compute(const Matrix& K);
  // The same for a matrix already in sparse form (its lower triangle), which
  // is factored sparse whatever its order.
  void compute(const Eigen::SparseMatrix<double>& lower);
  Eigen::ComputationInfo info() const { return info_; }
  // v = K^-1 v with the factor of the last successful compute().
  void solveInPlace(VectorRef v) const;
  // Whether the last compute() took the sparse factorisation, and whether
  // the next one of a matrix of order n would, if it is mostly zeros.
  bool sparse() const { return sparse_; }
  bool takes_sparse(Eigen::Index n) const;
  // The most non-zero entries the lower triangle of a matrix of order n may
  // hold to be factored sparse: an eighth of them.
  static Eigen::Index sparse_limit(Eigen::Index n) { return n * (n + 1) / 2 / 8; }
  // The dense factorisation, which rank-one modifications change: both valid
  // only while !sparse().
  const Eigen::LLT<Matrix, Eigen::Lower>& dense() const { return dense_; }
  void rankUpdate(const Vector& v, double sigma) {
    dense_.rankUpdate(v, sigma);
    info_ = dense_.info();
  }

 private:
  // Copies the lower triangle of K into lower_ when at most a share of it is
  // non-zero; false (lower_ unusable) otherwise.
  bool read_sparse(const Matrix& K);
  // Factors `lower`, analysing its pattern unless it is the last one's.
  void factor_sparse(const Eigen::SparseMatrix<double>& lower);
  // For a new pattern: the fill-reducing ordering, the pattern of the upper
  // triangle of P K P' with where each entry of `lower` goes in it, and its
  // symbolic factor.
  void analyse(const Eigen::SparseMatrix<double>& lower);

  // The factorisation of P K P', which it takes as given: its upper
  // triangle is the factorisation's own input, so nothing is copied.
  using SparseLLT =
      Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Upper, Eigen::NaturalOrdering<int>>;
  Eigen::LLT<Matrix, Eigen::Lower> dense_;
  SparseLLT sparse_llt_;
  Eigen::SparseMatrix<double> lower_;
  // The pattern sparse_llt_ was analysed for: a matrix with the same pattern
  // (every iteration of a solve, as a rule) reuses the ordering and the
  // symbolic factor.
  std::vector<int> analysed_outer_, analysed_inner_;
  // The ordering (row i of K is row permutation_[i] of P K P'), the upper
  // triangle of P K P' and the position there of each entry of the lower
  // triangle of K, in its storage order.
  std::vector<int> permutation_;
  Eigen::SparseMatrix<double> permuted_;
  std::vector<int> permuted_position_;
  bool sparse_ = false;
  Eigen::ComputationInfo info_ = Eigen::InvalidInput;
  // Set when a sparse factor filled in so much that the dense factorisation
  // is the cheaper one for this object's later matrices.
  bool dense_preferred_ = false;
  bool updated_;
};

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_CHOLESKY_H_
