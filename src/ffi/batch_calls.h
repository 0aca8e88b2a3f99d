// The work of the batched handlers once XLA's buffers and thread pool are in
// hand: the checks of the whole call, then one piece of work per problem,
// spread over the pool's threads with the calling thread working too. Each
// problem is handled exactly as a call of its own would handle it, so its
// results do not depend on the batch or on which thread took it. Every check
// runs before any problem is solved: a rejected call writes nothing.
//
// Buffers are described by their dimensions and data alone, so the fuzz
// harness drives these functions with buffers of its own.
#ifndef CORDAVEX_FFI_BATCH_CALLS_H_
#define CORDAVEX_FFI_BATCH_CALLS_H_

#include <cstdint>

#include "common/problem.h"
#include "ffi/parallel_for.h"
#include "xla/ffi/api/ffi.h"

namespace cordavex {

// One argument or result of a batched call: a batch of pieces of one core
// shape (see BatchLayout).
struct BatchBuffer {
  xla::ffi::AnyBuffer::Dimensions dims;
  double* data;
};

// The seven arrays of a problem, or of its gradient.
struct ProblemBuffers {
  BatchBuffer Q, q, A, b, G, h, rho;
};

// The five arrays of a record: x, violation, y, violation_dual, z.
struct RecordBuffers {
  BatchBuffer x, violation, y, violation_dual, z;
};

// Where the pieces of work run: the calling thread, and at most `helpers`
// tasks handed to `schedule`.
struct Workers {
  int64_t helpers;
  Schedule schedule;
};

// The workers of XLA's intra-op pool. XLA sizes its pool to one thread per
// core and the calling thread works as well, so one pool thread is left out:
// a worker more than there are cores would be preempted in the middle of a
// problem, and the batch would wait for that problem at its end.
Workers PoolWorkers(xla::ffi::ThreadPool& pool);

// The statistics of one record: its status (a Status value), the iterations
// its method counted, then the primal residual, the dual residual, the
// duality gap and the objective that MeasureRecord gives it.
inline constexpr int64_t kRecordStatistics = 6;

// Cold solves: each problem's nominal and relaxed records, and their
// statistics, (2, kRecordStatistics) per problem: the nominal record's, then
// the relaxed record's (its iterations are the steps of the relaxation; a
// copy of the nominal record's when no relaxation was made).
xla::ffi::Error SolveBatch(const ProblemBuffers& problem, const Options& options,
                           const RecordBuffers& nominal, const RecordBuffers& relaxed,
                           BatchBuffer statistics, const Workers& workers);

// Warm solves from (x0, y0, z0): each problem's record and its statistics,
// (kRecordStatistics,) per problem.
xla::ffi::Error SolveWarmBatch(const ProblemBuffers& problem, const Options& options,
                               BatchBuffer x0, BatchBuffer y0, BatchBuffer z0,
                               const RecordBuffers& record, BatchBuffer statistics,
                               const Workers& workers);

// The matrices of a problem, which is all that prepared data depend on.
struct MatrixBuffers {
  BatchBuffer Q, A, G, rho;
};

// Prepared data of each problem of Q (..., n, n), A (..., m, n), G (..., p, n)
// and rho (..., p) for options.method and options.ruiz, into `data`
// (..., PreparedLength).
xla::ffi::Error PrepareBatch(const MatrixBuffers& matrices, const Options& options,
                             BatchBuffer data, const Workers& workers);

// Solves with prepared data, from (x0, y0, z0) when `warm`, else cold: each
// problem's record and its statistics, as SolveWarmBatch. The method and the
// ruiz setting are those the data were prepared with; options gives the rest.
xla::ffi::Error SolvePreparedBatch(BatchBuffer data, const ProblemBuffers& problem,
                                   const Options& options, bool warm, BatchBuffer x0,
                                   BatchBuffer y0, BatchBuffer z0, const RecordBuffers& record,
                                   BatchBuffer statistics, const Workers& workers);

// Backward passes: the gradients of each problem's data from a record at its
// point and the record's cotangent, under `linearisation` (0 nominal, 1
// relaxed).
xla::ffi::Error SolveBackwardBatch(const ProblemBuffers& problem, const RecordBuffers& point,
                                   const RecordBuffers& cotangent, int64_t linearisation,
                                   const ProblemBuffers& gradient, const Workers& workers);

// The gradients of a problem that are vectors.
struct VectorGradientBuffers {
  BatchBuffer q, b, h, rho;
};

// The same backward passes writing the gradients of q, b, h and rho alone,
// bit for bit those SolveBackwardBatch writes (see VectorGradients).
xla::ffi::Error SolveBackwardVectorsBatch(const ProblemBuffers& problem, const RecordBuffers& point,
                                          const RecordBuffers& cotangent, int64_t linearisation,
                                          const VectorGradientBuffers& gradient,
                                          const Workers& workers);

}  // namespace cordavex

#endif  // CORDAVEX_FFI_BATCH_CALLS_H_
