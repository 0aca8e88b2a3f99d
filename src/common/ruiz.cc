#include "common/ruiz.h"

#include <algorithm>
#include <cmath>

#include "common/norms.h"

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
  clear_log(log, s.Q_store.rows(), s.A_store.rows(), s.G_store.rows());
  for (int pass = 0; pass < kRuizPasses; ++pass) {
    auto d = log.col.col(pass), e = log.eq.col(pass), f = log.in.col(pass);
    if (ruiz_pass(s.Q_store, s.A_store, s.G_store, d, e, f) <= tol) {
      d.setZero();
      e.setZero();
      f.setZero();
      break;
    }
    s.Q_store = d.asDiagonal() * s.Q_store * d.asDiagonal();
    s.q.array() *= d.array();
    if (s.A_store.rows() > 0) {
      s.A_store = e.asDiagonal() * s.A_store * d.asDiagonal();
      s.b.array() *= e.array();
      s.E.array() *= e.array();
    }
    s.G_store = f.asDiagonal() * s.G_store * d.asDiagonal();
    s.h.array() *= f.array();
    s.rho.array() /= f.array();
    s.D.array() *= d.array();
    s.F.array() *= f.array();

    const double gamma = cost_factor(s.Q_store);
    s.Q_store *= gamma;
    s.q *= gamma;
    s.rho *= gamma;
    s.c *= gamma;
    log.cost[pass] = gamma;
    log.passes = pass + 1;
  }
  view_storage(s);
}

void replay_ruiz(const RuizLog& log, VectorRef q, VectorRef b, VectorRef h) {
  for (int pass = 0; pass < static_cast<int>(log.passes); ++pass) {
    q.array() *= log.col.col(pass).array();
    if (b.size() > 0) b.array() *= log.eq.col(pass).array();
    h.array() *= log.in.col(pass).array();
    q *= log.cost[pass];
  }
}

void clear_log(RuizLog& log, Eigen::Index n, Eigen::Index m, Eigen::Index p) {
  log.passes = 0.0;
  log.col.setZero(n, kRuizPasses);
  log.eq.setZero(m, kRuizPasses);
  log.in.setZero(p, kRuizPasses);
  log.cost.setZero(kRuizPasses);
}

}  // namespace cordavex
