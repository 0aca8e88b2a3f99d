/*
 * Runs one interior-point solve on raw row-major buffers, followed on request by a relaxation that
 * continues from the solver's final point.
 */
#include "ipm/driver.h"

#include "ffi/marshal.h"
#include "ipm/solver.h"

namespace cordavex {

void RunIpm(int64_t max_iter, int64_t ruiz, int64_t n, int64_t m, int64_t p, const double* Q,
            double eps_abs, double target_kappa, const double* q, const double* A, const double* b,
            const double* G, const double* h, const double* rho, const double* x0, const double* y0,
            const double* z0, Solution& first, Solution& second) {
  ipm::Solver solver;
  solver.settings.eps_abs = eps_abs;
  solver.settings.eps_gap_abs = eps_abs;
  solver.settings.max_iter = static_cast<int32_t>(max_iter);
  solver.settings.scale = ruiz != 0;
  {
    // The copy d is released once setup returns, before the iteration starts.
    const ProblemData d = CopyProblem(n, m, p, Q, q, A, b, G, h, rho);
    solver.setup(d.Q, d.q, d.A, d.b, d.G, d.h, d.rho);
  }
  if (x0 != nullptr)
    solver.warm_start_from(CopyVector(x0, n), CopyVector(y0, m), CopyVector(z0, p));
  // Must be stored before relax(), which leaves its own result in solver.solution.
  first = solver.solve();
  if (target_kappa > 0.0 && p > 0 && solver.has_previous) {
    solver.relax(target_kappa);
    second = solver.solution;
  } else {
    second = first;
  }
}

}  // namespace cordavex
