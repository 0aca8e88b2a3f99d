// Shape checks that run before a handler reads or writes any buffer, so that no
// call can make the library touch memory outside what the caller passed.
#ifndef CORDAVEX_FFI_BUFFER_CHECKS_H_
#define CORDAVEX_FFI_BUFFER_CHECKS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "xla/ffi/api/ffi.h"

namespace cordavex {

// A buffer's name in the messages: "<prefix><what><suffix>" for an argument,
// "result <result> (<prefix><what><suffix>)" for a result. It is spelled out
// only when a message needs it, so that a call that passes its checks builds
// no text.
struct BufferName {
  BufferName(const char* what, const char* prefix = "", const char* suffix = "",  // NOLINT
             int result = -1)
      : what(what), prefix(prefix), suffix(suffix), result(result) {}

  std::string text() const;

  const char* what;
  const char* prefix;
  const char* suffix;
  int result;
};

// One buffer and the element count it must hold; `formula` says how that count
// follows from the problem sizes (for example "n*n").
struct ExpectedCount {
  BufferName name;
  xla::ffi::AnyBuffer::Dimensions dims;
  const char* formula;
  int64_t expected;
};

// First dimension of a vector buffer, or -1 for a rank-0 buffer.
int64_t FirstDimension(xla::ffi::AnyBuffer::Dimensions dims);

// n*m, or -1 when the product does not fit in 64 bits (no buffer can hold it).
int64_t CheckedProduct(int64_t a, int64_t b);

// Checks that q, b and h are vectors whose sizes the solvers can index with
// 32-bit integers, and that every listed buffer holds exactly the expected
// number of elements. Returns success or an InvalidArgument error naming the
// first offending buffer with its expected and received element counts.
xla::ffi::Error CheckSizes(int64_t n, int64_t m, int64_t p,
                           const std::vector<ExpectedCount>& buffers);

}  // namespace cordavex

#endif  // CORDAVEX_FFI_BUFFER_CHECKS_H_
