#include "ffi/run_method.h"

#include <algorithm>

#include "das/driver.h"
#include "pdal/driver.h"

namespace cordavex {

xla::ffi::Error RunMethod(int64_t method, int64_t max_iter, int64_t ruiz, int64_t n, int64_t m,
                          double eps_abs, double target_kappa, int64_t p, const double* Q,
                          const double* q, const double* A, const double* b, const double* G,
                          const double* h, const double* rho, const double* x0, const double* y0,
                          const double* z0, Solution& first, Solution& second) {
  switch (method) {
    case 0:
      // A NaN target fails the comparison and is treated as "no relaxation".
      if (target_kappa > 0.0 && p > 0) {
        return xla::ffi::Error::InvalidArgument(
            "method='das' has no kappa relaxation (not differentiable); use method='pdal' or "
            "'ipm'");
      }
      RunDas(max_iter, ruiz, n, m, p, Q, eps_abs, target_kappa, q, A, b, G, h, rho, x0, y0, z0,
             first, second);
      return xla::ffi::Error::Success();
    case 1:
      RunPdal(max_iter, ruiz, n, m, p, Q, eps_abs, target_kappa, q, A, b, G, h, rho, x0, y0, z0,
              first, second);
      return xla::ffi::Error::Success();
    case 2:
      return xla::ffi::Error::InvalidArgument(
          "method=2 (ipm) is not available yet in this build of cordavex");
    default:
      return xla::ffi::Error::InvalidArgument("method must be 0 (das), 1 (pdal) or 2 (ipm)");
  }
}

void WriteSolution(const Solution& s, int64_t n, int64_t m, int64_t p, double* r1, double* r2,
                   double* r3, double* r4, double* r5) {
  std::copy_n(s.x.data(), n, r1);
  std::copy_n(s.violation.data(), p, r2);
  std::copy_n(s.y.data(), m, r3);
  std::copy_n(s.violation_dual.data(), p, r4);
  std::copy_n(s.z.data(), p, r5);
}

}  // namespace cordavex
