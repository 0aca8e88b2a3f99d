// The buffers of a batched call. Every buffer holds a batch of pieces of one
// core shape: Q is (..., n, n), q (..., n). Its leading dimensions match the
// batch's one for one, each either the batch's own size or 1, which lends the
// same piece to the whole batch along that dimension (jax.vmap passes an
// argument it does not map that way, so data shared by a batch is never
// copied). Results have exactly the batch's dimensions.
#ifndef CORDAVEX_FFI_BATCH_LAYOUT_H_
#define CORDAVEX_FFI_BATCH_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ffi/buffer_checks.h"
#include "xla/ffi/api/ffi.h"

namespace cordavex {

// The shape of one piece of a buffer: (n, n) for Q, (n,) for q; no buffer
// has more than two core dimensions.
struct CoreShape {
  CoreShape(int64_t size) : dims{size, 0}, rank(1) {}  // NOLINT: {n} reads as (n,)
  CoreShape(int64_t rows, int64_t cols) : dims{rows, cols}, rank(2) {}

  // The elements of one piece.
  int64_t elements() const { return rank == 1 ? dims[0] : dims[0] * dims[1]; }

  int64_t dims[2];
  size_t rank;
};

class BatchLayout {
 public:
  BatchLayout() { buffers_.reserve(kMostBuffers); }

  // Adds a buffer with its name, dimensions, data, core shape and that
  // shape's formula ("(n, n)"); a result (a name with a result number) may not
  // share pieces. Returns the buffer's index.
  size_t add(BufferName name, xla::ffi::AnyBuffer::Dimensions dims, double* data, CoreShape core,
             const char* formula);

  // Reads the batch from the leading dimensions of buffer `reference` (a
  // result whose core is never empty) and checks every buffer against it;
  // returns success or an INVALID_ARGUMENT error naming the first buffer that
  // does not fit and how.
  xla::ffi::Error check(size_t reference);

  // The number of problems: 1 for a call without batch dimensions, 0 when a
  // batch dimension is 0.
  int64_t count() const { return count_; }
  // The number of batch dimensions.
  size_t rank() const { return shape_.size(); }
  // The start of problem `index`'s piece (index in [0, count)) in buffer
  // `buffer`.
  double* at(size_t buffer, int64_t index) const;
  // Whether buffer `buffer` lends one piece to the whole batch, and whether
  // each of `buffers` does.
  bool shared(size_t buffer) const;
  bool shared(std::initializer_list<size_t> buffers) const;

 private:
  // The most buffers a call has: a backward call's problem, record,
  // cotangent and gradients.
  static constexpr size_t kMostBuffers = 7 + 5 + 5 + 7;

  struct Buffer {
    BufferName name;
    xla::ffi::AnyBuffer::Dimensions dims;
    double* data;
    CoreShape core;
    const char* formula;
  };

  std::vector<Buffer> buffers_;
  // The batch dimensions: the leading dimensions of the reference buffer.
  xla::ffi::AnyBuffer::Dimensions shape_;
  int64_t count_ = 1;
};

}  // namespace cordavex

#endif  // CORDAVEX_FFI_BATCH_LAYOUT_H_
