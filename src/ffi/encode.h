// Writing result records into the FFI result buffers.
#ifndef CORDAVEX_FFI_ENCODE_H_
#define CORDAVEX_FFI_ENCODE_H_

#include <cstdint>

#include "common/solution.h"

namespace cordavex {

// The five result buffers of one solution, in the handlers' result order.
struct SolutionBuffers {
  double* x;               // n
  double* violation;       // p
  double* y;               // m
  double* violation_dual;  // p
  double* z;               // p
};

// Writes n entries of x, p of violation, m of y, p of violation_dual and p of
// z. A record shorter than its buffer (which a finished record never is)
// fills the rest with NaN instead of reading past its end.
void WriteSolution(const Solution& s, int64_t n, int64_t m, int64_t p, const SolutionBuffers& out);

}  // namespace cordavex

#endif  // CORDAVEX_FFI_ENCODE_H_
