// Full-row-rank test and inconsistency bound of the equality rows A x = b.
#ifndef CORDAVEX_EQUALITY_EQ_CERTIFICATE_H_
#define CORDAVEX_EQUALITY_EQ_CERTIFICATE_H_

#include <cstdint>

#include "common/dense.h"

namespace cordavex {

// Decides once per problem whether A has full row rank and, if it does not,
// how far b lies from the range of A. Full row rank is first proved cheaply
// from an LDL' factorisation of the Gram matrix A A'; only when that proof
// fails is A itself factored by column-pivoting QR, whose pivots reveal the
// rank and whose least-squares solve measures the inconsistency of b.
class EqCertificate {
 public:
  // Rebuilds the certificate for A (m x n).
  void set_A(ConstMatrixRef A);

  // Root-mean-square residual ||A x_ls - b|| / sqrt(m) of the least-squares
  // solution x_ls of A x = b; 0 when A has full row rank or m = 0. b has the
  // m entries of the last A given to set_A. Non-finite data give a non-finite
  // bound.
  double bound(ConstVectorRef b) const;

  // The proof of inconsistency behind a positive bound: y = -(the part of b
  // outside the numerical range of A) is orthogonal to that range, so A'y = 0
  // and b'y = -||y||^2 < 0 (up to rounding), a Farkas certificate of
  // A x = b. Zero when A has full row rank or m = 0.
  Vector farkas(ConstVectorRef b) const;

  int64_t rows = 0;
  int64_t cols = 0;
  bool rank_deficient = false;
  Matrix gram;                            // A A', lower triangle; fast path only
  Matrix a_copy;                          // A, kept only when rank_deficient
  Eigen::LDLT<Matrix> gram_ldlt;          // P' L D L' P = A A'
  Eigen::ColPivHouseholderQR<Matrix> qr;  // A P = Q R; slow path only
};

}  // namespace cordavex

#endif  // CORDAVEX_EQUALITY_EQ_CERTIFICATE_H_
