/*
 * Runs one solve on raw problem arrays and, when a positive target is given, a relaxation stage
 * after it. The arrays are copied and passed to setup, then a caller's start point is divided by
 * the scales read from the solver, so it can only be converted after setup. The relaxation
 * continues on the same solver object, and without it both results are equal.
 */
#include "pdal/driver.h"

#include "ffi/marshal.h"
#include "pdal/solver.h"

namespace cordavex {

pdal::Settings PdalSettings(double eps_abs, int64_t max_iter, int64_t ruiz) {
  pdal::Settings settings;
  settings.eps_abs = eps_abs;
  settings.eps_gap_abs = eps_abs;
  settings.max_iter = static_cast<int32_t>(max_iter);
  settings.scale = ruiz != 0;
  return settings;
}

void RunPdal(int64_t max_iter, int64_t ruiz, int64_t n, int64_t m, int64_t p, const double* Q,
             double eps_abs, double target_kappa, const double* q, const double* A, const double* b,
             const double* G, const double* h, const double* rho, const double* x0,
             const double* y0, const double* z0, Solution& first, Solution& second) {
  pdal::Solver solver;
  solver.settings = PdalSettings(eps_abs, max_iter, ruiz);
  {
    const ProblemData d = CopyProblem(n, m, p, Q, q, A, b, G, h, rho);
    solver.setup(d.Q, d.q, d.A, d.b, d.G, d.h, d.rho);
  }
  // A non-null x0 alone selects the warm start, so y0 must come with it when m > 0 and z0 when p >
  // 0.
  if (x0 != nullptr) {
    // The start point in the solver's scaled units.
    const double c = solver.cost_scale;
    if (n > 0) solver.x = CopyVector(x0, n).cwiseQuotient(solver.col_scale);
    if (m > 0) solver.y = c * CopyVector(y0, m).cwiseQuotient(solver.eq_row_scale);
    // With cost_scale 0.5 and a row scale of 2, a multiplier of 4 becomes 0.5 * 4 / 2 = 1.
    if (p > 0) solver.z = c * CopyVector(z0, p).cwiseQuotient(solver.in_row_scale);
    solver.warm = true;
    solver.sigma = solver.settings.sigma_init;
    solver.mu_eq = solver.settings.mu_eq_init;
    solver.mu_in = solver.settings.mu_in_init;
  }
  first = solver.solve();

  if (p > 0 && target_kappa > 0.0 && solver.has_solution) {
    if (!solver.relax_ready) solver.relax_allocate();
    const double kappa = target_kappa * solver.cost_scale;
    // Capped at 1e-6: an eps_abs of 1e-3 gives 1e-6, while 1e-9 stays.
    const double tol = eps_abs > 1e-6 ? 1e-6 : eps_abs;
    solver.relax_init_retraction();
    solver.relax_run(kappa, tol, 50);
    solver.relaxed_kappa = kappa;
    solver.relaxed_solved = solver.solution.solved == 1;
    second = solver.solution;
  } else {
    second = first;
  }
}

}  // namespace cordavex
