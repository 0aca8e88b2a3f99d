// The das driver: one decoded FFI call in, two identical Solution records out.
#ifndef CORDAVEX_DAS_DRIVER_H_
#define CORDAVEX_DAS_DRIVER_H_

#include <cstdint>

#include "common/solution.h"

namespace cordavex {

// Solves the row-major problem (Q, q, A, b, G, h, rho) with the dual active-set
// method, from the warm start (x0, y0, z0) when x0 is not null. target_kappa is
// not used: das has no relaxation, so `second` is a copy of `first`.
void RunDas(int64_t max_iter, int64_t ruiz, int64_t n, int64_t m, int64_t p, const double* Q,
            double eps_abs, double target_kappa, const double* q, const double* A, const double* b,
            const double* G, const double* h, const double* rho, const double* x0, const double* y0,
            const double* z0, Solution& first, Solution& second);

}  // namespace cordavex

#endif  // CORDAVEX_DAS_DRIVER_H_
