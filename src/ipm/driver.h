// The ipm driver: one decoded FFI call in, the nominal and the relaxed
// Solution records out.
#ifndef CORDAVEX_IPM_DRIVER_H_
#define CORDAVEX_IPM_DRIVER_H_

#include <cstdint>

#include "common/solution.h"

namespace cordavex {

// Solves the row-major problem (Q, q, A, b, G, h, rho) with the interior-point
// method, from the warm start (x0, y0, z0) when x0 is not null. When
// target_kappa > 0, p > 0 and the solve left a usable point, `second`
// receives the kappa-relaxed solution; otherwise a copy of `first`.
void RunIpm(int64_t max_iter, int64_t ruiz, int64_t n, int64_t m, int64_t p, const double* Q,
            double eps_abs, double target_kappa, const double* q, const double* A, const double* b,
            const double* G, const double* h, const double* rho, const double* x0, const double* y0,
            const double* z0, Solution& first, Solution& second);

}  // namespace cordavex

#endif  // CORDAVEX_IPM_DRIVER_H_
