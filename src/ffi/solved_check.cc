/*
 * Checks a finished record against the caller's own row-major data and withdraws a claim of
 * success that it cannot support. SolvedViolation rebuilds the residuals from the record's vectors
 * and feeds them to Worst, which keeps the largest ratio of residual to allowance.
 * DemoteUnverified reads that ratio: up to 1 the record stands, while a larger value or NaN
 * demotes it.
 */
#include "ffi/solved_check.h"

#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "ffi/marshal.h"

namespace cordavex {
namespace {

using RowMajorMap =
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
using VectorMap = Eigen::Map<const Vector>;

// Running maximum of residual / allowance; NaN sticks.
struct Worst {
  double eps;
  double value = 0.0;
  // One-sided conditions come in signed: a residual at or below zero counts as met and gives 0,
  // which also avoids 0/0.
  void add(double residual, double scale) {
    const double allowed = kSolvedToleranceFactor * eps + kSolvedRoundingFactor * scale;
    const double ratio = residual <= 0.0 ? 0.0 : residual / allowed;
    if (std::isnan(value)) return;
    // std::max(value, NaN) would return value and hide the NaN, hence the explicit test.
    value = std::isnan(ratio) || std::isnan(allowed) ? NAN : std::max(value, ratio);
  }
};

}  // namespace

double SolvedViolation(int64_t n, int64_t m, int64_t p, const double* Q, const double* q,
                       const double* A, const double* b, const double* G, const double* h,
                       const double* rho, double eps_abs, const Solution& s) {
  if (s.x.size() != n || s.y.size() != m || s.z.size() != p || s.violation.size() != p ||
      s.violation_dual.size() != p)
    return NAN;
  // Zero-size buffers may come with null data pointers.
  const RowMajorMap Qm(n ? Q : nullptr, n, n), Am(m && n ? A : nullptr, m, n),
      Gm(p && n ? G : nullptr, p, n);
  const VectorMap qv(n ? q : nullptr, n), bv(m ? b : nullptr, m), hv(p ? h : nullptr, p),
      rv(p ? rho : nullptr, p);
  Worst worst{eps_abs};

  // Q need not be symmetric: the gradient of x'Qx/2 uses its symmetric part. With rows (2, 2), (0,
  // 2) and x = (1, 1), Qx = (4, 2) and Q'x = (2, 4) average to (3, 3).
  const Vector Sx = 0.5 * (Qm * s.x + Qm.transpose() * s.x);
  const Vector Aty = Am.transpose() * s.y, Gtz = Gm.transpose() * s.z;
  worst.add(inf_norm(Sx + qv + Aty + Gtz),
            std::max({inf_norm(Sx), inf_norm(qv), inf_norm(Aty), inf_norm(Gtz)}));
  const Vector Ax = Am * s.x;
  worst.add(inf_norm(Ax - bv), std::max(inf_norm(Ax), inf_norm(bv)));

  const Vector Gx = Gm * s.x;
  for (int64_t i = 0; i < p; ++i) {
    const double v = s.violation[i], z = s.z[i], weight = rv[i];
    const double row_scale = std::max({std::abs(Gx[i]), std::abs(hv[i]), std::abs(v)});
    worst.add(Gx[i] - hv[i] - v, row_scale);
    worst.add(-v, row_scale);
    worst.add(-z, std::abs(z));
    // On a hard row rho - z is infinite, so v <= 0 is tested instead; with -v above it pins v near
    // 0.
    if (std::isinf(weight)) {
      worst.add(v, row_scale);
    } else {
      worst.add(z - weight, std::max(std::abs(z), weight));
      worst.add(std::abs(s.violation_dual[i] - (weight - z)),
                std::max({std::abs(z), weight, std::abs(s.violation_dual[i])}));
    }
  }
  return worst.value;
}

void DemoteUnverified(int64_t n, int64_t m, int64_t p, const double* Q, const double* q,
                      const double* A, const double* b, const double* G, const double* h,
                      const double* rho, double eps_abs, Solution& s) {
  if (s.solved != 1) return;
  const double violation = SolvedViolation(n, m, p, Q, q, A, b, G, h, rho, eps_abs, s);
  // Written so that NaN fails the comparison and falls through to the demotion.
  if (violation <= 1.0) return;
  s.status = Status::NumericalError;
  s.solved = 0;
}

}  // namespace cordavex
