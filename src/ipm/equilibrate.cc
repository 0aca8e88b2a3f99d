// Ruiz equilibration of the solver's copy of the problem: the columns of
// [Q; A; G], the rows of A and G and the cost are scaled in place, at most
// kRuizPasses passes, and the scalings are kept to map results back.
// prepare() keeps the equilibration for later solves of the same matrices.
#include "common/prepared_scaled.h"
#include "common/ruiz.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

void Solver::equilibrate() { ruiz_equilibrate(scaled_members(*this), kRuizTol, ruiz_log); }

PreparedLayout Solver::prepared_layout(int64_t n, int64_t m, int64_t p) {
  return scaled_prepared_layout(n, m, p);
}

void Solver::prepare(double* out) { write_scaled_prepared(scaled_members(*this), ruiz_log, out); }

}  // namespace ipm
}  // namespace cordavex
