// The state of a solve that depends on Q, A, G and rho alone: the
// equilibration, the factor U of the scaled Hessian, the normals W and the
// equality rows' part of the working set. A sequence of solves of one set of
// matrices computes it once with prepare() and hands it to each solve, which
// reads it back bit for bit.
#include "common/prepared_archive.h"
#include "das/solver.h"

namespace cordavex {
namespace das {

PreparedLayout Solver::prepared_layout(int64_t n, int64_t m, int64_t p) {
  Solver sizes;
  sizes.n = static_cast<int32_t>(n);
  sizes.m = static_cast<int32_t>(m);
  sizes.p = static_cast<int32_t>(p);
  sizes.num_rows = sizes.m + sizes.p;
  PreparedLayout layout;
  sizes.visit_prepared(layout);
  return layout;
}

bool Solver::equilibrate_and_factor() {
  if (prepared != nullptr) {
    visit_prepared(PreparedReader(prepared));
    eq_rows_ready = factored;
  } else {
    equilibrate();
    factored = factor(0.0);
  }
  return factored;
}

void Solver::prepare(double* out) {
  prepared = nullptr;
  eq_kept.setZero(m);
  // The positions no equality row takes are written as zeros.
  ldp.zero_storage();
  if (equilibrate_and_factor()) {
    // The equality rows join every working set first, in order, whatever the
    // start: their factors depend on the normals alone.
    ldp.add_equality_rows();
    for (int32_t i = 0; i < m; ++i) eq_kept[i] = ldp.state()[i] == RowState::Equality ? 1.0 : 0.0;
  }
  visit_prepared(PreparedWriter(out));
}

}  // namespace das
}  // namespace cordavex
