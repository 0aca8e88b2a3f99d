// The regularised Newton system of the interior-point iteration. With
// primal regularisation rho_p and dual regularisation delta, at the point
// (t, s, w, z) > 0,
//   (Q + rho_p I) dx + A'dy + G'dz = rhs_x
//   A dx - delta dy                 = rhs_eq
//   rho_p dv - dw - dz              = rhs_v
//   dv - dt + delta dw              = -rhs_t
//   G dx - dv + ds - delta dz       = rhs_s
//   w dt + t dw                     = rhs_tw
//   z ds + s dz                     = rhs_sz
// is solved by eliminating the slack and multiplier directions row by row,
// which leaves one dense n x n matrix,
//   Q + rho_p I + (1/delta) A'A + G' diag(row_weight) G,
// factored by Cholesky once per iteration and used for every right-hand side
// at that point.
//
// The rows of G enter the reduced matrix by their structure (bounds on x as
// diagonal terms, the two sides of a two-sided row as one term; see
// common/row_structure.h).
//
// A hard row (rho_i = +inf) is the plain inequality G_i x + s_i = h_i: it has
// no violation, no pair (t_i, w_i) and no elastic row, so dv_i = dt_i = dw_i =
// 0 and its elimination keeps only the (s, z) part, row_weight_i = theta_s_i.
// Its entries of rhs_v, rhs_t and rhs_tw are ignored.
#ifndef CORDAVEX_IPM_NEWTON_H_
#define CORDAVEX_IPM_NEWTON_H_

#include <vector>

#include "common/cholesky.h"
#include "common/dense.h"
#include "common/row_products.h"
#include "common/sparse_products.h"
#include "common/sparse_reduced_matrix.h"

namespace cordavex {
namespace ipm {

// A direction in the variables of the elastic problem.
struct Direction {
  Vector x, y, v, t, s, w, z;
};

// The right-hand sides of the system above, by block of rows: rhs_x, rhs_eq,
// rhs_v, rhs_t, rhs_s, and the complementarity rows rhs_tw and rhs_sz. An
// expression given for one is evaluated once, into the record.
struct NewtonRhs {
  Eigen::Ref<const Vector> x, eq, v, t, s, tw, sz;
};

class NewtonSystem {
 public:
  // Sizes the storage for n variables, m equality rows and p inequality rows,
  // and clears the Cholesky factorisation's choices (Cholesky::clear).
  void resize(Eigen::Index n, Eigen::Index m, Eigen::Index p);
  // The rows without an elastic part (empty when every weight is finite).
  void set_hard_rows(const std::vector<Eigen::Index>& rows) { hard_ = rows; }
  // Reads the structure of the rows of G (see above), which factor() then
  // relies on, and the non-zero entries of A, which solve() reads: neither
  // may change until the next call.
  void set_structure(ConstMatrixRef G, ConstMatrixRef A);

  // The diagonal scalings of the elimination at the pairs (t, w) and (s, z)
  // with regularisations rho_p = reg_primal and delta = reg_dual:
  //   d_t = t/w + delta, d_s = s/z + delta, theta = 1/d,
  //   v_pivot = 1/(theta_s + theta_t + rho_p),
  //   row_weight = (theta_t + rho_p) theta_s v_pivot;
  // on a hard row d_t = +inf, theta_t = v_pivot = 0 and row_weight = theta_s.
  void update_scalings(ConstVectorRef t, ConstVectorRef s, ConstVectorRef w, ConstVectorRef z,
                       double reg_primal, double reg_dual);
  // Forms the reduced matrix from Q, the lower triangle of A'A (empty without
  // equality rows) and the rows of G given to set_structure, and factors it;
  // false when it is not numerically positive definite or not finite. Q and
  // A'A must be the same between two calls of set_structure (a mostly-zero
  // matrix is assembled over the pattern the first call reads).
  bool factor(ConstMatrixRef Q, ConstMatrixRef AtA);
  // The products with the G given to set_structure, by the structure of
  // its rows (common/row_products.h).
  RowProducts& rows() { return rows_; }
  // The products with the A given to set_structure.
  const SparseProducts& equality_products() const { return a_products_; }
  // The direction for the given right-hand sides, at the point the scalings
  // were taken at, with the factor of the last successful factor().
  void solve(ConstMatrixRef A, ConstVectorRef t, ConstVectorRef s, ConstVectorRef w,
             ConstVectorRef z, const NewtonRhs& rhs);

  const Direction& direction() const { return d_; }

  const Vector& d_t() const { return d_t_; }
  const Vector& d_s() const { return d_s_; }
  const Vector& theta_t() const { return theta_t_; }
  const Vector& theta_s() const { return theta_s_; }
  const Vector& v_pivot() const { return v_pivot_; }
  const Vector& row_weight() const { return row_weight_; }
  const Cholesky& cholesky() const { return chol_; }

 private:
  double reg_primal_ = 0.0, reg_dual_ = 0.0;
  std::vector<Eigen::Index> hard_;
  // G's rows by their structure; its dense terms are columns, so the
  // weighting in factor() scales contiguous columns.
  RowProducts rows_;
  SparseProducts a_products_;
  Vector d_t_, d_s_, theta_t_, theta_s_, v_pivot_, row_weight_;
  Vector term_scale_;  // sqrt of the weight(s) of each column of rows_.dense()
  Matrix g_weighted_;  // rows_.dense(), each column times its term_scale_
  // The sparse form of the reduced matrix and whether it serves: its
  // pattern is read at the first factor() after set_structure.
  SparseReducedMatrix sparse_kkt_;
  bool pattern_read_ = false, sparse_ready_ = false;
  Matrix kkt_mat_;
  Cholesky chol_;
  Direction d_;
  Vector u_t_, u_s_, r_v_, q_s_, b_x_, g_dx_;
};

// The longest step lengths in [0, 1] that keep t + alpha_p dt, s + alpha_p ds,
// w + alpha_d dw and z + alpha_d dz non-negative: primal and dual separately.
void StepToBoundary(ConstVectorRef t, ConstVectorRef s, ConstVectorRef w, ConstVectorRef z,
                    const Direction& d, double& alpha_p, double& alpha_d);

}  // namespace ipm
}  // namespace cordavex

#endif  // CORDAVEX_IPM_NEWTON_H_
