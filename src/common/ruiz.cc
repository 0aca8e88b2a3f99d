#include "common/ruiz.h"

#include <algorithm>
#include <cmath>

#include "common/norms.h"

namespace cordavex {

namespace {

// Sets a line's factor from its maximum K and 1/sqrt(K) and folds its
// deviation |1 - factor| into dev.
void choose_factor(double K, double inverse_root, double& factor, double& dev) {
  if (K < 1e-4) {
    factor = 1.0;
  } else if (K > 1e4) {
    factor = 0.01;
    dev = std::max(dev, 0.99);
  } else {
    factor = inverse_root;
    dev = std::max(dev, std::abs(1.0 - factor));
  }
}

}  // namespace

double ruiz_factors(VectorRef v) {
  // The square roots and divisions are what costs: they are taken four
  // entries at a time, read in place, one instruction for four (each
  // correctly rounded, as one at a time); the few entries past the last four
  // one at a time. The choice of each factor is made entry by entry.
  using Lanes = Eigen::Array<double, 4, 1>;
  double dev = 0.0;
  double* line = v.data();
  Eigen::Index i = 0;
  for (; i + 4 <= v.size(); i += 4) {
    const Lanes K = Eigen::Map<const Lanes>(line + i);
    const Lanes inverse_root = K.sqrt().inverse();
    for (int k = 0; k < 4; ++k) choose_factor(K[k], inverse_root[k], line[i + k], dev);
  }
  for (; i < v.size(); ++i) {
    const double K = line[i];
    choose_factor(K, 1.0 / std::sqrt(K), line[i], dev);
  }
  return dev;
}

double cost_factor_of(ConstVectorRef col_max) {
  const Eigen::Index n = col_max.size();
  double mean = 0.0;
  for (Eigen::Index j = 0; j < n; ++j) mean += col_max[j];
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

namespace {

// Folds column j of a matrix into its line maxima.
template <int kNaN, typename Column>
void measure_column(const Column& column, Eigen::Index j, LineMaxima& maxima, bool rows) {
  if (column.size() == 0) {
    maxima.col[j] = 0.0;
    return;
  }
  const auto magnitude = column.cwiseAbs();
  maxima.col[j] = magnitude.template maxCoeff<kNaN>();
  if (rows)
    maxima.row =
        maxima.row.binaryExpr(magnitude, Eigen::internal::scalar_max_op<double, double, kNaN>());
}

// The largest magnitude in a column of finite entries, folded into the row
// maxima `row_max` too when it is given. A maximum is exact whatever the
// order it is taken in, and without NaN the vector maximum instructions give
// the scalar maximum: these loops, four entries at a time, give what Eigen's
// expressions give, at a fraction of their cost on the short columns of a
// small problem.
double fold_finite_column(const double* column, Eigen::Index rows, double* row_max) {
  using Lanes = Eigen::Array<double, 4, 1>;
  Lanes largest = Lanes::Zero();
  Eigen::Index i = 0;
  for (; i + 4 <= rows; i += 4) {
    const Lanes magnitude = Eigen::Map<const Lanes>(column + i).abs();
    largest = largest.max(magnitude);
    if (row_max != nullptr) {
      Eigen::Map<Lanes> row(row_max + i);
      row = row.max(magnitude);
    }
  }
  double result = largest.maxCoeff();
  for (; i < rows; ++i) {
    const double magnitude = std::abs(column[i]);
    result = std::max(result, magnitude);
    if (row_max != nullptr) row_max[i] = std::max(row_max[i], magnitude);
  }
  return result;
}

}  // namespace

template <int kNaN>
void measure_lines(const Matrix& M, LineMaxima& maxima, bool rows) {
  maxima.col.resize(M.cols());
  maxima.row.setZero(M.rows());
  if constexpr (kNaN == Eigen::PropagateFast) {
    for (Eigen::Index j = 0; j < M.cols(); ++j)
      maxima.col[j] =
          fold_finite_column(M.col(j).data(), M.rows(), rows ? maxima.row.data() : nullptr);
    return;
  }
  for (Eigen::Index j = 0; j < M.cols(); ++j) measure_column<kNaN>(M.col(j), j, maxima, rows);
}

NonZeros find_nonzeros(const Matrix& M) {
  NonZeros found;
  const Eigen::Index count = (M.array() != 0.0).count();
  if (count > M.size() / 4) return found;
  found.sparse = true;
  found.row.reserve(count);
  found.start.reserve(M.cols() + 1);
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    found.start.push_back(static_cast<Eigen::Index>(found.row.size()));
    for_each_nonzero(M.col(j).data(), M.rows(), [&](Eigen::Index i) {
      found.row.push_back(i);
      return true;
    });
  }
  found.start.push_back(static_cast<Eigen::Index>(found.row.size()));
  return found;
}

namespace {

// Applies `change` to every non-zero entry of M and forms the line maxima of
// the result: a zero entry adds 0 to a maximum, which starts at 0.
template <typename Change>
void change_nonzeros(Matrix& M, const NonZeros& nonzeros, LineMaxima& maxima, bool rows,
                     Change&& change) {
  maxima.col.resize(M.cols());
  maxima.row.setZero(M.rows());
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    double largest = 0.0;
    for (Eigen::Index k = nonzeros.start[j]; k < nonzeros.start[j + 1]; ++k) {
      const Eigen::Index i = nonzeros.row[k];
      double& entry = M(i, j);
      entry = change(entry, i, j);
      const double magnitude = std::abs(entry);
      largest = std::max(largest, magnitude);
      if (rows) maxima.row[i] = std::max(maxima.row[i], magnitude);
    }
    maxima.col[j] = largest;
  }
}

}  // namespace

