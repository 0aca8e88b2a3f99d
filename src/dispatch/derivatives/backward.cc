#include "dispatch/derivatives/backward.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/norms.h"
#include "dispatch/derivatives/adjoint_system.h"

namespace cordavex {
namespace {

using RowMajorMap = Eigen::Map<RowMajorMatrix>;
using VectorMap = Eigen::Map<Vector>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// How each inequality row enters the linearisation. Rows in the system have
// a finite compliance E_i and the factor c_i with dt_i = c_i (dz_i - drho_i);
// rows out of it have E_i = +inf and follow their weight with alpha_i
// (dz_i = alpha_i drho_i, dt_i = alpha_i dr_i).
struct RowLinearisation {
  Vector E, c, alpha;
  bool valid = true;  // false: a relaxed record whose pairs are not positive
};

// The largest entry of v over the rows where it is finite, at least 1: the
// unit against which a member of a complementary pair counts as small.
double pair_unit(const Vector& v) {
  double unit = 1.0;
  for (const double value : v)
    if (std::isfinite(value)) unit = std::max(unit, std::abs(value));
  return unit;
}

RowLinearisation LineariseRows(const ProblemView& problem, const RecordView& point,
                               const Vector& slack, Linearisation linearisation) {
  const Eigen::Index p = problem.p;
  RowLinearisation rows;
  rows.E.setZero(p);
  rows.c.setZero(p);
  rows.alpha.setZero(p);
  const ConstVectorMap &t = point.violation, &w = point.violation_dual, &z = point.z;
  if (linearisation == Linearisation::Relaxed) {
    for (Eigen::Index i = 0; i < p; ++i) {
      const bool hard = std::isinf(problem.rho[i]);
      // Every member positive and finite; a hard row has no (t, w) pair.
      auto member = [](double v) { return v > 0.0 && std::isfinite(v); };
      const bool positive =
          member(slack[i]) && member(z[i]) && (hard || (member(t[i]) && member(w[i])));
      if (!positive) rows.valid = false;
      rows.c[i] = hard ? 0.0 : t[i] / w[i];
      rows.E[i] = slack[i] / z[i] + rows.c[i];
    }
    return rows;
  }
  // Each member of a pair is measured against the largest of its kind, so
  // that an interior point's tiny multipliers of slack rows (and tiny slacks
  // of active rows) count as the zeros they approximate.
  const double unit_z = pair_unit(z), unit_s = pair_unit(slack);
  const double unit_w = pair_unit(w), unit_t = pair_unit(t);
  for (Eigen::Index i = 0; i < p; ++i) {
    const bool hard = std::isinf(problem.rho[i]);
    if (z[i] / unit_z <= slack[i] / unit_s) {
      rows.E[i] = kInf;  // slack: z stays 0
    } else if (!hard && w[i] / unit_w < t[i] / unit_t) {
      rows.E[i] = kInf;  // violated: z stays at rho
      rows.alpha[i] = 1.0;
    }
  }
  return rows;
}

void FillVectors(const ProblemView& problem, const VectorGradients& out, double value) {
  std::fill_n(out.q, problem.n, value);
  std::fill_n(out.b, problem.m, value);
  std::fill_n(out.h, problem.p, value);
  std::fill_n(out.rho, problem.p, value);
}

// Sets every gradient to `value`.
void Fill(const ProblemView& problem, const DataGradients& out, double value) {
  std::fill_n(out.Q, problem.n * problem.n, value);
  std::fill_n(out.A, problem.m * problem.n, value);
  std::fill_n(out.G, problem.p * problem.n, value);
  FillVectors(problem, {out.q, out.b, out.h, out.rho}, value);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool IsZero(const RecordView& v) {
  auto zero = [](const ConstVectorMap& a) { return (a.array() == 0.0).all(); };
  return zero(v.x) && zero(v.violation) && zero(v.y) && zero(v.violation_dual) && zero(v.z);
}

bool HoldsNaN(const ProblemView& problem, const RecordView& point) {
  return problem.Q.hasNaN() || problem.q.hasNaN() || problem.A.hasNaN() || problem.b.hasNaN() ||
         problem.G.hasNaN() || problem.h.hasNaN() || problem.rho.hasNaN() || point.x.hasNaN() ||
         point.violation.hasNaN() || point.y.hasNaN() || point.violation_dual.hasNaN() ||
         point.z.hasNaN();
}

}  // namespace

BackwardPass::BackwardPass(const ProblemView& problem, const RecordView& point,
                           Linearisation linearisation)
    : problem_(problem), point_(point), linearisation_(linearisation) {}

// Linearises the rows at the point and factors the adjoint system, once.
bool BackwardPass::prepare() {
  // With a NaN anywhere the linearisation is undefined: the comparisons that
  // sort the rows would fail and silently pick a system, and the entries the
  // NaN never reaches would be finite answers to a different question.
  if (HoldsNaN(problem_, point_)) return false;
  symmetric_part(problem_.Q, S_);
  slack_ = point_.violation - (problem_.G * point_.x - problem_.h);
  if (linearisation_ == Linearisation::Nominal) slack_ = slack_.cwiseMax(0.0);
  RowLinearisation rows = LineariseRows(problem_, point_, slack_, linearisation_);
  if (!rows.valid) return false;
  E_ = std::move(rows.E);
  c_ = std::move(rows.c);
  alpha_ = std::move(rows.alpha);
  return system_.factor(S_, problem_.A, problem_.G, E_);
}

BackwardPass::Adjoint BackwardPass::solve_adjoint(const RecordView& cotangent, double* rho_out) {
  if (IsZero(cotangent)) return Adjoint::Zero;
  if (state_ == State::Unprepared) state_ = prepare() ? State::Factored : State::Failed;
  if (state_ == State::Failed) return Adjoint::Failed;
  const ProblemView& problem = problem_;
  const Eigen::Index p = problem.p;
  const ConstRowMajorMap& G = problem.G;

  // A hard row's violation_dual is the constant +inf: its cotangent is void.
  Vector w_bar = cotangent.violation_dual;
  for (Eigen::Index i = 0; i < p; ++i)
    if (std::isinf(problem.rho[i])) w_bar[i] = 0.0;
  const ConstVectorMap& t_bar = cotangent.violation;

  Vector r_x = cotangent.x;
  r_x.noalias() += G.transpose() * alpha_.cwiseProduct(t_bar);
  const Vector r_z = cotangent.z - w_bar + c_.cwiseProduct(t_bar);
  if (!system_.solve(r_x, cotangent.y, r_z)) return Adjoint::Failed;
  nu_ = system_.nu();
  const Vector Gu = G * system_.u();

  VectorMap rho_bar(rho_out, p);
  for (Eigen::Index i = 0; i < p; ++i) {
    if (std::isinf(E_[i])) {
      nu_[i] = -alpha_[i] * t_bar[i];
      rho_bar[i] = alpha_[i] * (cotangent.z[i] - w_bar[i] - Gu[i]) + w_bar[i];
    } else {
      rho_bar[i] = w_bar[i] - c_[i] * (t_bar[i] + nu_[i]);
    }
    if (std::isinf(problem.rho[i])) rho_bar[i] = 0.0;
  }
  return Adjoint::Solved;
}

// Signs flip by multiplying with -1: Eigen's vectorised negation subtracts
// from zero, which turns -0 into +0, and which entries it takes depends on
// where the caller's buffer lies, so a unary minus would give a problem's
// zero gradients different signs alone and in a batch.
void BackwardPass::write_vectors(const VectorGradients& out) const {
  VectorMap(out.q, problem_.n) = -1.0 * system_.u();
  VectorMap(out.b, problem_.m) = system_.mu();
  VectorMap(out.h, problem_.p) = nu_;
}

double BackwardPass::unsolved_value(Adjoint adjoint) {
  return adjoint == Adjoint::Zero ? 0.0 : kNaN;
}

void BackwardPass::gradients(const RecordView& cotangent, const DataGradients& out) {
  const Adjoint adjoint = solve_adjoint(cotangent, out.rho);
  if (adjoint != Adjoint::Solved) return Fill(problem_, out, unsolved_value(adjoint));
  const Eigen::Index n = problem_.n, m = problem_.m, p = problem_.p;
  const ConstVectorMap &x = point_.x, &y = point_.y, &z = point_.z;
  const Vector& u = system_.u();
  const Vector& mu = system_.mu();
  // The outer products are written row by row, straight into the caller's
  // buffers, their signs flipped as in write_vectors.
  RowMajorMap Q_bar(out.Q, n, n), A_bar(out.A, m, n), G_bar(out.G, p, n);
  for (Eigen::Index i = 0; i < n; ++i)
    Q_bar.row(i) = -0.5 * (u[i] * x.transpose() + x[i] * u.transpose());
  for (Eigen::Index i = 0; i < m; ++i)
    A_bar.row(i) = -1.0 * (y[i] * u.transpose() + mu[i] * x.transpose());
  for (Eigen::Index i = 0; i < p; ++i)
    G_bar.row(i) = -1.0 * (z[i] * u.transpose() + nu_[i] * x.transpose());
  write_vectors({out.q, out.b, out.h, out.rho});
}

void BackwardPass::vector_gradients(const RecordView& cotangent, const VectorGradients& out) {
  const Adjoint adjoint = solve_adjoint(cotangent, out.rho);
  if (adjoint != Adjoint::Solved) return FillVectors(problem_, out, unsolved_value(adjoint));
  write_vectors(out);
}

void Backward(const ProblemView& problem, const RecordView& point, const RecordView& cotangent,
              Linearisation linearisation, const DataGradients& out) {
  BackwardPass(problem, point, linearisation).gradients(cotangent, out);
}

}  // namespace cordavex
