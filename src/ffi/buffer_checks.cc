/*
 * Compares buffer dimensions with the problem sizes and reports the first mismatch as an error
 * value. CheckSizes works in stages: negative sizes, the upper limit, then element counts, for
 * which ElementCount folds a shape through CheckedProduct. All of it looks at dimensions only and
 * reads no buffer data.
 */
#include "ffi/buffer_checks.h"

#include <limits>

namespace cordavex {

std::string BufferName::text() const {
  const std::string body = std::string(prefix) + what + suffix;
  return result < 0 ? body : "result " + std::to_string(result) + " (" + body + ")";
}

int64_t FirstDimension(xla::ffi::AnyBuffer::Dimensions dims) {
  return dims.size() == 0 ? -1 : dims[0];
}

int64_t CheckedProduct(int64_t a, int64_t b) {
  if (a < 0 || b < 0) return -1;
  // Dividing the limit by a avoids computing a product that overflows, and the zero test avoids
  // dividing by zero. A returned -1 stays -1 in later products.
  if (a != 0 && b > std::numeric_limits<int64_t>::max() / a) return -1;
  return a * b;
}

namespace {

// Element count of a buffer, or -1 when it overflows 64 bits.
int64_t ElementCount(xla::ffi::AnyBuffer::Dimensions dims) {
  int64_t count = 1;
  for (int64_t d : dims) count = CheckedProduct(count, d);
  return count;
}

}  // namespace

xla::ffi::Error CheckSizes(int64_t n, int64_t m, int64_t p,
                           const std::vector<ExpectedCount>& buffers) {
  // The -1 that FirstDimension gives for a rank-0 buffer is caught here.
  if (n < 0 || m < 0 || p < 0) {
    return xla::ffi::Error::InvalidArgument(
        "q, b and h must be vectors (rank >= 1); their first dimensions define n, m and p");
  }
  constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
  if (n > kMaxSize || m > kMaxSize || p > kMaxSize) {
    return xla::ffi::Error::InvalidArgument("problem sizes n, m and p must each be below 2^31");
  }
  for (const ExpectedCount& b : buffers) {
    const int64_t got = ElementCount(b.dims);
    if (got != b.expected) {
      return xla::ffi::Error::InvalidArgument(
          b.name.text() + " must have " + b.formula + " = " + std::to_string(b.expected) +
          " elements, got " + (got < 0 ? std::string("more than 2^63") : std::to_string(got)));
    }
  }
  return xla::ffi::Error::Success();
}

}  // namespace cordavex
