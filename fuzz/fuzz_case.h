// Decoding of fuzzer bytes into small, hostile QP calls, and the checks every
// call must pass whatever its input.
#ifndef CORDAVEX_FUZZ_FUZZ_CASE_H_
#define CORDAVEX_FUZZ_FUZZ_CASE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cordavex {
namespace fuzz {

// One call's worth of row-major buffers and attributes. Sizes stay small
// (n <= 8, m <= 4, p <= 8) so that every method can be run on every input.
struct FuzzCase {
  int64_t n = 0, m = 0, p = 0;
  std::vector<double> Q, q, A, b, G, h, rho, x0, y0, z0;
  double eps_abs = 1e-9;
  int64_t max_iter = 30;
  int64_t ruiz = 1;
  double target_kappa = 0.0;
};

// Never fails: missing bytes read as zero. Values come from a table that hits
// NaN, +-inf, 1e300, 1e-300, zeros, duplicates and ordinary numbers; structure
// bits make Q non-symmetric or indefinite, rows duplicated or zero.
FuzzCase Decode(const uint8_t* data, size_t size);

// Runs `method` (0, 1 or 2; -1 for all three) cold, with the case's relaxation
// request, and warm on the case through the dispatcher, as a handler does, and
// returns an empty string or a description of the first broken promise: a
// record not completely written after an accepted call, or a record claiming
// `solved` whose own residuals are outside the tolerance it was given. (A
// refused call never reaches a solver, so it cannot write a record.)
std::string RunAndCheck(const FuzzCase& c, int method);

}  // namespace fuzz
}  // namespace cordavex

#endif  // CORDAVEX_FUZZ_FUZZ_CASE_H_
