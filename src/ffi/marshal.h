// Copies of the row-major FFI buffers as column-major dense matrices, shared by
// the three drivers.
#ifndef CORDAVEX_FFI_MARSHAL_H_
#define CORDAVEX_FFI_MARSHAL_H_

#include <cstdint>

#include "common/dense.h"

namespace cordavex {

// The problem data of one call in column-major storage: Q (n x n), q (n),
// A (m x n), b (m), G (p x n), h (p), rho (p).
struct ProblemData {
  Matrix Q;
  Vector q;
  Matrix A;
  Vector b;
  Matrix G;
  Vector h;
  Vector rho;
};

// Element (i, j) of the result is data[i * cols + j].
Matrix RowMajorMatrix(const double* data, int64_t rows, int64_t cols);

Vector CopyVector(const double* data, int64_t size);

ProblemData CopyProblem(int64_t n, int64_t m, int64_t p, const double* Q, const double* q,
                        const double* A, const double* b, const double* G, const double* h,
                        const double* rho);

}  // namespace cordavex

#endif  // CORDAVEX_FFI_MARSHAL_H_
