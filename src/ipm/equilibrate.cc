// Ruiz equilibration of the solver's copy of the problem: the columns of
// [Q; A; G], the rows of A and G and the cost are scaled in place, at most
// kRuizPasses passes, and the scalings are kept to map results back.
#include "common/ruiz.h"
#include "ipm/solver.h"

namespace cordavex {
namespace ipm {

void Solver::equilibrate() {
  Vector f_n(n), f_m(m), f_p(p);
  ruiz_equilibrate(scaled_members(*this), kRuizPasses, kRuizTol, f_n, f_m, f_p);
}

}  // namespace ipm
}  // namespace cordavex
