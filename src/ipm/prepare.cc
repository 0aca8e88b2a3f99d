// The interior-point solver's prepared data: those of its ScaledProblem (the
// equilibration and A'A), which later solves of the same matrices read back
// in setup instead of equilibrating again.
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

PreparedLayout Solver::prepared_layout(int64_t n, int64_t m, int64_t p) {
  return ScaledProblem::prepared_layout(n, m, p);
}

void Solver::prepare(double* out) { scaled_.write_prepared(ruiz_log, out); }

}  // namespace ipm
}  // namespace cordavex
