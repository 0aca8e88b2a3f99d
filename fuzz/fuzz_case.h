// Decoding of fuzzer bytes into small, hostile QP calls, and the checks every
// call must pass whatever its input.
#ifndef CORDAVEX_FUZZ_FUZZ_CASE_H_
#define CORDAVEX_FUZZ_FUZZ_CASE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cordavex {

struct Options;
struct Solution;

namespace fuzz {

// One call's worth of row-major buffers and attributes, and the arguments of
// backward calls: a hostile point (x0, violation0, y0, violation_dual0, z0)
// and a cotangent of a record. Sizes stay small (n <= 8, m <= 4, p <= 8) so
// that every method can be run on every input.
struct FuzzCase {
  int64_t n = 0, m = 0, p = 0;
  std::vector<double> Q, q, A, b, G, h, rho, x0, y0, z0;
  double eps_abs = 1e-9;
  double eps_rel = 0.0;
  int64_t max_iter = 30;
  int64_t ruiz = 1;
  double target_kappa = 0.0;
  std::vector<double> violation0, violation_dual0;
  std::vector<double> cotangent_x, cotangent_violation, cotangent_y, cotangent_violation_dual,
      cotangent_z;
};

// Never fails: missing bytes read as zero. Values come from a table that hits
// NaN, +-inf, 1e300, 1e-300, zeros, duplicates and ordinary numbers; structure
// bits make Q non-symmetric or indefinite, rows duplicated or zero, and parts
// of the cotangent zero. The backward arguments come after everything else,
// and the relative tolerance (with the extremes of eps_abs and max_iter)
// after them, so that an input written before they existed decodes to the
// same call.
FuzzCase Decode(const uint8_t* data, size_t size);

// Whether every vector of a record has the sizes of the case's problem.
bool Complete(const Solution& s, const FuzzCase& c);

// The case's options for `method`, without a relaxation.
Options OptionsOf(const FuzzCase& c, int64_t method);

// A NaN whose payload no arithmetic of the library produces: an entry that
// still holds it was never written.
double Sentinel();
bool IsSentinel(double v);

// Runs `method` (0, 1 or 2; -1 for all three) cold, with the case's relaxation
// request, and warm on the case through the dispatcher, as a handler does, and
// returns an empty string or a description of the first broken promise: a
// record not completely written after an accepted call, a record claiming
// `solved` whose own residuals are outside the tolerance it was given, a
// claim of a solution or of infeasibility at a tolerance that is negative or
// NaN (which no point meets), or a
// solve with prepared data of the call's own matrices that does not return,
// bit for bit, the records of the same solve without them (or whose data
// CheckPrepared refuses). (A refused call never reaches a solver, so it
// cannot write a record.)
//
// After each accepted cold solve it runs the backward pass with the case's
// cotangent on the nominal record (nominal linearisation) and, when a
// relaxation was asked of pdal or ipm, on the relaxed record (relaxed
// linearisation); and once per case at the hostile point under both
// linearisations, whatever the weights (the backward handler does not check
// them). Every backward call must write every gradient entry; a zero
// cotangent must give zero gradients; NaN in the data or the point must give
// NaN gradients; and on a record the dispatcher verified as solved, with data
// and cotangent entries zero or between 1e-8 and 1e8 in magnitude and the
// record's between 1e-30 and 1e30 (so that no product or quotient overflows),
// the gradients must be all finite or all NaN.
std::string RunAndCheck(const FuzzCase& c, int method);

}  // namespace fuzz
}  // namespace cordavex

#endif  // CORDAVEX_FUZZ_FUZZ_CASE_H_
