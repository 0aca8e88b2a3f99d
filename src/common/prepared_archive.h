// A solver's prepared state as one flat array of doubles. A solver lists the
// members that depend only on Q, A, G and rho once, in a template
// `visit_prepared(visit)` that calls visit(member, rows, cols) for each
// matrix, visit(member, size) for each vector, visit(member) for each
// scalar and visit(products, M, rows, cols) for the index of the sparse
// products of a rows x cols matrix M visited before; the three visitors
// below lay out, write and read that list, so that the layout, the writer
// and the reader cannot disagree. A member larger than the list says
// (storage sized for more, such as the working set's) contributes its
// leading block and keeps its size when read.
#ifndef CORDAVEX_COMMON_PREPARED_ARCHIVE_H_
#define CORDAVEX_COMMON_PREPARED_ARCHIVE_H_

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "common/dense.h"
#include "common/sparse_products.h"

namespace cordavex {

// One stretch of the list: `size` doubles from `offset`.
struct PreparedSpan {
  int64_t offset;
  int64_t size;
};

// Lays the list out: the doubles it takes, and the spans of its scalars and
// vectors. Those steer a solve (flags, counts, bounds that are finite or
// not, weights, scalings, the number of equilibration passes); the matrices
// (scaled matrices, factors) are only computed with.
class PreparedLayout {
 public:
  template <typename Member>
  void operator()(const Member&, Eigen::Index rows, Eigen::Index cols) {
    length += rows * cols;
  }
  template <typename Member>
  void operator()(const Member&, Eigen::Index size) {
    add_span(size);
  }
  void operator()(const double&) { add_span(1); }
  void operator()(const SparseProducts&, ConstMatrixRef, Eigen::Index rows, Eigen::Index cols) {
    length += SparseProducts::index_length(rows, cols);
  }

  int64_t length = 0;
  std::vector<PreparedSpan> vectors;

 private:
  void add_span(int64_t size) {
    if (!vectors.empty() && vectors.back().offset + vectors.back().size == length)
      vectors.back().size += size;
    else
      vectors.push_back({length, size});
    length += size;
  }
};

// Copies the members into the array, in order. Every member is at least as
// large as the list gives it.
class PreparedWriter {
 public:
  explicit PreparedWriter(double* out) : out_(out) {}
  template <typename Derived>
  void operator()(const Eigen::MatrixBase<Derived>& member, Eigen::Index rows, Eigen::Index cols) {
    Eigen::Map<Matrix>(out_, rows, cols) = member.topLeftCorner(rows, cols);
    out_ += rows * cols;
  }
  template <typename Derived>
  void operator()(const Eigen::MatrixBase<Derived>& member, Eigen::Index size) {
    Eigen::Map<Vector>(out_, size) = member.head(size);
    out_ += size;
  }
  void operator()(const double& member) { *out_++ = member; }
  void operator()(const SparseProducts& products, ConstMatrixRef, Eigen::Index rows,
                  Eigen::Index cols) {
    products.write_index(out_);
    out_ += SparseProducts::index_length(rows, cols);
  }
  // Just past what was written.
  double* position() const { return out_; }

 private:
  double* out_;
};

// Sizes the members that are smaller than the list gives them and copies
// them from the array; points views (ConstMatrixMap) at it. The solver then
// reads from the array, which must outlive its solve.
class PreparedReader {
 public:
  explicit PreparedReader(const double* in) : in_(in) {}
  void operator()(Matrix& member, Eigen::Index rows, Eigen::Index cols) {
    if (member.rows() < rows || member.cols() < cols) member.resize(rows, cols);
    member.topLeftCorner(rows, cols) = Eigen::Map<const Matrix>(in_, rows, cols);
    in_ += rows * cols;
  }
  // A view is pointed at the array: the member is read in place.
  void operator()(ConstMatrixMap& member, Eigen::Index rows, Eigen::Index cols) {
    new (&member) ConstMatrixMap(in_, rows, cols);
    in_ += rows * cols;
  }
  void operator()(Vector& member, Eigen::Index size) {
    if (member.size() < size) member.resize(size);
    member.head(size) = Eigen::Map<const Vector>(in_, size);
    in_ += size;
  }
  void operator()(double& member) { member = *in_++; }
  void operator()(SparseProducts& products, ConstMatrixRef M, Eigen::Index rows,
                  Eigen::Index cols) {
    products.read_index(M, in_);
    in_ += SparseProducts::index_length(rows, cols);
  }
  // Just past what was read.
  const double* position() const { return in_; }

 private:
  const double* in_;
};

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_PREPARED_ARCHIVE_H_
