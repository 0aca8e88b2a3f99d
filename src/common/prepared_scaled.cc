// The prepared data of a scaled problem: the members of the equilibrated
// problem that depend on Q, A, G and rho alone, the lower triangle of A'A of
// its equality rows, and the log of the equilibration's passes (see
// common/prepared_archive.h). A reader views the matrices in the data, which
// must outlive the solve, and copies them only to change them.
#include "common/prepared_scaled.h"

#include <cmath>

#include "common/prepared_archive.h"
#include "common/scaled_problem.h"

namespace cordavex {

// The members in their order in the prepared data of a problem of sizes n, m,
// p. A'A is formed only when there are equality rows. The matrices are
// visited through their views: a reader points them at the data.
template <typename Self, typename Log, typename Visit>
void ScaledProblem::visit_prepared(Self& s, Log& log, Eigen::Index n, Eigen::Index m,
                                   Eigen::Index p, Visit&& visit) {
  const Eigen::Index gram = m > 0 ? n : 0;
  visit(s.c_);
  visit(log.passes);
  visit(s.D_, n);
  visit(s.E_, m);
  visit(s.F_, p);
  visit(s.rho_, p);
  visit(s.Q_, n, n);
  visit(s.A_, m, n);
  visit(s.G_, p, n);
  visit(s.AtA_, gram, gram);
  visit(log.col, n, kRuizPasses);
  visit(log.eq, m, kRuizPasses);
  visit(log.in, p, kRuizPasses);
  visit(log.cost, kRuizPasses);
}

PreparedLayout ScaledProblem::prepared_layout(Eigen::Index n, Eigen::Index m, Eigen::Index p) {
  const ScaledProblem sizes;
  const RuizLog log;
  PreparedLayout layout;
  visit_prepared(sizes, log, n, m, p, layout);
  return layout;
}

double* ScaledProblem::write_prepared(const RuizLog& log, double* out) const {
  PreparedWriter writer(out);
  visit_prepared(*this, log, log.col.rows(), log.eq.rows(), log.in.rows(), writer);
  return writer.position();
}

const double* ScaledProblem::read_prepared(RuizLog& log, const double* in) {
  PreparedReader reader(in);
  visit_prepared(*this, log, log.col.rows(), log.eq.rows(), log.in.rows(), reader);
  replay_ruiz(log, q_, b_, h_);
  return reader.position();
}

bool ScaledPreparedCountsValid(const double* in) {
  // The passes follow the cost scale (visit_prepared's order).
  const double passes = in[1];
  return passes >= 0.0 && passes <= kRuizPasses && passes == std::floor(passes);
}

}  // namespace cordavex
