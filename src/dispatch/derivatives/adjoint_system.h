// The symmetric linear system of a derivative through a solve. Linearising
// the optimality conditions at a solution point, with the rows that stay in
// the system and their compliances E >= 0, gives
//   [ S  A'  G' ] [ u  ]   [ r_x ]
//   [ A  0   0  ] [ mu ] = [ r_y ]
//   [ G  0  -E  ] [ nu ]   [ r_z ]
// where S = (Q + Q')/2. A row with E_i = 0 is held as an equality, a row with
// 0 < E_i < inf is a smoothed row, and E_i = +inf takes row i out of the
// system (its nu_i is 0). The same matrix serves both directions of
// differentiation, since it is symmetric.
//
// The system is solved through its regularised form, with gamma on the
// primal block and delta on the multiplier blocks:
//   (S + gamma I + A'A/delta + G' diag(1/(E + delta)) G) u = r_x + A'r_y/delta + G'(r_z/(E +
//   delta)), mu = (A u - r_y)/delta,   nu = (G u - r_z)/(E + delta),
// one Cholesky factorisation of the n x n reduced matrix shared with the
// Newton systems of the solvers. Iterative refinement against the
// unregularised system then removes the regularisation's error wherever the
// system is nonsingular; where it is singular (dependent active rows, a
// semidefinite S on the rows' null space) the refinement stops when the
// residual stops falling and the regularised answer stays finite.
#ifndef CORDAVEX_DISPATCH_DERIVATIVES_ADJOINT_SYSTEM_H_
#define CORDAVEX_DISPATCH_DERIVATIVES_ADJOINT_SYSTEM_H_

#include "common/cholesky.h"
#include "common/dense.h"
#include "common/problem.h"

namespace cordavex {

class AdjointSystem {
 public:
  // Forms and factors the regularised reduced matrix from the symmetric S,
  // the equality rows A, the inequality rows G (both as the caller's
  // row-major buffers) and their compliances E (entries in [0, +inf]). S, A
  // and G are kept by reference for the solves and must outlive them. Raises
  // the regularisation when the factorisation fails; false when it still
  // fails (an indefinite S, NaN or inf in the data).
  bool factor(const Matrix& S, const ConstRowMajorMap& A, const ConstRowMajorMap& G,
              ConstVectorRef E);

  // Solves the system for the right-hand side (r_x, r_y, r_z); the entries of
  // r_z on rows out of the system are ignored. The answer is in u(), mu(),
  // nu(). False when no answer satisfies the system to working accuracy:
  // the system is singular and the right-hand side has a part outside its
  // range (or the data hold NaN).
  bool solve(ConstVectorRef r_x, ConstVectorRef r_y, ConstVectorRef r_z);

  const Vector& u() const { return u_; }
  const Vector& mu() const { return mu_; }
  const Vector& nu() const { return nu_; }

 private:
  // The regularised solve of one right-hand side into (du_, dmu_, dnu_).
  void regularised_solve(ConstVectorRef r_x, ConstVectorRef r_y, ConstVectorRef r_z);
  // res = rhs - K (u, mu, nu); returns its largest entry in magnitude.
  double residual(ConstVectorRef r_x, ConstVectorRef r_y, ConstVectorRef r_z);
  // Whether every equation's last residual is at most `relative` times its
  // right-hand side plus `rounding` times the size of its terms.
  bool within(double relative, double rounding, ConstVectorRef r_x, ConstVectorRef r_y,
              ConstVectorRef r_z) const;

  const Matrix* S_ = nullptr;
  const ConstRowMajorMap* A_ = nullptr;
  const ConstRowMajorMap* G_ = nullptr;
  Vector E_;
  Vector row_weight_;  // 1/(E + delta), 0 on rows out of the system
  double gamma_ = 0.0, delta_ = 0.0;
  // The largest entry of S, the largest norm of a row of A or G, and the
  // norm of each row.
  double s_scale_ = 0.0, row_scale_ = 0.0;
  Vector a_norms_, g_norms_;
  Matrix reduced_;
  Cholesky llt_;
  Vector u_, mu_, nu_, du_, dmu_, dnu_, res_x_, res_y_, res_z_;
};

}  // namespace cordavex

#endif  // CORDAVEX_DISPATCH_DERIVATIVES_ADJOINT_SYSTEM_H_