template <int kNaN>
void scale_lines(Matrix& M, ConstVectorRef r, ConstVectorRef c, LineMaxima& maxima, bool rows,
                 const NonZeros* nonzeros) {
  if (nonzeros != nullptr && nonzeros->sparse) {
    return change_nonzeros(
        M, *nonzeros, maxima, rows,
        [&](double entry, Eigen::Index i, Eigen::Index j) { return (r[i] * entry) * c[j]; });
  }
  maxima.row.setZero(M.rows());
  if constexpr (kNaN == Eigen::PropagateFast) {
    // Finite data: plain loops over each column, with the roundings and
    // maxima of the expressions below. On the short columns of a small
    // problem Eigen's expressions cost more than the arithmetic they hold.
    maxima.col.resize(M.cols());
    for (Eigen::Index j = 0; j < M.cols(); ++j) {
      double* column = M.col(j).data();
      const double factor = c[j];
      for (Eigen::Index i = 0; i < M.rows(); ++i) column[i] = (r[i] * column[i]) * factor;
      maxima.col[j] = fold_finite_column(column, M.rows(), rows ? maxima.row.data() : nullptr);
    }
    return;
  }
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    auto column = M.col(j);
    column = (r.array() * column.array()) * c[j];
    measure_column<kNaN>(column, j, maxima, rows);
  }
}

template <int kNaN>
void scale_all(Matrix& M, double gamma, LineMaxima& maxima, bool rows, const NonZeros* nonzeros) {
  if (nonzeros != nullptr && nonzeros->sparse) {
    return change_nonzeros(
        M, *nonzeros, maxima, rows,
        [gamma](double entry, Eigen::Index, Eigen::Index) { return entry * gamma; });
  }
  M *= gamma;
  measure_lines<kNaN>(M, maxima, rows);
}

template void measure_lines<Eigen::PropagateFast>(const Matrix&, LineMaxima&, bool);
template void measure_lines<Eigen::PropagateNaN>(const Matrix&, LineMaxima&, bool);
template void scale_lines<Eigen::PropagateFast>(Matrix&, ConstVectorRef, ConstVectorRef,
                                                LineMaxima&, bool, const NonZeros*);
