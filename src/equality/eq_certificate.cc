#include "equality/eq_certificate.h"

#include <cmath>
#include <limits>

#include "common/sparse_products.h"

namespace cordavex {

namespace {

// A Gram pivot below this fraction of the largest one is not trusted to prove
// full row rank: the Gram matrix squares the condition number of A, so its
// small pivots are already dominated by rounding. Such rows go to the QR test.
constexpr double kGramPivotFloor = 1e-10;

}  // namespace

void EqCertificate::set_A(ConstMatrixRef A) {
  rows = A.rows();
  cols = A.cols();
  rank_deficient = false;
  if (rows == 0) return;

  // Fast path: with m <= n, A has full row rank exactly when A A' is positive
  // definite, which the pivots of its LDL' factorisation show. A non-finite or
  // relatively tiny pivot proves nothing and falls through to QR.
  if (rows <= cols) {
    gram.setZero(rows, rows);
    add_gram_lower_sparse(gram, A.transpose());
    gram_ldlt.compute(gram);
    if (gram_ldlt.info() == Eigen::Success) {
      const auto& d = gram_ldlt.vectorD();
      const double dmax = d.maxCoeff<Eigen::PropagateNaN>();
      const double dmin = d.minCoeff<Eigen::PropagateNaN>();
      if (std::abs(dmax) <= std::numeric_limits<double>::max() && dmin > kGramPivotFloor * dmax) {
        return;
      }
    }
  }

  // Without variables every row is dependent, and the residual is b itself;
  // the QR factorisation is not defined for a matrix without columns.
  if (cols == 0) {
    rank_deficient = true;
    a_copy = A;
    return;
  }

  // Slow path: the numerical rank is the number of QR pivots above
  // min(m, n) * eps times the largest one, the factorisation's default test.
  qr.compute(A);
  rank_deficient = qr.rank() < rows;
  if (rank_deficient) a_copy = A;
}

double EqCertificate::bound(ConstVectorRef b) const {
  if (!rank_deficient || rows == 0) return 0.0;
  // The basic least-squares solution: components beyond the numerical rank are
  // zero, the others minimise ||A x - b||.
  if (cols == 0) return b.norm() / std::sqrt(static_cast<double>(rows));
  const Vector x_ls = qr.solve(b);
  const Vector r = a_copy * x_ls - b;
  return r.norm() / std::sqrt(static_cast<double>(rows));
}

Vector EqCertificate::farkas(ConstVectorRef b) const {
  if (!rank_deficient || rows == 0) return Vector::Zero(rows);
  // Without variables the range of A is {0} and the residual is -b.
  if (cols == 0) return -b;
  // The part of b outside the span of the first rank() columns of the QR
  // factor Q, which is the numerical range of A: zero the leading rank()
  // entries of Q'b and map back. Projecting explicitly keeps A'y at rounding
  // level; the basic solution's residual (bound) need not be orthogonal when
  // a pivot below the rank threshold still enters its triangular solve.
  Vector c = b;
  c.applyOnTheLeft(qr.householderQ().adjoint());
  c.head(qr.rank()).setZero();
  c.applyOnTheLeft(qr.householderQ());
  return -c;
}

}  // namespace cordavex
