// The kappa relaxation: the point of the barrier-smoothed optimality
// conditions of the elastic problem, written with violations t,
//   minimise 1/2 x'Qx + q'x + rho't  subject to  A x = b, G x - h <= t, t >= 0,
// where both complementary pairs (w, t) and (z, s), s = t - (G x - h), are
// replaced by products equal to kappa. Each pair is parametrised by one free
// value u through a(u) b(u) = kappa, a(u) - b(u) = u, which keeps both members
// positive; damped Newton steps then solve the smooth system.
#include <cmath>

#include "common/norms.h"
#include "common/relaxation.h"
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

}  // namespace

void Solver::relax_allocate() {
  for (Vector* v : {&relax_x, &res_x, &step_x}) v->setZero(n);
  for (Vector* v : {&relax_y, &res_y, &step_y}) v->setZero(m);
  for (Vector* v : {&relax_t, &pair_t, &pair_g, &bound_mult, &t_slack, &row_mult, &row_slack,
                    &res_w, &res_t, &res_g, &curv_t, &curv_g, &curv_inv, &row_weight, &step_t,
                    &step_pair_t, &step_pair_g, &rhs_g1, &rhs_g2})
    v->setZero(p);
}

void Solver::relax_init_retraction() {
  relax_x = x;
  if (m > 0) relax_y = y;
  Gx.noalias() = G * relax_x;
  // The parameters encode the nominal pairs: w - t_slack starts at
  // (rho - z) - t and z - s at z minus the row slack.
  for (Eigen::Index i = 0; i < p; ++i) {
    const double v = Gx[i] - h[i];
    const double t = std::max(v + mu_in * (z[i] - rho[i]), 0.0);
    relax_t[i] = t;
    pair_t[i] = rho[i] - z[i] - t;
    pair_g[i] = z[i] - std::max(t - v, 0.0);
  }
}

double Solver::relax_residual(double kappa) {
  for (Eigen::Index i = 0; i < p; ++i) {
    bound_mult[i] = smooth_a(pair_t[i], kappa);
    t_slack[i] = smooth_b(pair_t[i], kappa);
    row_mult[i] = smooth_a(pair_g[i], kappa);
    row_slack[i] = smooth_b(pair_g[i], kappa);
  }
  res_x.noalias() = Q * relax_x;
  res_x += q;
  res_x.noalias() += G.transpose() * row_mult;
  if (m > 0) {
    res_x.noalias() += A.transpose() * relax_y;
    res_y.noalias() = A * relax_x;
    res_y -= b;
  }
  res_w = rho - bound_mult - row_mult;
  res_t = t_slack - relax_t;
  res_g.noalias() = G * relax_x;
  res_g += row_slack - h - relax_t;

  relax_r_dual =
      nan_max(weighted_inf_norm(res_w, unscale_z), weighted_inf_norm(res_x, unscale_dual));
  relax_r_prim =
      nan_max(weighted_inf_norm(res_t, unscale_ineq), weighted_inf_norm(res_g, unscale_ineq));
  relax_merit = sum_squares(res_x, unscale_dual) + sum_squares(res_w, unscale_z) +
                sum_squares(res_t, unscale_ineq) + sum_squares(res_g, unscale_ineq);
  if (m > 0) {
    relax_r_prim = nan_max(relax_r_prim, weighted_inf_norm(res_y, unscale_eq));
    relax_merit += sum_squares(res_y, unscale_eq);
  }
  return nan_max(relax_r_prim, relax_r_dual);
}

const Solution& Solver::relax(double target_kappa) {
  relax_allocate();
  const double kappa = target_kappa * cost_scale;
  const double tol = settings.eps_abs > kRelaxTolCap ? kRelaxTolCap : settings.eps_abs;
  relax_init_retraction();
  return relax_run(kappa, tol, kRelaxMaxIter);
}

const Solution& Solver::relax_run(double kappa, double tol, int32_t max_iter) {
  double reg = kRelaxRegInit;
  int32_t k = 0;
  double r = relax_residual(kappa);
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
    bool factored = relax_factor(reg, reg);
    for (int increases = 0; !factored; ++increases) {
      if (increases == kMaxRegIncreases) break;
      reg *= kRegGrowth;
      factored = relax_factor(reg, reg);
    }
    if (!factored) {
      status = Status::NumericalError;
      break;
    }

    // Newton step with t, the pair parameters and y eliminated.
    rhs_g1 = curv_g.cwiseProduct(res_g) + curv_t.cwiseProduct(res_t) - res_w;
    rhs_g2 = (res_g - curv_inv.cwiseProduct(rhs_g1)).cwiseProduct(curv_g);
    step_x = -res_x;
    step_x.noalias() -= G.transpose() * rhs_g2;
    if (m > 0) step_x.noalias() -= (1.0 / reg) * (A.transpose() * res_y);
    factor.llt().solveInPlace(step_x);
    Gdx.noalias() = G * step_x;
    step_t = curv_inv.cwiseProduct(curv_g.cwiseProduct(Gdx) + rhs_g1);
    if (m > 0) {
      step_y.noalias() = A * step_x;
      step_y = (step_y + res_y) / reg;
    }
    for (Eigen::Index i = 0; i < p; ++i) {
      step_pair_t[i] = (res_t[i] - step_t[i]) / smooth_beta(pair_t[i], kappa);
      step_pair_g[i] = (res_g[i] + Gdx[i] - step_t[i]) / smooth_beta(pair_g[i], kappa);
    }

    const double merit0 = relax_merit;
    auto move = [&](double s) {
      relax_x += s * step_x;
      relax_t += s * step_t;
      if (m > 0) relax_y += s * step_y;
      pair_t += s * step_pair_t;
      pair_g += s * step_pair_g;
    };
    move(1.0);
    r = relax_residual(kappa);
    // Backtrack by halving until the merit does not increase; the last
    // halving is kept whatever its merit.
    double s = 1.0;
    for (int halvings = 0; halvings < kRelaxMaxHalvings && !(relax_merit <= merit0); ++halvings) {
      s *= 0.5;
      move(-s);
      r = relax_residual(kappa);
    }
  }

  return finish_relaxed(status, k);
}

bool Solver::relax_factor(double shift, double mu) {
  // Series combination of the two row curvatures once t is eliminated.
  curv_inv = (curv_t + curv_g).array() + shift;
  curv_inv = curv_inv.cwiseInverse();
  row_weight = ((curv_t.array() + shift) * curv_g.array() * curv_inv.array()).matrix();
  return factor.factor_weighted(Q, AtA, G, row_weight, shift, mu);
}

}  // namespace pdal
}  // namespace cordavex
