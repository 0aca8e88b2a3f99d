/*
 * Turns row-major buffers into dense objects through Eigen maps, so that after CopyProblem a
 * driver works on a ProblemData holding its own storage instead of the caller's arrays.
 */
#include "ffi/marshal.h"

namespace cordavex {

Matrix RowMajorMatrix(const double* data, int64_t rows, int64_t cols) {
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // An empty shape never reads data yet keeps both dimensions: rows = 0 and cols = 3 give a 0 x 3
  // matrix.
  if (rows == 0 || cols == 0) return Matrix(rows, cols);
  return Eigen::Map<const RowMajor>(data, rows, cols);
}

Vector CopyVector(const double* data, int64_t size) {
  if (size == 0) return Vector(0);
  return Eigen::Map<const Vector>(data, size);
}

ProblemData CopyProblem(int64_t n, int64_t m, int64_t p, const double* Q, const double* q,
                        const double* A, const double* b, const double* G, const double* h,
                        const double* rho) {
  ProblemData d;
  d.Q = RowMajorMatrix(Q, n, n);
  d.q = CopyVector(q, n);
  d.A = RowMajorMatrix(A, m, n);
  d.b = CopyVector(b, m);
  d.G = RowMajorMatrix(G, p, n);
  d.h = CopyVector(h, p);
  d.rho = CopyVector(rho, p);
  return d;
}

}  // namespace cordavex
