// What a record achieves on the caller's problem, measured in the caller's
// units from the record's own vectors: the figures a caller judges an answer
// by, whatever the method reported about its own (scaled) iterates.
#ifndef CORDAVEX_DISPATCH_CHECKS_RECORD_FIGURES_H_
#define CORDAVEX_DISPATCH_CHECKS_RECORD_FIGURES_H_

#include <optional>

#include "common/problem.h"
#include "common/problem_products.h"
#include "common/solution.h"

namespace cordavex {

// With S = (Q + Q')/2 and v the record's violation (taken as 0 on a hard row,
// rho = +inf, which has none):
//   primal_residual  max(|A x - b|_inf, max_i (G x - h - v)_i^+, max_i (-v_i)^+)
//   dual_residual    max(|S x + q + A'y + G'z|_inf, max_i (-z_i)^+,
//                        max_i (z_i - rho_i)^+)
//   objective        1/2 x'Sx + q'x + sum over finite rho of rho_i v_i
//   gap              |x'Sx + q'x + b'y + h'z + sum over finite rho of rho_i v_i|,
//                    the objective less that of the dual point (y, z)
// A record with NaN gives NaN figures; a record of the wrong size (never one
// a method finished) gives NaN throughout.
struct RecordFigures {
  double primal_residual;
  double dual_residual;
  double gap;
  double objective;
};

RecordFigures MeasureRecord(const ProblemView& problem, const Solution& s);

// The products both the figures above and the check of a solved claim
// (dispatch/checks/solved_check.h) are formed from. The record must have the
// problem's sizes.
struct RecordProducts {
  Vector Sx;            // S x
  Vector stationarity;  // S x + q + A'y + G'z
  Vector Ax;
  Vector Gx;
  double penalty;  // sum over finite rho of rho_i v_i
  double gap;      // x'Sx + q'x + b'y + h'z + penalty, signed
  // The sizes the tolerances of each figure are relative to: the largest of
  // the terms it is made of (infinity norms; h over its finite entries).
  double primal_size;  // |A x|, |b|, |G x|, |h|
  double dual_size;    // |S x|, |q|, |A'y|, |G'z|, and the largest term |A_ij y_i|, |G_ij z_i|
  double gap_size;     // |x'Sx|, |q'x|, |b'y|, |h'z|, penalty
};

// `matrices`: the products of the problem's matrices.
RecordProducts FormProducts(const ProblemView& problem, const ProblemProducts& matrices,
                            const Solution& s);

// The products of a record of the problem's sizes; nothing for a record of
// other sizes (never one a method finished), whose figures and check are NaN.
std::optional<RecordProducts> ProductsOf(const ProblemView& problem,
                                         const ProblemProducts& matrices, const Solution& s);

// MeasureRecord from the products ProductsOf gave the record.
RecordFigures MeasureRecord(const ProblemView& problem, const Solution& s,
                            const std::optional<RecordProducts>& products);

// The figures of a call's two records (Result).
struct ResultFigures {
  RecordFigures nominal;
  RecordFigures relaxed;
};

// h'z where a row with h_i = +inf and z_i = 0 adds 0, not 0 x inf = NaN: such
// a row can never bind, and its multiplier is 0.
double BoundTerm(ConstVectorRef h, ConstVectorRef z);

}  // namespace cordavex

#endif  // CORDAVEX_DISPATCH_CHECKS_RECORD_FIGURES_H_
