// The backward pass of a solve: the vector-Jacobian product of a solution
// record with respect to the problem data (Q, q, A, b, G, h, rho), by the
// implicit function theorem at the record's point.
//
// Each inequality row i is linearised with r_i = G_i x - h_i, its slack
// s_i = t_i - r_i (t is the record's violation), its multiplier z_i and
// w_i = rho_i - z_i (the violation_dual):
// - Relaxed: the record solves the smoothed conditions z_i s_i = kappa and
//   w_i t_i = kappa with every member positive. Differentiating them gives
//   dz_i = (dr_i + c_i drho_i) / E_i with c_i = t_i/w_i and compliance
//   E_i = s_i/z_i + c_i, and dt_i = c_i (dz_i - drho_i); a hard row has
//   c_i = 0. Every row stays in the linear system, smoothly.
// - Nominal: the rows the point holds active (0 < z_i < rho_i) are equalities
//   (E_i = 0), a violated row keeps z_i = rho_i (dz_i = drho_i, dt_i = dr_i)
//   and a slack row drops out (dz_i = dt_i = 0). Where strict
//   complementarity holds this is the derivative of the solution; at a
//   degenerate point it is one element of the generalised Jacobian.
//
// With the adjoint (u, mu, nu) of the symmetric system of AdjointSystem for
// the right-hand side (x_bar + G_out'(alpha t_bar), y_bar, z_bar - w_bar +
// c t_bar), where alpha_i = 1 on violated and 0 on slack rows, the gradients
// are
//   Q_bar = -(u x' + x u')/2,  q_bar = -u,  A_bar = -(y u' + mu x'),
//   b_bar = mu,  G_bar = -(z u' + nu x'),  h_bar = nu,
// with nu_i = -alpha_i t_bar_i on rows out of the system, and rho_bar_i =
// w_bar_i - c_i (t_bar_i + nu_i) on rows in it, alpha_i (z_bar_i - w_bar_i -
// (G u)_i) + w_bar_i on rows out of it, and 0 on hard rows.
#ifndef CORDAVEX_DISPATCH_DERIVATIVES_BACKWARD_H_
#define CORDAVEX_DISPATCH_DERIVATIVES_BACKWARD_H_

#include <cstdint>

#include "common/problem.h"
#include "dispatch/derivatives/adjoint_system.h"

namespace cordavex {

// The five vectors of a solution record, or of a cotangent of one, as maps
// over the caller's buffers: x (n), violation (p), y (m), violation_dual (p),
// z (p).
struct RecordView {
  RecordView(Eigen::Index n, Eigen::Index m, Eigen::Index p, const double* x,
             const double* violation, const double* y, const double* violation_dual,
             const double* z)
      : x(n ? x : nullptr, n),
        violation(p ? violation : nullptr, p),
        y(m ? y : nullptr, m),
        violation_dual(p ? violation_dual : nullptr, p),
        z(p ? z : nullptr, p) {}

  ConstVectorMap x, violation, y, violation_dual, z;
};

// Where the gradients go, laid out like the problem's buffers (row-major
// matrices): Q n*n, q n, A m*n, b m, G p*n, h p, rho p.
struct DataGradients {
  double* Q;
  double* q;
  double* A;
  double* b;
  double* G;
  double* h;
  double* rho;
};

// Where the gradients that are vectors go: q n, b m, h p, rho p. Those of
// the matrices are outer products of q's and b's and h's with the point (see
// above), which a caller that needs them can form itself: the rows of a
// Jacobian in q, b or h then cost a solve each, not a matrix each.
struct VectorGradients {
  double* q;
  double* b;
  double* h;
  double* rho;
};

// Which optimality conditions a record satisfies.
enum class Linearisation : int64_t {
  Nominal = 0,  // the solution of the elastic problem
  Relaxed = 1,  // the kappa-relaxed solution
};

// The backward pass at one record: the rows' linearisation and the factors
// of the adjoint system are formed once, at the first non-zero cotangent,
// and serve every cotangent after it (the rows of a Jacobian). The problem
// and the point must outlive the pass.
class BackwardPass {
 public:
  BackwardPass(const ProblemView& problem, const RecordView& point, Linearisation linearisation);
  BackwardPass(const BackwardPass&) = delete;
  BackwardPass& operator=(const BackwardPass&) = delete;

  // Writes the gradients of <cotangent, record> with respect to the data. A
  // zero cotangent gives zero gradients without any work. The gradients are
  // NaN when the system cannot be factored even with a raised
  // regularisation, when the point or the data hold NaN, and, for a relaxed
  // record, when a member of a row's pairs is not positive (the record is
  // not a relaxed point). Each cotangent's gradients are those a pass of its
  // own gives, bit for bit.
  void gradients(const RecordView& cotangent, const DataGradients& out);
  // The same gradients of q, b, h and rho alone, bit for bit.
  void vector_gradients(const RecordView& cotangent, const VectorGradients& out);

 private:
  enum class State { Unprepared, Factored, Failed };
  enum class Adjoint { Zero, Failed, Solved };
  bool prepare();
  // Solves the adjoint system for `cotangent` into the system's u and mu and
  // nu_, and writes rho's gradient, when it returns Solved.
  Adjoint solve_adjoint(const RecordView& cotangent, double* rho_bar);
  void write_vectors(const VectorGradients& out) const;
  // The value of every gradient when no adjoint was solved: 0 for a zero
  // cotangent, NaN for a failure.
  static double unsolved_value(Adjoint adjoint);

  const ProblemView& problem_;
  const RecordView& point_;
  const Linearisation linearisation_;
  State state_ = State::Unprepared;
  Matrix S_;      // (Q + Q')/2, which the system reads
  Vector slack_;  // s = t - (G x - h), clipped at 0 for a nominal record
  // Each row's compliance E_i, factor c_i and alpha_i (see above).
  Vector E_, c_, alpha_;
  AdjointSystem system_;
  Vector nu_;  // the system's nu, with the rows out of it filled in
};

// A pass of its own for one cotangent.
void Backward(const ProblemView& problem, const RecordView& point, const RecordView& cotangent,
              Linearisation linearisation, const DataGradients& out);

}  // namespace cordavex

#endif  // CORDAVEX_DISPATCH_DERIVATIVES_BACKWARD_H_
