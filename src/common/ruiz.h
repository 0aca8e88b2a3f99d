// Ruiz equilibration primitives shared by the solvers.
#ifndef CORDAVEX_COMMON_RUIZ_H_
#define CORDAVEX_COMMON_RUIZ_H_

#include <initializer_list>
#include <vector>

#include "common/dense.h"

namespace cordavex {

// At most kRuizPasses passes, stopping once every new factor is within
// kRuizTol of 1. Each pass halves the spread of the line norms (in logarithm),
// so ten passes bring a spread of 10^6 to within a few percent; factors closer
// to 1 than 1e-3 no longer change the conditioning that matters.
inline constexpr int kRuizPasses = 10;
inline constexpr double kRuizTol = 1e-3;

// Replaces every line maximum in v by its Ruiz factor and returns the largest
// deviation |1 - factor|. Nearly empty lines (maximum below 1e-4) keep factor 1;
// huge ones (above 1e4) shrink by exactly 0.01 per pass (deviation 0.99);
// otherwise the factor is 1/sqrt(maximum).
double ruiz_factors(VectorRef v);

// The cost factor gamma <= 1 that brings the mean column maximum of Q down to
// at most 1, from the largest magnitude of each column of Q. The cost is only
// ever scaled down, so that small objectives are not inflated.
double cost_factor_of(ConstVectorRef col_max);

// The factors of one pass for the current data, from the maxima of the columns
// of [Q; A; G] (col) and of the rows of A (eq) and G (in); returns the pass's
// largest deviation.
double ruiz_pass(ConstMatrixRef Q, ConstMatrixRef A, ConstMatrixRef G, VectorRef col, VectorRef eq,
                 VectorRef in);

// The largest magnitude in each column (col) and each row (row) of a
// matrix; NaN in a line that holds a NaN.
struct LineMaxima {
  Vector col, row;
};

// The line maxima of M, its rows' too when `rows`. With kNaN =
// Eigen::PropagateFast the maxima skip the NaN tests, for a matrix known to
// hold none; they are the same then. Finite data stay finite through the
// passes of an equilibration (a factor above 1 only meets lines whose maximum
// is below 1e4), so data whose first maxima are finite can use it throughout.
template <int kNaN>
void measure_lines(const Matrix& M, LineMaxima& maxima, bool rows);

// Where the non-zero entries of a matrix lie, column by column. The passes of
// an equilibration over finite data have finite positive factors, which keep
// every zero the zero it was: only the non-zero entries need scaling and
// measuring. Kept for a matrix with at most a quarter of its entries non-zero
// (`sparse`), such as bounds, diagonal costs or banded rows; a denser one is
// passed over whole.
struct NonZeros {
  bool sparse = false;
  std::vector<Eigen::Index> row;    // the row of each non-zero, column by column
  std::vector<Eigen::Index> start;  // column j's are [start[j], start[j + 1])
};
NonZeros find_nonzeros(const Matrix& M);

// M = diag(r) M diag(c), entry by entry (r_i m_ij) c_j as Eigen's diagonal
// products round it, and the line maxima of the result, formed column by
// column while the column is at hand: one pass over M, or over its non-zero
// entries when `nonzeros` holds them (finite data and factors only).
template <int kNaN>
void scale_lines(Matrix& M, ConstVectorRef r, ConstVectorRef c, LineMaxima& maxima, bool rows,
                 const NonZeros* nonzeros = nullptr);

// M *= gamma and the line maxima of the result, as measure_lines forms them;
// over the non-zero entries alone when `nonzeros` holds them.
template <int kNaN>
void scale_all(Matrix& M, double gamma, LineMaxima& maxima, bool rows,
               const NonZeros* nonzeros = nullptr);

// Whether every column maximum is finite (no NaN or inf in the matrices).
bool all_finite(std::initializer_list<const LineMaxima*> maxima);

// The factors of each pass that ruiz_equilibrate applied: column k of col,
// eq and in holds pass k's d, e and f, cost[k] its gamma; columns past
// `passes` are zero. With it, the vectors of another right-hand side are
// scaled exactly, bit for bit, as the equilibration scaled q, b and h.
struct RuizLog {
  double passes = 0.0;  // a double: the log is part of a solver's prepared data
  Matrix col, eq, in;
  Vector cost;
};

// An empty log of a problem of sizes n, m, p: no pass, every factor 0.
void clear_log(RuizLog& log, Eigen::Index n, Eigen::Index m, Eigen::Index p);

// What an equilibration scales in place: the storage of the three matrices,
// with views that it points at them when done, the vectors and the scalings
// D, E, F and c (see common/scaled_problem.h, which owns them).
struct RuizData {
  ConstMatrixMap& Q;
  ConstMatrixMap& A;
  ConstMatrixMap& G;
  Matrix& Q_store;
  Matrix& A_store;
  Matrix& G_store;
  Vector& q;
  Vector& b;
  Vector& h;
  Vector& rho;
  Vector& D;
  Vector& E;
  Vector& F;
  double& c;
};

// Up to kRuizPasses passes: compute a pass's factors into the log's column
// for it; stop without applying them once the deviation is at most `tol`;
// otherwise scale Q = dQd, q = dq, A = eAd, b = eb, G = fGd, h = fh,
// rho = rho/f, accumulate D, E, F, then scale the cost down so that the mean
// column maximum of Q is at most 1. The matrices are scaled in the storage,
// which must hold them, and viewed there.
void ruiz_equilibrate(const RuizData& data, double tol, RuizLog& log);

// Scales q, b and h as the passes of `log` scaled the equilibrated problem's,
// bit for bit.
void replay_ruiz(const RuizLog& log, VectorRef q, VectorRef b, VectorRef h);

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_RUIZ_H_
