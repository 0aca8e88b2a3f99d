#include "equality/equality_kkt.h"

#include <algorithm>
#include <cmath>

#include "common/norms.h"

namespace cordavex {

namespace {

// Divides by the scale only when it exceeds 1. A NaN scale compares false and
// leaves the absolute value, which is then NaN itself.
double Relative(double value, double scale) { return scale > 1.0 ? value / scale : value; }

}  // namespace

EqualityKKT ComputeEqualityKKT(ConstMatrixRef Q, ConstVectorRef q, ConstMatrixRef A,
                               ConstVectorRef b, ConstVectorRef x, ConstVectorRef y) {
  const Eigen::Index m = b.size();
  EqualityKKT kkt;

  Vector g(x.size());
  g.noalias() = Q * x;
  Vector r_d = g + q;
  double sd = std::max(inf_norm(q), inf_norm(g));

  double by = 0.0;
  if (m > 0) {
    Vector u(A.cols());
    u.noalias() = A.transpose() * y;
    r_d += u;
    sd = std::max(sd, inf_norm(u));

    Vector a(m);
    a.noalias() = A * x;
    kkt.primal_res = inf_norm(a - b);
    kkt.primal_res_rel = Relative(kkt.primal_res, std::max(inf_norm(b), inf_norm(a)));
    by = b.dot(y);
  }

  kkt.dual_res = inf_norm(r_d);
  kkt.dual_res_rel = Relative(kkt.dual_res, sd);

  // With the dual objective d = -1/2 x'Qx - b'y, the gap is the primal objective
  // minus d; at a consistent point it equals x'(Q x + q + A'y), so it vanishes
  // with the residuals.
  const double c = x.dot(g);
  const double l = q.dot(x);
  kkt.objective = 0.5 * c + l;
  kkt.gap = std::abs((0.5 * c + l) - (-0.5 * c - by));
  kkt.gap_rel = Relative(kkt.gap, std::max({std::abs(l), std::abs(c), std::abs(by)}));
  return kkt;
}

}  // namespace cordavex