template void scale_lines<Eigen::PropagateNaN>(Matrix&, ConstVectorRef, ConstVectorRef, LineMaxima&,
                                               bool, const NonZeros*);
template void scale_all<Eigen::PropagateFast>(Matrix&, double, LineMaxima&, bool, const NonZeros*);
template void scale_all<Eigen::PropagateNaN>(Matrix&, double, LineMaxima&, bool, const NonZeros*);

bool all_finite(std::initializer_list<const LineMaxima*> maxima) {
  for (const LineMaxima* m : maxima)
    if (!m->col.allFinite()) return false;
  return true;
}

namespace {

// The passes of ruiz_equilibrate after the first measure of the matrices.
template <int kNaN>
void equilibrate_passes(const RuizData& s, double tol, RuizLog& log, LineMaxima& q_max,
                        LineMaxima& a_max, LineMaxima& g_max, const NonZeros* q_nz = nullptr,
                        const NonZeros* a_nz = nullptr, const NonZeros* g_nz = nullptr) {
  Matrix &Q = s.Q_store, &A = s.A_store, &G = s.G_store;
  for (int pass = 0; pass < kRuizPasses; ++pass) {
    auto d = log.col.col(pass), e = log.eq.col(pass), f = log.in.col(pass);
    for (Eigen::Index j = 0; j < d.size(); ++j)
      d[j] = nan_max(
          {q_max.col[j], A.rows() > 0 ? a_max.col[j] : 0.0, G.rows() > 0 ? g_max.col[j] : 0.0});
    e = a_max.row;
    f = g_max.row;
    if (std::max({ruiz_factors(d), ruiz_factors(e), ruiz_factors(f)}) <= tol) {
      d.setZero();
      e.setZero();
      f.setZero();
      break;
    }
    scale_lines<kNaN>(Q, d, d, q_max, false, q_nz);
    s.q.array() *= d.array();
    if (A.rows() > 0) {
      scale_lines<kNaN>(A, e, d, a_max, true, a_nz);
      s.b.array() *= e.array();
      s.E.array() *= e.array();
    }
    if (G.rows() > 0) scale_lines<kNaN>(G, f, d, g_max, true, g_nz);
    s.h.array() *= f.array();
    s.rho.array() /= f.array();
    s.D.array() *= d.array();
    s.F.array() *= f.array();

    const double gamma = cost_factor_of(q_max.col);
    if (gamma != 1.0) scale_all<kNaN>(Q, gamma, q_max, false, q_nz);
    s.q *= gamma;
    s.rho *= gamma;
    s.c *= gamma;
    log.cost[pass] = gamma;
    log.passes = pass + 1;
  }
}

}  // namespace

// Each pass scales every matrix once and measures its lines as it goes, so
// that the next pass's factors cost no further read of the matrices; the
// factors, the order of every rounding and so the scaled data are those of
// ruiz_pass followed by the scalings and the cost factor of the scaled Q.
void ruiz_equilibrate(const RuizData& s, double tol, RuizLog& log) {
  clear_log(log, s.Q_store.rows(), s.A_store.rows(), s.G_store.rows());
  LineMaxima q_max, a_max, g_max;
  measure_lines<Eigen::PropagateNaN>(s.Q_store, q_max, false);
  measure_lines<Eigen::PropagateNaN>(s.A_store, a_max, true);
  measure_lines<Eigen::PropagateNaN>(s.G_store, g_max, true);
  if (all_finite({&q_max, &a_max, &g_max})) {
    const NonZeros q_nz = find_nonzeros(s.Q_store), a_nz = find_nonzeros(s.A_store),
                   g_nz = find_nonzeros(s.G_store);
    equilibrate_passes<Eigen::PropagateFast>(s, tol, log, q_max, a_max, g_max, &q_nz, &a_nz, &g_nz);
  } else {
    equilibrate_passes<Eigen::PropagateNaN>(s, tol, log, q_max, a_max, g_max);
  }
  view(s.Q, s.Q_store);
  view(s.A, s.A_store);
  view(s.G, s.G_store);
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
