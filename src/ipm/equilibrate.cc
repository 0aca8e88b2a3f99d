// Ruiz equilibration of the solver's copy of the problem: the columns of
// [Q; A; G], the rows of A and G and the cost are scaled in place, at most
// kRuizPasses passes, and the scalings are kept to map results back.
// prepare() keeps the equilibration for later solves of the same matrices.
#include "common/ruiz.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

void Solver::equilibrate() { scaled_.equilibrate(kRuizTol, ruiz_log); }

PreparedLayout Solver::prepared_layout(int64_t n, int64_t m, int64_t p) {
  return ScaledProblem::prepared_layout(n, m, p);
}

void Solver::prepare(double* out) { scaled_.write_prepared(ruiz_log, out); }

}  // namespace ipm
}  // namespace cordavex
