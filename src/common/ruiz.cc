#include "common/ruiz.h"

#include <algorithm>
#include <cmath>

#include "common/norms.h"
#include "common/prepared_archive.h"

namespace cordavex {

double ruiz_factors(VectorRef v) {
  double dev = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    double& K = v[i];
    if (K < 1e-4) {
      K = 1.0;
    } else if (K > 1e4) {
      K = 0.01;
      dev = std::max(dev, 0.99);
    } else {
      K = 1.0 / std::sqrt(K);
      dev = std::max(dev, std::abs(1.0 - K));
    }
  }
  return dev;
}

double cost_factor(ConstMatrixRef Q) {
  const Eigen::Index n = Q.cols();
  double mean = 0.0;
  for (Eigen::Index j = 0; j < n; ++j) mean += Q.col(j).cwiseAbs().maxCoeff();
  if (n > 1) mean /= static_cast<double>(n);
  return mean > 1.0 ? 1.0 / mean : 1.0;
}

double ruiz_pass(ConstMatrixRef Q, ConstMatrixRef A, ConstMatrixRef G, VectorRef col, VectorRef eq,
                 VectorRef in) {
  for (Eigen::Index j = 0; j < Q.cols(); ++j) col[j] = Q.col(j).cwiseAbs().maxCoeff();
  eq.setZero();
  in.setZero();
  if (A.rows() > 0) fold_max_abs(A, col, eq);
  if (G.rows() > 0) fold_max_abs(G, col, in);
  return std::max({ruiz_factors(col), ruiz_factors(eq), ruiz_factors(in)});
}

void ruiz_equilibrate(const ScaledProblem& s, double tol, RuizLog& log) {
  clear_log(log, s.Q.rows(), s.A.rows(), s.G.rows());
  for (int pass = 0; pass < kRuizPasses; ++pass) {
    auto d = log.col.col(pass), e = log.eq.col(pass), f = log.in.col(pass);
    if (ruiz_pass(s.Q, s.A, s.G, d, e, f) <= tol) {
      d.setZero();
      e.setZero();
      f.setZero();
      break;
    }
    s.Q = d.asDiagonal() * s.Q * d.asDiagonal();
    s.q.array() *= d.array();
    if (s.A.rows() > 0) {
      s.A = e.asDiagonal() * s.A * d.asDiagonal();
      s.b.array() *= e.array();
      s.E.array() *= e.array();
    }
    s.G = f.asDiagonal() * s.G * d.asDiagonal();
    s.h.array() *= f.array();
    s.rho.array() /= f.array();
    s.D.array() *= d.array();
    s.F.array() *= f.array();

    const double gamma = cost_factor(s.Q);
    s.Q *= gamma;
    s.q *= gamma;
    s.rho *= gamma;
    s.c *= gamma;
    log.cost[pass] = gamma;
    log.passes = pass + 1;
  }
}

namespace {

void replay_ruiz(const RuizLog& log, VectorRef q, VectorRef b, VectorRef h) {
  for (int pass = 0; pass < static_cast<int>(log.passes); ++pass) {
    q.array() *= log.col.col(pass).array();
    if (b.size() > 0) b.array() *= log.eq.col(pass).array();
    h.array() *= log.in.col(pass).array();
    q *= log.cost[pass];
  }
}

// The members in their order in the prepared data, read from the sizes of
// the log's factors.
template <typename Log, typename Visit>
void visit_equilibrated(const ScaledProblem& s, Log& log, Visit&& visit) {
  const Eigen::Index n = log.col.rows(), m = log.eq.rows(), p = log.in.rows();
  visit(s.c);
  visit(log.passes);
  visit(s.D, n);
  visit(s.E, m);
  visit(s.F, p);
  visit(s.rho, p);
  visit(s.Q, n, n);
  visit(s.A, m, n);
  visit(s.G, p, n);
  visit(log.col, n, kRuizPasses);
  visit(log.eq, m, kRuizPasses);
  visit(log.in, p, kRuizPasses);
  visit(log.cost, kRuizPasses);
}

}  // namespace

void clear_log(RuizLog& log, Eigen::Index n, Eigen::Index m, Eigen::Index p) {
  log.passes = 0.0;
  log.col.setZero(n, kRuizPasses);
  log.eq.setZero(m, kRuizPasses);
  log.in.setZero(p, kRuizPasses);
  log.cost.setZero(kRuizPasses);
}

int64_t equilibrated_length(Eigen::Index n, Eigen::Index m, Eigen::Index p) {
  Matrix Q, A, G;
  Vector q, b, h, rho, D, E, F, unscale;
  double c = 1.0;
  const ScaledProblem sizes{Q, q, A, b,       G,       h,       rho,     D,
                            E, F, c, unscale, unscale, unscale, unscale, unscale};
  RuizLog log;
  clear_log(log, n, m, p);
  PreparedCounter counter;
  visit_equilibrated(sizes, log, counter);
  return counter.length;
}

void write_equilibrated(const ScaledProblem& s, const RuizLog& log, double* out) {
  visit_equilibrated(s, log, PreparedWriter(out));
}

void read_equilibrated(const ScaledProblem& s, RuizLog& log, const double* in) {
  visit_equilibrated(s, log, PreparedReader(in));
  replay_ruiz(log, s.q, s.b, s.h);
}

}  // namespace cordavex
