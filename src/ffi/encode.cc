/*
 * Copies the five vectors of a solution into caller-owned arrays whose lengths come from the
 * problem sizes, not from the vectors.
 */
#include "ffi/encode.h"

#include <algorithm>
#include <limits>

namespace cordavex {
namespace {

void WriteVector(const Vector& v, int64_t count, double* out) {
  // A longer vector is cut to count, and the fill below then writes nothing.
  const int64_t have = std::min<int64_t>(count, v.size());
  std::copy_n(v.data(), have, out);
  std::fill_n(out + have, count - have, std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

void WriteSolution(const Solution& s, int64_t n, int64_t m, int64_t p, const SolutionBuffers& out) {
  WriteVector(s.x, n, out.x);
  WriteVector(s.violation, p, out.violation);
  WriteVector(s.y, m, out.y);
  WriteVector(s.violation_dual, p, out.violation_dual);
  WriteVector(s.z, p, out.z);
}

}  // namespace cordavex
