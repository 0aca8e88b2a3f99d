// Dispatch of one decoded call to the selected solver's driver, and the copy of
// a result record into the FFI result buffers.
#ifndef CORDAVEX_FFI_RUN_METHOD_H_
#define CORDAVEX_FFI_RUN_METHOD_H_

#include <cstdint>

#include "common/solution.h"
#include "xla/ffi/api/ffi.h"

namespace cordavex {

// Validates `method` and runs its driver, which fills `first` and `second`.
// x0, y0, z0 are all null for a cold solve. Returns an InvalidArgument error for
// a bad method or a relaxation request that `das` cannot serve; neither record is
// touched then.
xla::ffi::Error RunMethod(int64_t method, int64_t max_iter, int64_t ruiz, int64_t n, int64_t m,
                          double eps_abs, double target_kappa, int64_t p, const double* Q,
                          const double* q, const double* A, const double* b, const double* G,
                          const double* h, const double* rho, const double* x0, const double* y0,
                          const double* z0, Solution& first, Solution& second);

// Writes n entries of x, p of violation, m of y, p of violation_dual and p of z
// into r1..r5 (note: violation_dual before z).
void WriteSolution(const Solution& s, int64_t n, int64_t m, int64_t p, double* r1, double* r2,
                   double* r3, double* r4, double* r5);

}  // namespace cordavex

#endif  // CORDAVEX_FFI_RUN_METHOD_H_
