/*
 * Works out where each problem of a batch finds its data. A caller registers buffers with add,
 * then runs check, which takes the batch shape from one reference buffer and holds every buffer to
 * it. The methods at and shared rely on that shape, so they are meaningful only after check has
 * succeeded. The layout keeps pointers and never reads or writes the doubles behind them.
 */
#include "ffi/batch_layout.h"

#include <algorithm>
#include <sstream>
#include <string>

namespace cordavex {
namespace {

using Dimensions = xla::ffi::AnyBuffer::Dimensions;

// Follows Python's tuple notation: no sizes give (), one gives (3,), two give (2, 3).
std::string ShapeText(const int64_t* dims, size_t size) {
  std::ostringstream os;
  os << "(";
  for (size_t j = 0; j < size; ++j) os << (j > 0 ? ", " : "") << dims[j];
  os << (size == 1 ? ",)" : ")");
  return os.str();
}

std::string ShapeText(Dimensions dims) { return ShapeText(dims.begin(), dims.size()); }
std::string ShapeText(const CoreShape& core) { return ShapeText(core.dims, core.rank); }

xla::ffi::Error Invalid(const std::string& message) {
  return xla::ffi::Error::InvalidArgument(message);
}

}  // namespace

size_t BatchLayout::add(BufferName name, Dimensions dims, double* data, CoreShape core,
                        const char* formula) {
  buffers_.push_back({name, dims, data, core, formula});
  return buffers_.size() - 1;
}

xla::ffi::Error BatchLayout::check(size_t reference) {
  const Buffer& ref = buffers_[reference];
  if (ref.dims.size() < ref.core.rank)
    return Invalid(ref.name.text() + " must have at least " + std::to_string(ref.core.rank) +
                   " dimension(s), got shape " + ShapeText(ref.dims));
  const size_t k = ref.dims.size() - ref.core.rank;
  shape_ = ref.dims.first(k);
  count_ = 1;
  for (const int64_t d : shape_) count_ = CheckedProduct(count_, d);
  // CheckedProduct keeps a negative count negative, so one test after the loop catches an overflow
  // at any dimension.
  if (count_ < 0)
    return Invalid("the batch " + ShapeText(shape_) + " holds more than 2^63 problems");
  for (const Buffer& b : buffers_) {
    if (b.dims.size() != k + b.core.rank) {
      return Invalid(b.name.text() + " must have shape " + ShapeText(shape_) + " + " + b.formula +
                     " = " + ShapeText(shape_) + " + " + ShapeText(b.core) + ", got " +
                     ShapeText(b.dims));
    }
    for (size_t j = 0; j < b.core.rank; ++j) {
      if (b.dims[k + j] != b.core.dims[j])
        return Invalid(b.name.text() + " must end in " + b.formula + " = " + ShapeText(b.core) +
                       ", got shape " + ShapeText(b.dims));
    }
    // An argument carries result -1. A result must have a piece for every problem, since problems
    // sharing one would overwrite each other.
    const bool result = b.name.result >= 0;
    for (size_t j = 0; j < k; ++j) {
      if (b.dims[j] == shape_[j] || (!result && b.dims[j] == 1)) continue;
      return Invalid(b.name.text() + " has batch dimensions " + ShapeText(b.dims.begin(), k) +
                     ", which do not match the batch " + ShapeText(shape_) +
                     (result ? "" : " (an argument may have 1 where the batch has any size)"));
    }
  }
  return xla::ffi::Error::Success();
}

double* BatchLayout::at(size_t buffer, int64_t index) const {
  const Buffer& b = buffers_[buffer];
  // The pieces are row-major over the batch dimensions; along a dimension of
  // 1 the buffer lends its one piece to the whole batch. One batch dimension
  // (a plain vmap) needs no division.
  if (shape_.size() == 1) return b.data + (b.dims[0] == 1 ? 0 : index * b.core.elements());
  int64_t offset = 0;
  int64_t stride = b.core.elements();
  // Peels the index apart from the last batch dimension. With batch (2, 3), four-element pieces
  // and index 4, dimension 1 gives 4 % 3 = 1, offset 4, and dimension 0 adds 1 * 12: 16 in all, or
  // 4 if the buffer has 1 there.
  for (size_t j = shape_.size(); j-- > 0;) {
    if (b.dims[j] != 1) offset += (index % shape_[j]) * stride;
    index /= shape_[j];
    stride *= b.dims[j];
  }
  return b.data + offset;
}

bool BatchLayout::shared(size_t buffer) const {
  const Dimensions dims = buffers_[buffer].dims;
  // Without batch dimensions the range is empty and all_of answers true.
  return std::all_of(dims.begin(), dims.begin() + rank(), [](int64_t size) { return size == 1; });
}

bool BatchLayout::shared(std::initializer_list<size_t> buffers) const {
  return std::all_of(buffers.begin(), buffers.end(), [this](size_t b) { return shared(b); });
}

}  // namespace cordavex
