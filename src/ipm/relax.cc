// The kappa relaxation of the interior-point solver: from the point the solve
// ended at, Newton steps on the regularised system with both complementarity
// products of every row (the one of a hard row) held at the fixed barrier value mu, until the
// products and the residuals meet the tolerance. The result is a point of the central path, a
// smooth function of the data.
#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

const Solution& Solver::relax(double target_kappa) {
  const double tol = std::min(kRelaxTolCap, settings.eps_abs);
  const double c = scaled_.c();
  const double mu_fixed = target_kappa * c;
  int32_t k = 0;
  Status status = Status::MaxIterations;
  for (;;) {
    update_residuals();
    double comp = 0.0;
    for (Eigen::Index i = 0; i < p; ++i) {
      // A hard row has only the pair (s, z).
      if (std::isinf(scaled_.rho()[i]))
        comp = nan_max(comp, std::abs(state_.z[i] * state_.s[i] - mu_fixed));
      else
        comp = nan_max({comp, std::abs(state_.w[i] * state_.t[i] - mu_fixed),
                        std::abs(state_.z[i] * state_.s[i] - mu_fixed)});
    }
    comp /= c;
    const double res = nan_max(state_.primal_res, state_.dual_res);
    if (tol > nan_max(comp, res)) {
      status = Status::Solved;
      break;
    }
    ++k;
    // Each step is regularised around the point it starts from.
    centre_at_point();
    update_newton_rhs();
    update_scalings();
    bool retried = false;
    if (!factor_with_retries(retried)) {
      status = Status::NumericalError;
      break;
    }
    rhs_tw = (mu_fixed - state_.w.cwiseProduct(state_.t).array()).matrix();
    rhs_sz = (mu_fixed - state_.z.cwiseProduct(state_.s).array()).matrix();
    kkt_solve(
        {state_.rhs_x, state_.rhs_eq, state_.rhs_v, state_.rhs_t, state_.rhs_s, rhs_tw, rhs_sz});
    double alpha_p, alpha_d;
    step_lengths(alpha_p, alpha_d);
    take_step(alpha_p, alpha_d);
    if (k == kRelaxMaxIter) {
      status = Status::MaxIterations;
      break;
    }
  }
  update_residuals();
  return finish(status, k);
}

}  // namespace ipm
}  // namespace cordavex
