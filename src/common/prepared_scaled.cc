#include "common/prepared_scaled.h"

#include <cmath>

#include "common/prepared_archive.h"

namespace cordavex {
namespace {

// The members in their order in the prepared data of a problem of sizes n, m,
// p. A'A is formed only when there are equality rows. The matrices are
// visited through their views: a reader points them at the data.
template <typename Log, typename Visit>
void visit_scaled(const ScaledProblem& s, Log& log, Eigen::Index n, Eigen::Index m, Eigen::Index p,
                  Visit&& visit) {
  const Eigen::Index gram = m > 0 ? n : 0;
  visit(s.c);
  visit(log.passes);
  visit(s.D, n);
  visit(s.E, m);
  visit(s.F, p);
  visit(s.rho, p);
  visit(s.Q, n, n);
  visit(s.A, m, n);
  visit(s.G, p, n);
  visit(s.AtA, gram, gram);
  visit(log.col, n, kRuizPasses);
  visit(log.eq, m, kRuizPasses);
  visit(log.in, p, kRuizPasses);
  visit(log.cost, kRuizPasses);
}

}  // namespace

PreparedLayout scaled_prepared_layout(Eigen::Index n, Eigen::Index m, Eigen::Index p) {
  ConstMatrixMap view{nullptr, 0, 0};
  Matrix store;
  Vector vec;
  double c = 1.0;
  const ScaledProblem sizes{view, view, view, view, store, store, store, store, vec, vec, vec,
                            vec,  vec,  vec,  vec,  c,     vec,   vec,   vec,   vec, vec};
  RuizLog log;
  PreparedLayout layout;
  visit_scaled(sizes, log, n, m, p, layout);
  return layout;
}

double* write_scaled_prepared(const ScaledProblem& s, const RuizLog& log, double* out) {
  PreparedWriter writer(out);
  visit_scaled(s, log, log.col.rows(), log.eq.rows(), log.in.rows(), writer);
  return writer.position();
}

bool ScaledPreparedCountsValid(const double* in) {
  // The passes follow the cost scale (visit_scaled's order).
  const double passes = in[1];
  return passes >= 0.0 && passes <= kRuizPasses && passes == std::floor(passes);
}

const double* read_scaled_prepared(const ScaledProblem& s, RuizLog& log, const double* in) {
  PreparedReader reader(in);
  visit_scaled(s, log, log.col.rows(), log.eq.rows(), log.in.rows(), reader);
  replay_ruiz(log, s.q, s.b, s.h);
  return reader.position();
}

}  // namespace cordavex
