#include "equality/equality_qp.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/norms.h"

namespace cordavex {

namespace {

// Schur-complement shifts: the first shift for rank-deficient rows, the first
// shift after an unshifted failure, the growth per failed attempt, and the
// number of attempts.
constexpr double kRankDeficientShift = 1e-8;
constexpr double kFallbackShift = 1e-10;
constexpr double kShiftGrowth = 100.0;
constexpr int kShiftAttempts = 7;

// Refinement stops once the residual is at rounding level relative to the data,
// or when a correction fails to halve it.
constexpr double kRefineStop = 1e-14;
constexpr double kRefineReduction = 0.5;

// Corrections allowed to the range-space solve when called as the first choice.
constexpr int32_t kMaxRefine = 20;

// The factors of the range-space method: H = Q + reg I = L L' (in place, in
// the caller's storage), X = H^-1 A', and the Cholesky factor of S + w I with
// S = A X = A H^-1 A'.
using InPlaceLLT = Eigen::LLT<Eigen::Ref<Matrix>>;
struct RangeSpaceFactors {
  InPlaceLLT h_llt;
  Matrix X;
  Eigen::LLT<Matrix> s_llt;
};

// X and the factor of S + w I, S symmetrised against rounding. S is positive
// definite exactly when A has full row rank; otherwise the shift w makes
// S + w I factorable (from the first attempt when `rank_deficient`), and
// refinement against the unshifted system removes the bias the shift
// introduces on consistent rows. false when no shift within kShiftAttempts
// factors it.
bool FactorShiftedSchur(ConstMatrixRef A, bool rank_deficient, RangeSpaceFactors& f) {
  const Eigen::Index m = A.rows();
  f.X = A.transpose();
  f.h_llt.solveInPlace(f.X);
  Matrix S(m, m);
  S.noalias() = A * f.X;
  for (Eigen::Index j = 0; j < m; ++j) {
    for (Eigen::Index i = j + 1; i < m; ++i) {
      const double s = 0.5 * (S(i, j) + S(j, i));
      S(i, j) = s;
      S(j, i) = s;
    }
  }
  const double r = std::max(1.0, S.diagonal().maxCoeff());
  double w = rank_deficient ? kRankDeficientShift * r : 0.0;
  for (int attempt = 1;; ++attempt) {
    f.s_llt.compute(S + w * Matrix::Identity(m, m));
    if (f.s_llt.info() == Eigen::Success) return true;
    if (attempt == kShiftAttempts) return false;
    w = (w != 0.0) ? kShiftGrowth * w : kFallbackShift * r;
  }
}

// Iterative refinement of (xs, ys) against the exact system (Q without reg,
// S without w), reusing both factors. Each correction solves the regularised
// system with the current residuals; the iteration contracts as long as reg
// and w are small next to the curvature they perturb. It stops at the
// rounding level of the data (kRefineStop), when a correction fails to
// reduce the residual by kRefineReduction, or after max_refine corrections;
// false when a residual is not finite.
bool RefineAgainstExactSystem(ConstMatrixRef Q, ConstVectorRef q, ConstMatrixRef A,
                              ConstVectorRef b, const RangeSpaceFactors& f, int32_t max_refine,
                              Vector& xs, Vector& ys) {
  const Eigen::Index n = q.size();
  const Eigen::Index m = b.size();
  Vector r_x(n), r_y(m), ax(m), dx(n), dy(m);
  const double q_norm = inf_norm(q);
  const double b_norm = inf_norm(b);
  double prev = std::numeric_limits<double>::infinity();
  int32_t count = 0;
  for (;;) {
    r_x.noalias() = Q * xs;
    r_x += q;
    double scale = std::max({1.0, q_norm, inf_norm(r_x)});
    double rx_norm = inf_norm(r_x);
    double ry_norm = 0.0;
    if (m >= 1) {
      r_x.noalias() += A.transpose() * ys;
      ax.noalias() = A * xs;
      r_y = ax - b;
      scale = std::max({scale, inf_norm(ax), b_norm});
      rx_norm = inf_norm(r_x);
      ry_norm = inf_norm(r_y);
    }
    // Both norms are tested before they are combined: std::max would drop a
    // NaN in its second argument.
    if (!std::isfinite(rx_norm) || !std::isfinite(ry_norm)) return false;
    const double res = std::max(rx_norm, ry_norm);
    if (res <= kRefineStop * scale || res > kRefineReduction * prev) return true;

    // Correction: du = H^-1 (-r_x), (S + wI) dy = r_y + A du, dx = du - X dy.
    dx = -r_x;
    f.h_llt.solveInPlace(dx);
    if (m >= 1) {
      dy.noalias() = A * dx;
      dy += r_y;
      f.s_llt.solveInPlace(dy);
      dx.noalias() -= f.X * dy;
      ys += dy;
    }
    xs += dx;

    if (++count == max_refine) return true;
    prev = res;
  }
}

}  // namespace

bool RangeSpaceEqualityQP(ConstMatrixRef Q, ConstVectorRef q, ConstMatrixRef A, ConstVectorRef b,
                          double reg, bool rank_deficient, Vector& x, Vector& y,
                          int32_t max_refine) {
  // H = Q + reg I = L L', factored in place.
  Matrix h_storage = Q;
  h_storage.diagonal().array() += reg;
  RangeSpaceFactors factors{InPlaceLLT(h_storage), Matrix(), Eigen::LLT<Matrix>(b.size())};
  if (factors.h_llt.info() != Eigen::Success) return false;
  if (b.size() >= 1 && !FactorShiftedSchur(A, rank_deficient, factors)) return false;

  // First solution of [H A'; A -wI] [x; y] = [-q; b]:
  // x = u - X y with u = H^-1 (-q) and (S + wI) y = A u - b.
  Vector xs = -q;
  factors.h_llt.solveInPlace(xs);
  Vector ys(b.size());
  if (b.size() >= 1) {
    ys.noalias() = A * xs;
    ys -= b;
    factors.s_llt.solveInPlace(ys);
    xs.noalias() -= factors.X * ys;
  }
  if (max_refine > 0 && !RefineAgainstExactSystem(Q, q, A, b, factors, max_refine, xs, ys))
    return false;

  if (!xs.allFinite() || !ys.allFinite()) return false;
  x.swap(xs);
  y.swap(ys);
  return true;
}

void SolveEqualityQP(ConstMatrixRef Q, ConstVectorRef q, ConstMatrixRef A, ConstVectorRef b,
                     double reg, bool rank_deficient, Vector& x, Vector& y) {
  if (RangeSpaceEqualityQP(Q, q, A, b, reg, rank_deficient, x, y, kMaxRefine)) return;

  const Eigen::Index n = q.size();
  const Eigen::Index m = b.size();

  if (m == 0) {
    // Q = P' L D L' P with symmetric pivoting. The diagonal solve gives 0 to
    // every component whose pivot is not above 1/DBL_MAX (the reciprocal of
    // such a pivot would overflow), which picks a minimiser of the singular
    // directions that Q does not determine.
    const Eigen::LDLT<Matrix> ldlt(Q);
    constexpr double kTinyPivot = 1.0 / std::numeric_limits<double>::max();
    Vector t = ldlt.transpositionsP() * (-q);
    ldlt.matrixL().solveInPlace(t);
    const auto& d = ldlt.vectorD();
    for (Eigen::Index i = 0; i < n; ++i) {
      t[i] = std::abs(d[i]) > kTinyPivot ? t[i] / d[i] : 0.0;
    }
    ldlt.matrixU().solveInPlace(t);
    x = ldlt.transpositionsP().transpose() * t;
    return;
  }

  // The whole KKT matrix K = [Q A'; A 0], without regularisation, solved in the
  // least-squares sense so that a singular K still yields an answer.
  Matrix K = Matrix::Zero(n + m, n + m);
  K.topLeftCorner(n, n) = Q;
  K.bottomLeftCorner(m, n) = A;
  K.topRightCorner(n, m) = A.transpose();
  Vector rhs(n + m);
  rhs.head(n) = -q;
  rhs.tail(m) = b;
  const Eigen::ColPivHouseholderQR<Eigen::Ref<Matrix>> qr(K);
  const Vector s = qr.solve(rhs);
  x = s.head(n);
  y = s.tail(m);
}

}  // namespace cordavex
