#include "pdal/relax.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/norms.h"
#include "common/relaxation.h"
#include "pdal/constants.h"
#include "pdal/solver.h"

namespace cordavex {
namespace pdal {
namespace {

// a(u) = (u + sqrt(u^2 + 4 kappa))/2 and b(u) = (-u + sqrt(u^2 + 4 kappa))/2,
// each evaluated in the form that avoids cancellation.
double smooth_a(double u, double kappa) {
  const double X = std::sqrt(u * u + 4.0 * kappa);
  return u >= 0.0 ? 0.5 * (u + X) : 2.0 * kappa / (X - u);
}

double smooth_b(double u, double kappa) {
  const double X = std::sqrt(u * u + 4.0 * kappa);
  return u <= 0.0 ? 0.5 * (X - u) : 2.0 * kappa / (u + X);
}

// beta(u) = -b'(u) = b(u) / X, in a cancellation-free form.
double smooth_beta(double u, double kappa) {
  const double X = std::sqrt(u * u + 4.0 * kappa);
  const double e = 2.0 * kappa / (X * (std::abs(u) + X));
  return u >= 0.0 ? e : 1.0 - e;
}

double sum_squares(ConstVectorRef v, ConstVectorRef w) { return v.cwiseProduct(w).squaredNorm(); }

// A hard row (rho_i = +inf) may not be violated: t_i is fixed at 0 and the
// row keeps only its pair (z_i, s_i).
bool is_hard(const RelaxProblem& d, Eigen::Index i) { return std::isinf(d.rho[i]); }

}  // namespace

void Relaxation::resize(Eigen::Index n, Eigen::Index m, Eigen::Index p) {
  for (Vector* v : {&x, &res_x, &step_x}) v->setZero(n);
  for (Vector* v : {&y, &res_y, &step_y}) v->setZero(m);
  for (Vector* v :
       {&t,      &pair_t,      &pair_g,      &bound_mult, &t_slack, &row_mult, &row_slack,
        &res_w,  &res_t,       &res_g,       &curv_t,     &curv_g,  &curv_inv, &row_weight,
        &step_t, &step_pair_t, &step_pair_g, &rhs_g1,     &rhs_g2,  &G_work})
    v->setZero(p);
}

void Relaxation::start_from(const RelaxProblem& d, ConstVectorRef x0, ConstVectorRef y0,
                            ConstVectorRef z0, double mu_in) {
  x = x0;
  if (d.A.rows() > 0) y = y0;
  G_work.noalias() = d.G * x;
  // The parameters encode the nominal pairs: w - t_slack starts at
  // (rho - z) - t and z - s at z minus the row slack. A hard row has t = 0 and
  // no (w, t) pair; its z - s starts at z minus h - G x.
  for (Eigen::Index i = 0; i < d.G.rows(); ++i) {
    const double v = G_work[i] - d.h[i];
    if (is_hard(d, i)) {
      t[i] = 0.0;
      pair_t[i] = 0.0;
      pair_g[i] = z0[i] - std::max(-v, 0.0);
      continue;
    }
    const double ti = std::max(v + mu_in * (z0[i] - d.rho[i]), 0.0);
    t[i] = ti;
    pair_t[i] = d.rho[i] - z0[i] - ti;
    pair_g[i] = z0[i] - std::max(ti - v, 0.0);
  }
}

double Relaxation::residual(const RelaxProblem& d, double kappa) {
  for (Eigen::Index i = 0; i < d.G.rows(); ++i) {
    bound_mult[i] = smooth_a(pair_t[i], kappa);
    t_slack[i] = smooth_b(pair_t[i], kappa);
    row_mult[i] = smooth_a(pair_g[i], kappa);
    row_slack[i] = smooth_b(pair_g[i], kappa);
  }
  const bool eq = d.A.rows() > 0;
  res_x.noalias() = d.Q * x;
  res_x += d.q;
  res_x.noalias() += d.G.transpose() * row_mult;
  if (eq) {
    res_x.noalias() += d.A.transpose() * y;
    res_y.noalias() = d.A * x;
    res_y -= d.b;
  }
  res_w = d.rho - bound_mult - row_mult;
  res_t = t_slack - t;
  res_g.noalias() = d.G * x;
  res_g += row_slack - d.h - t;
  // A hard row has no violation to price: w is rho = +inf (as the nominal
  // record reports it), t and its slack are 0, and neither w + z = rho nor
  // t_slack = t is a condition of it.
  for (Eigen::Index i = 0; i < d.G.rows(); ++i) {
    if (!is_hard(d, i)) continue;
    bound_mult[i] = std::numeric_limits<double>::infinity();
    t_slack[i] = 0.0;
    res_w[i] = 0.0;
    res_t[i] = 0.0;
  }

  r_dual = nan_max(weighted_inf_norm(res_w, d.unscale_z), weighted_inf_norm(res_x, d.unscale_dual));
  r_prim =
      nan_max(weighted_inf_norm(res_t, d.unscale_ineq), weighted_inf_norm(res_g, d.unscale_ineq));
  merit = sum_squares(res_x, d.unscale_dual) + sum_squares(res_w, d.unscale_z) +
          sum_squares(res_t, d.unscale_ineq) + sum_squares(res_g, d.unscale_ineq);
  if (eq) {
    r_prim = nan_max(r_prim, weighted_inf_norm(res_y, d.unscale_eq));
    merit += sum_squares(res_y, d.unscale_eq);
  }
  return nan_max(r_prim, r_dual);
}

bool Relaxation::factor_step(const RelaxProblem& d, NewtonFactor& factor, double reg) {
  // Series combination of the two row curvatures once t is eliminated.
  curv_inv = (curv_t + curv_g).array() + reg;
  curv_inv = curv_inv.cwiseInverse();
  row_weight = ((curv_t.array() + reg) * curv_g.array() * curv_inv.array()).matrix();
  // A hard row has no t to eliminate (its curv_t is infinite): its weight is
  // its own curvature z/s.
  for (Eigen::Index i = 0; i < d.G.rows(); ++i) {
    if (!is_hard(d, i)) continue;
    curv_inv[i] = 0.0;
    row_weight[i] = curv_g[i];
  }
  return factor.factor_weighted(d.Q, d.AtA, d.G, d.G_structure, row_weight, reg, reg);
}

Status Relaxation::run(const RelaxProblem& d, NewtonFactor& factor, double kappa, double tol,
                       int32_t max_iter, int32_t& iterations) {
  double reg = kRelaxRegInit;
  int32_t k = 0;
  double r = residual(d, kappa);
  Status status = Status::MaxIterations;
  for (;;) {
    if (!std::isfinite(r)) {
      status = Status::NumericalError;
      break;
    }
    if (r < tol) {
      status = Status::Solved;
      break;
    }
    if (k >= max_iter) {
      status = Status::MaxIterations;
      break;
    }
    ++k;
    curv_t = bound_mult.cwiseQuotient(t_slack);
    curv_g = row_mult.cwiseQuotient(row_slack);
    if (!factor_with_retries(d, factor, reg)) {
      status = Status::NumericalError;
      break;
    }
    newton_step(d, factor, kappa, reg);
    r = damped_move(d, kappa);
  }
  iterations = k;
  return status;
}

bool Relaxation::factor_with_retries(const RelaxProblem& d, NewtonFactor& factor, double& reg) {
  bool factored = factor_step(d, factor, reg);
  for (int increases = 0; !factored; ++increases) {
    if (increases == kMaxRegIncreases) break;
    reg *= kRegGrowth;
    factored = factor_step(d, factor, reg);
  }
  return factored;
}

void Relaxation::newton_step(const RelaxProblem& d, NewtonFactor& factor, double kappa,
                             double reg) {
  const bool eq = d.A.rows() > 0;
  rhs_g1 = curv_g.cwiseProduct(res_g) + curv_t.cwiseProduct(res_t) - res_w;
  // A hard row has no t to solve for: only its own curvature acts on G dx.
  for (Eigen::Index i = 0; i < d.G.rows(); ++i)
    if (is_hard(d, i)) rhs_g1[i] = 0.0;
  rhs_g2 = (res_g - curv_inv.cwiseProduct(rhs_g1)).cwiseProduct(curv_g);
  step_x = -res_x;
  step_x.noalias() -= d.G.transpose() * rhs_g2;
  if (eq) step_x.noalias() -= (1.0 / reg) * (d.A.transpose() * res_y);
  factor.llt().solveInPlace(step_x);
  G_work.noalias() = d.G * step_x;
  step_t = curv_inv.cwiseProduct(curv_g.cwiseProduct(G_work) + rhs_g1);
  if (eq) {
    step_y.noalias() = d.A * step_x;
    step_y = (step_y + res_y) / reg;
  }
  for (Eigen::Index i = 0; i < d.G.rows(); ++i) {
    step_pair_t[i] = (res_t[i] - step_t[i]) / smooth_beta(pair_t[i], kappa);
    step_pair_g[i] = (res_g[i] + G_work[i] - step_t[i]) / smooth_beta(pair_g[i], kappa);
  }
  // A hard row keeps t = 0 and has no (w, t) pair to move.
  for (Eigen::Index i = 0; i < d.G.rows(); ++i) {
    if (!is_hard(d, i)) continue;
    step_t[i] = 0.0;
    step_pair_t[i] = 0.0;
    step_pair_g[i] = (res_g[i] + G_work[i]) / smooth_beta(pair_g[i], kappa);
  }
}

double Relaxation::damped_move(const RelaxProblem& d, double kappa) {
  const bool eq = d.A.rows() > 0;
  const double merit0 = merit;
  auto move = [&](double s) {
    x += s * step_x;
    t += s * step_t;
    if (eq) y += s * step_y;
    pair_t += s * step_pair_t;
    pair_g += s * step_pair_g;
  };
  move(1.0);
  double r = residual(d, kappa);
  // Backtrack by halving until the merit does not increase; the last
  // halving is kept whatever its merit.
  double s = 1.0;
  for (int halvings = 0; halvings < kRelaxMaxHalvings && !(merit <= merit0); ++halvings) {
    s *= 0.5;
    move(-s);
    r = residual(d, kappa);
  }
  return r;
}

RelaxProblem Solver::relax_problem() const {
  return {scaled_.Q(),          scaled_.q(),
          scaled_.A(),          scaled_.b(),
          scaled_.G(),          g_rows.structure(),
          scaled_.h(),          scaled_.rho(),
          scaled_.AtA(),        scaled_.unscale_dual(),
          scaled_.unscale_eq(), scaled_.unscale_ineq(),
          scaled_.unscale_z()};
}

// The relaxation from the point the solve reached, with kappa in the solver's
// units and the tolerance capped at kRelaxTolCap.
const Solution& Solver::relax(double target_kappa) {
  const RelaxProblem data = relax_problem();
  relaxation.resize(n, m, p);
  const double kappa = target_kappa * scaled_.c();
  const double tol = settings.eps_abs > kRelaxTolCap ? kRelaxTolCap : settings.eps_abs;
  relaxation.start_from(data, state_.x, state_.y, state_.z, state_.penalties.mu_in);
  int32_t iterations = 0;
  const Status status = relaxation.run(data, factor, kappa, tol, kRelaxMaxIter, iterations);
  return finish_relaxed(status, iterations);
}

}  // namespace pdal
}  // namespace cordavex
