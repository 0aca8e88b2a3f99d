#include "ffi/run_method.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "das/driver.h"
#include "ffi/solved_check.h"
#include "ipm/driver.h"
#include "pdal/driver.h"

namespace cordavex {
namespace {

std::string WeightText(int64_t i, double value) {
  std::ostringstream os;
  os << "rho[" << i << "] = " << value;
  return os.str();
}

// Weights price a violation: they must be non-negative numbers. +inf makes a
// row hard, which the interior-point method cannot represent (its elastic
// residual w + z - rho would be infinite).
xla::ffi::Error CheckWeights(int64_t method, int64_t p, const double* rho) {
  for (int64_t i = 0; i < p; ++i) {
    if (std::isnan(rho[i]) || rho[i] < 0.0) {
      return xla::ffi::Error::InvalidArgument(
          "rho must hold non-negative weights (+inf for a hard row), got " + WeightText(i, rho[i]));
    }
    if (method == 2 && std::isinf(rho[i])) {
      return xla::ffi::Error::InvalidArgument(
          "method=2 (ipm) needs finite weights rho, got " + WeightText(i, rho[i]) +
          "; methods 0 (das) and 1 (pdal) accept rho = +inf for hard rows");
    }
  }
  return xla::ffi::Error::Success();
}

}  // namespace

xla::ffi::Error RunMethod(int64_t method, int64_t max_iter, int64_t ruiz, int64_t n, int64_t m,
                          double eps_abs, double target_kappa, int64_t p, const double* Q,
                          const double* q, const double* A, const double* b, const double* G,
                          const double* h, const double* rho, const double* x0, const double* y0,
                          const double* z0, Solution& first, Solution& second) {
  if (method < 0 || method > 2) {
    return xla::ffi::Error::InvalidArgument("method must be 0 (das), 1 (pdal) or 2 (ipm)");
  }
  // A NaN target fails the comparison and is treated as "no relaxation".
  if (method == 0 && target_kappa > 0.0 && p > 0) {
    return xla::ffi::Error::InvalidArgument(
        "method='das' has no kappa relaxation (not differentiable); use method='pdal' or 'ipm'");
  }
  xla::ffi::Error weights = CheckWeights(method, p, rho);
  if (weights.failure()) return weights;

  auto driver = method == 0 ? RunDas : method == 1 ? RunPdal : RunIpm;
  driver(max_iter, ruiz, n, m, p, Q, eps_abs, target_kappa, q, A, b, G, h, rho, x0, y0, z0, first,
         second);
  // A record only leaves claiming success if its own vectors bear it out.
  DemoteUnverified(n, m, p, Q, q, A, b, G, h, rho, eps_abs, first);
  DemoteUnverified(n, m, p, Q, q, A, b, G, h, rho, eps_abs, second);
  return xla::ffi::Error::Success();
}

namespace {

// Copies `count` entries of v; a record that is shorter than its buffer (which
// a finished record never is) fills the rest with NaN instead of reading past
// its end.
void WriteVector(const Vector& v, int64_t count, double* out) {
  const int64_t have = std::min<int64_t>(count, v.size());
  std::copy_n(v.data(), have, out);
  std::fill_n(out + have, count - have, std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

void WriteSolution(const Solution& s, int64_t n, int64_t m, int64_t p, double* r1, double* r2,
                   double* r3, double* r4, double* r5) {
  WriteVector(s.x, n, r1);
  WriteVector(s.violation, p, r2);
  WriteVector(s.y, m, r3);
  WriteVector(s.violation_dual, p, r4);
  WriteVector(s.z, p, r5);
}

}  // namespace cordavex
