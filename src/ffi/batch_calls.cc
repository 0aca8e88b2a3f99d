#include "ffi/batch_calls.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/solution.h"
#include "dispatch/derivatives/backward.h"
#include "dispatch/prepared.h"
#include "dispatch/solve.h"
#include "ffi/batch_layout.h"
#include "ffi/encode.h"

namespace ffi = xla::ffi;

namespace cordavex {
namespace {

// The problem sizes, read from the last dimensions of q, b and h.
struct Sizes {
  int64_t n, m, p;
};

// The last dimension of a buffer, or -1 for a rank-0 buffer.
int64_t LastDimension(ffi::AnyBuffer::Dimensions dims) {
  return dims.size() == 0 ? -1 : dims[dims.size() - 1];
}

// Sizes the solvers can count in 32 bits.
ffi::Error CheckSizes(const Sizes& sizes) {
  constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
  if (sizes.n > kMaxSize || sizes.m > kMaxSize || sizes.p > kMaxSize)
    return ffi::Error::InvalidArgument("problem sizes n, m and p must each be below 2^31");
  return ffi::Error::Success();
}

ffi::Error ReadSizes(const ProblemBuffers& problem, Sizes& sizes) {
  sizes = {LastDimension(problem.q.dims), LastDimension(problem.b.dims),
           LastDimension(problem.h.dims)};
  if (sizes.n < 0 || sizes.m < 0 || sizes.p < 0)
    return ffi::Error::InvalidArgument(
        "q, b and h must have rank >= 1; their last dimensions define n, m and p");
  return CheckSizes(sizes);
}

// The sizes of a call without right-hand sides: n from Q, m from the rows of
// A, p from rho.
ffi::Error ReadSizes(const MatrixBuffers& matrices, Sizes& sizes) {
  const auto& A = matrices.A.dims;
  sizes = {LastDimension(matrices.Q.dims), A.size() < 2 ? -1 : A[A.size() - 2],
           LastDimension(matrices.rho.dims)};
  if (sizes.n < 0 || sizes.m < 0 || sizes.p < 0)
    return ffi::Error::InvalidArgument(
        "Q and A must have rank >= 2 and rho rank >= 1: the last dimension of Q, the rows of A "
        "and the last dimension of rho define n, m and p");
  return CheckSizes(sizes);
}

size_t Add(BatchLayout& layout, BufferName name, const BatchBuffer& buffer, CoreShape core,
           const char* formula) {
  return layout.add(name, buffer.dims, buffer.data, core, formula);
}

// The indices of the seven buffers of a problem (or of its gradient) in a
// layout.
struct ProblemSlots {
  size_t Q, q, A, b, G, h, rho;
};

// The name of result number `result`, the gradient of `what`:
// "result <result> (<what> gradient)".
BufferName GradientName(const char* what, int result) { return {what, "", " gradient", result}; }

// Adds a problem's buffers named "Q", "q", ...; or, with a result number,
// its gradient's, named "result <number> (Q gradient)" and so on.
ProblemSlots AddProblem(BatchLayout& layout, const Sizes& s, const ProblemBuffers& buffers,
                        int first = -1) {
  auto name = [&](int offset, const char* what) {
    return first < 0 ? BufferName{what} : GradientName(what, first + offset);
  };
  return {Add(layout, name(0, "Q"), buffers.Q, {s.n, s.n}, "(n, n)"),
          Add(layout, name(1, "q"), buffers.q, {s.n}, "(n,)"),
          Add(layout, name(2, "A"), buffers.A, {s.m, s.n}, "(m, n)"),
          Add(layout, name(3, "b"), buffers.b, {s.m}, "(m,)"),
          Add(layout, name(4, "G"), buffers.G, {s.p, s.n}, "(p, n)"),
          Add(layout, name(5, "h"), buffers.h, {s.p}, "(p,)"),
          Add(layout, name(6, "rho"), buffers.rho, {s.p}, "(p,)")};
}

ProblemView ViewAt(const BatchLayout& layout, const ProblemSlots& slots, const Sizes& s,
                   int64_t i) {
  return ProblemView(s.n, s.m, s.p, layout.at(slots.Q, i), layout.at(slots.q, i),
                     layout.at(slots.A, i), layout.at(slots.b, i), layout.at(slots.G, i),
                     layout.at(slots.h, i), layout.at(slots.rho, i));
}

DataGradients GradientsAt(const BatchLayout& layout, const ProblemSlots& slots, int64_t i) {
  return {layout.at(slots.Q, i),  layout.at(slots.q, i), layout.at(slots.A, i),
          layout.at(slots.b, i),  layout.at(slots.G, i), layout.at(slots.h, i),
          layout.at(slots.rho, i)};
}

// The indices of a problem's four vector gradients in a layout.
struct VectorSlots {
  size_t q, b, h, rho;
};

// Adds the gradients of q, b, h and rho as results 0 to 3.
VectorSlots AddVectorGradients(BatchLayout& layout, const Sizes& s,
                               const VectorGradientBuffers& buffers) {
  return {Add(layout, GradientName("q", 0), buffers.q, {s.n}, "(n,)"),
          Add(layout, GradientName("b", 1), buffers.b, {s.m}, "(m,)"),
          Add(layout, GradientName("h", 2), buffers.h, {s.p}, "(p,)"),
          Add(layout, GradientName("rho", 3), buffers.rho, {s.p}, "(p,)")};
}

VectorGradients VectorGradientsAt(const BatchLayout& layout, const VectorSlots& slots, int64_t i) {
  return {layout.at(slots.q, i), layout.at(slots.b, i), layout.at(slots.h, i),
          layout.at(slots.rho, i)};
}

// The indices of the five buffers of a record in a layout.
struct RecordSlots {
  size_t x, violation, y, violation_dual, z;
};

// Adds a record's buffers named "<prefix>x", "<prefix>violation", ...; with a
// result number `first`, they are that result and the four after it.
RecordSlots AddRecord(BatchLayout& layout, const Sizes& s, const RecordBuffers& buffers,
                      const char* prefix, int first = -1) {
  auto name = [&](int offset, const char* what) {
    return BufferName{what, prefix, "", first < 0 ? -1 : first + offset};
  };
  return {Add(layout, name(0, "x"), buffers.x, {s.n}, "(n,)"),
          Add(layout, name(1, "violation"), buffers.violation, {s.p}, "(p,)"),
          Add(layout, name(2, "y"), buffers.y, {s.m}, "(m,)"),
          Add(layout, name(3, "violation_dual"), buffers.violation_dual, {s.p}, "(p,)"),
          Add(layout, name(4, "z"), buffers.z, {s.p}, "(p,)")};
}

SolutionBuffers BuffersAt(const BatchLayout& layout, const RecordSlots& r, int64_t i) {
  return {layout.at(r.x, i), layout.at(r.violation, i), layout.at(r.y, i),
          layout.at(r.violation_dual, i), layout.at(r.z, i)};
}

RecordView RecordAt(const BatchLayout& layout, const RecordSlots& r, const Sizes& s, int64_t i) {
  return RecordView(s.n, s.m, s.p, layout.at(r.x, i), layout.at(r.violation, i), layout.at(r.y, i),
                    layout.at(r.violation_dual, i), layout.at(r.z, i));
}

// A rejection of problem i; in a batch the message says which problem.
ffi::Error Rejected(const BatchLayout& layout, int64_t i, const std::string& rejection) {
  return ffi::Error::InvalidArgument(layout.rank() == 0 ? rejection
                                                        : rejection + " (problem " +
                                                              std::to_string(i) + " of the batch)");
}

void ForEachProblem(const BatchLayout& layout, const Workers& workers, LoopBody body) {
  ParallelFor(layout.count(), workers.helpers, workers.schedule, body);
}

// Refuses the call when any problem of the batch is one `check` refuses (the
// first in problem order). The checks run over the workers like the solves:
// that of prepared data reads every entry of them. Only a refusal is kept,
// and only while no earlier problem has been refused, so that a batch that
// passes keeps no text for its problems.
template <typename Check>
ffi::Error CheckEveryProblem(const BatchLayout& layout, const Workers& workers,
                             const Check& check) {
  std::mutex mutex;
  int64_t first = layout.count();
  std::string rejection;
  ForEachProblem(layout, workers, [&](int64_t i) {
    std::string refusal = check(i);
    if (refusal.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (i < first) {
      first = i;
      rejection = std::move(refusal);
    }
  });
  if (first == layout.count()) return ffi::Error::Success();
  return Rejected(layout, first, rejection);
}

// The slots of a start point (x0, y0, z0) in a layout.
struct StartSlots {
  size_t x, y, z;
};

StartSlots AddStart(BatchLayout& layout, const Sizes& s, BatchBuffer x0, BatchBuffer y0,
                    BatchBuffer z0) {
  return {Add(layout, {"x0"}, x0, {s.n}, "(n,)"), Add(layout, {"y0"}, y0, {s.m}, "(m,)"),
          Add(layout, {"z0"}, z0, {s.p}, "(p,)")};
}

StartPoint StartAt(const BatchLayout& layout, const StartSlots& slots, const Sizes& s, int64_t i) {
  return StartPoint(s.n, s.m, s.p, layout.at(slots.x, i), layout.at(slots.y, i),
                    layout.at(slots.z, i));
}

// The record's status, iterations and the figures Solve measured.
void WriteStatistics(const Solution& s, const RecordFigures& figures, double* out) {
  out[0] = static_cast<double>(s.status);
  out[1] = s.iterations;
  out[2] = figures.primal_residual;
  out[3] = figures.dual_residual;
  out[4] = figures.gap;
  out[5] = figures.objective;
}

// Reads the batch from buffer `reference` and checks the layout against it,
// then every problem's weights.
ffi::Error CheckBatch(BatchLayout& layout, size_t reference, const ProblemSlots& problem,
                      const Sizes& s, const Options& options, const Workers& workers) {
  ffi::Error checked = layout.check(reference);
  if (checked.failure()) return checked;
  return CheckEveryProblem(layout, workers, [&](int64_t i) {
    return CheckCall(ViewAt(layout, problem, s, i), options);
  });
}

// Whether the whole batch is one problem at one point: every buffer of both
// lends its single piece to the batch.
bool SharesOneRecord(const BatchLayout& layout, const ProblemSlots& problem,
                     const RecordSlots& point) {
  return layout.shared({problem.Q, problem.q, problem.A, problem.b, problem.G, problem.h,
                        problem.rho, point.x, point.violation, point.y, point.violation_dual,
                        point.z});
}

// When every problem of a batch of two or more has the batch's one Q, A, G
// and rho, the part of a solve that depends on them alone (the
// equilibration; for das the factor and the transformed rows too) is the
// same for every problem: it is prepared once, here, and each problem's
// solve reads it, as a prepared solve does, bit for bit what it would have
// computed itself. Empty otherwise: each problem then sets itself up.
std::vector<double> SharedPrepared(const BatchLayout& layout, const ProblemSlots& problem,
                                   const Sizes& s, const Options& options) {
  if (layout.count() < 2 || !layout.shared({problem.Q, problem.A, problem.G, problem.rho}))
    return {};
  std::vector<double> prepared(static_cast<size_t>(PreparedLength(options.method, s.n, s.m, s.p)));
  Prepare(ViewAt(layout, problem, s, 0), options, prepared.data());
  return prepared;
}

// Null for no prepared data.
const double* DataOf(const std::vector<double>& prepared) {
  return prepared.empty() ? nullptr : prepared.data();
}

// Runs of cotangents per worker when a batch shares its record.
constexpr int64_t kRunsPerWorker = 4;

}  // namespace

Workers PoolWorkers(ffi::ThreadPool& pool) {
  return {std::max<int64_t>(pool.num_threads() - 1, 0),
          [&pool](std::function<void()> task) { pool.Schedule(std::move(task)); }};
}

ffi::Error SolveBatch(const ProblemBuffers& buffers, const Options& options,
                      const RecordBuffers& nominal, const RecordBuffers& relaxed,
                      BatchBuffer statistics, const Workers& workers) {
  Sizes s;
  ffi::Error checked = ReadSizes(buffers, s);
  if (checked.failure()) return checked;
  BatchLayout layout;
  const ProblemSlots problem = AddProblem(layout, s, buffers);
  const RecordSlots first = AddRecord(layout, s, nominal, "", 1);
  const RecordSlots second = AddRecord(layout, s, relaxed, "relaxed ", 6);
  const size_t stats =
      Add(layout, {"statistics", "", "", 11}, statistics, {2, kRecordStatistics}, "(2, 6)");
  checked = CheckBatch(layout, stats, problem, s, options, workers);
  if (checked.failure()) return checked;

  const std::vector<double> prepared = SharedPrepared(layout, problem, s, options);
  ForEachProblem(layout, workers, [&](int64_t i) {
    const ProblemView view = ViewAt(layout, problem, s, i);
    ResultFigures figures;
    const Result result = Solve(view, options, nullptr, DataOf(prepared), &figures);
    WriteSolution(result.nominal, s.n, s.m, s.p, BuffersAt(layout, first, i));
    WriteSolution(result.relaxed, s.n, s.m, s.p, BuffersAt(layout, second, i));
    double* out = layout.at(stats, i);
    WriteStatistics(result.nominal, figures.nominal, out);
    WriteStatistics(result.relaxed, figures.relaxed, out + kRecordStatistics);
  });
  return ffi::Error::Success();
}

ffi::Error SolveWarmBatch(const ProblemBuffers& buffers, const Options& options, BatchBuffer x0,
                          BatchBuffer y0, BatchBuffer z0, const RecordBuffers& record,
                          BatchBuffer statistics, const Workers& workers) {
  Sizes s;
  ffi::Error checked = ReadSizes(buffers, s);
  if (checked.failure()) return checked;
  BatchLayout layout;
  const ProblemSlots problem = AddProblem(layout, s, buffers);
  const StartSlots from = AddStart(layout, s, x0, y0, z0);
  const RecordSlots out = AddRecord(layout, s, record, "", 1);
  const size_t stats =
      Add(layout, {"statistics", "", "", 6}, statistics, {kRecordStatistics}, "(6,)");
  checked = CheckBatch(layout, stats, problem, s, options, workers);
  if (checked.failure()) return checked;

  const std::vector<double> prepared = SharedPrepared(layout, problem, s, options);
  ForEachProblem(layout, workers, [&](int64_t i) {
    const StartPoint start = StartAt(layout, from, s, i);
    const ProblemView view = ViewAt(layout, problem, s, i);
    ResultFigures figures;
    const Result result = Solve(view, options, &start, DataOf(prepared), &figures);
    WriteSolution(result.nominal, s.n, s.m, s.p, BuffersAt(layout, out, i));
    WriteStatistics(result.nominal, figures.nominal, layout.at(stats, i));
  });
  return ffi::Error::Success();
}

ffi::Error PrepareBatch(const MatrixBuffers& buffers, const Options& options, BatchBuffer data,
                        const Workers& workers) {
  Sizes s;
  ffi::Error checked = ReadSizes(buffers, s);
  if (checked.failure()) return checked;
  const int64_t length = PreparedLength(options.method, s.n, s.m, s.p);
  if (length < 0) return ffi::Error::InvalidArgument("method must be 0 (das), 1 (pdal) or 2 (ipm)");
  BatchLayout layout;
  const size_t sQ = Add(layout, {"Q"}, buffers.Q, {s.n, s.n}, "(n, n)");
  const size_t sA = Add(layout, {"A"}, buffers.A, {s.m, s.n}, "(m, n)");
  const size_t sG = Add(layout, {"G"}, buffers.G, {s.p, s.n}, "(p, n)");
  const size_t srho = Add(layout, {"rho"}, buffers.rho, {s.p}, "(p,)");
  const size_t sdata =
      Add(layout, {"prepared data", "", "", 0}, data, {length}, "(the prepared length,)");
  checked = layout.check(sdata);
  if (checked.failure()) return checked;
  // The right-hand sides do not enter prepared data; the views read zeros.
  const std::vector<double> zeros(std::max({s.n, s.m, s.p}), 0.0);
  auto view = [&](int64_t i) {
    return ProblemView(s.n, s.m, s.p, layout.at(sQ, i), zeros.data(), layout.at(sA, i),
                       zeros.data(), layout.at(sG, i), zeros.data(), layout.at(srho, i));
  };
  checked =
      CheckEveryProblem(layout, workers, [&](int64_t i) { return CheckCall(view(i), options); });
  if (checked.failure()) return checked;

  ForEachProblem(layout, workers,
                 [&](int64_t i) { Prepare(view(i), options, layout.at(sdata, i)); });
  return ffi::Error::Success();
}

ffi::Error SolvePreparedBatch(BatchBuffer data, const ProblemBuffers& buffers,
                              const Options& options, bool warm, BatchBuffer x0, BatchBuffer y0,
                              BatchBuffer z0, const RecordBuffers& record, BatchBuffer statistics,
                              const Workers& workers) {
  Sizes s;
  ffi::Error checked = ReadSizes(buffers, s);
  if (checked.failure()) return checked;
  BatchLayout layout;
  const int64_t length = LastDimension(data.dims);
  if (length < 0) return ffi::Error::InvalidArgument("prepared data must have rank >= 1");
  const size_t sdata = Add(layout, {"prepared data"}, data, {length}, "(the prepared length,)");
  const ProblemSlots problem = AddProblem(layout, s, buffers);
  const StartSlots from = AddStart(layout, s, x0, y0, z0);
  const RecordSlots out = AddRecord(layout, s, record, "", 1);
  const size_t stats =
      Add(layout, {"statistics", "", "", 6}, statistics, {kRecordStatistics}, "(6,)");
  checked = layout.check(stats);
  if (checked.failure()) return checked;
  // Each problem takes its method and ruiz setting from its own data.
  std::vector<Options> settings(layout.count(), options);
  const auto check = [&](int64_t i) {
    const ProblemView view = ViewAt(layout, problem, s, i);
    const std::string rejection = CheckPrepared(view, layout.at(sdata, i), length, settings[i]);
    return rejection.empty() ? CheckCall(view, settings[i]) : rejection;
  };
  // The checks read the data, Q, A, G and rho alone: when the whole batch
  // shares them, every problem gets the verdict and the settings of the
  // first.
  if (layout.count() > 0 && layout.shared({sdata, problem.Q, problem.A, problem.G, problem.rho})) {
    const std::string rejection = check(0);
    if (!rejection.empty()) return Rejected(layout, 0, rejection);
    std::fill(settings.begin(), settings.end(), settings[0]);
  } else {
    checked = CheckEveryProblem(layout, workers, check);
    if (checked.failure()) return checked;
  }

  ForEachProblem(layout, workers, [&](int64_t i) {
    const StartPoint start = StartAt(layout, from, s, i);
    const ProblemView view = ViewAt(layout, problem, s, i);
    ResultFigures figures;
    const Result result =
        Solve(view, settings[i], warm ? &start : nullptr, layout.at(sdata, i), &figures);
    WriteSolution(result.nominal, s.n, s.m, s.p, BuffersAt(layout, out, i));
    WriteStatistics(result.nominal, figures.nominal, layout.at(stats, i));
  });
  return ffi::Error::Success();
}

namespace {

// The checks and passes of a backward call. `add_results` adds the results
// to the layout and returns the slot the batch is read from and a function
// that writes problem i's gradients from a pass and its cotangent.
template <typename AddResults>
ffi::Error BackwardBatch(const ProblemBuffers& buffers, const RecordBuffers& point,
                         const RecordBuffers& cotangent, int64_t linearisation,
                         const Workers& workers, AddResults add_results) {
  Sizes s;
  ffi::Error checked = ReadSizes(buffers, s);
  if (checked.failure()) return checked;
  BatchLayout layout;
  const ProblemSlots problem = AddProblem(layout, s, buffers);
  const RecordSlots at = AddRecord(layout, s, point, "");
  const RecordSlots bar = AddRecord(layout, s, cotangent, "cotangent ");
  const auto results = add_results(layout, s);
  const auto& write = results.second;
  checked = layout.check(results.first);
  if (checked.failure()) return checked;
  if (linearisation != static_cast<int64_t>(Linearisation::Nominal) &&
      linearisation != static_cast<int64_t>(Linearisation::Relaxed))
    return ffi::Error::InvalidArgument("linearisation must be 0 (nominal) or 1 (relaxed)");

  const Linearisation rule = static_cast<Linearisation>(linearisation);
  if (layout.count() > 1 && SharesOneRecord(layout, problem, at)) {
    // Many cotangents of one record (the rows of a Jacobian, from jax.jacrev
    // or a vmap over cotangents alone): each piece of work factors the
    // adjoint system once for a run of consecutive cotangents. The runs are
    // several per worker, so that a worker the system holds up delays little.
    const ProblemView view = ViewAt(layout, problem, s, 0);
    const RecordView record = RecordAt(layout, at, s, 0);
    const int64_t runs = std::min(layout.count(), kRunsPerWorker * (workers.helpers + 1));
    ParallelFor(runs, workers.helpers, workers.schedule, [&](int64_t run) {
      BackwardPass pass(view, record, rule);
      for (int64_t i = layout.count() * run / runs; i < layout.count() * (run + 1) / runs; ++i)
        write(pass, RecordAt(layout, bar, s, i), i);
    });
    return ffi::Error::Success();
  }
  ForEachProblem(layout, workers, [&](int64_t i) {
    const ProblemView view = ViewAt(layout, problem, s, i);
    const RecordView record = RecordAt(layout, at, s, i);
    BackwardPass pass(view, record, rule);
    write(pass, RecordAt(layout, bar, s, i), i);
  });
  return ffi::Error::Success();
}

}  // namespace

ffi::Error SolveBackwardBatch(const ProblemBuffers& buffers, const RecordBuffers& point,
                              const RecordBuffers& cotangent, int64_t linearisation,
                              const ProblemBuffers& gradient, const Workers& workers) {
  return BackwardBatch(
      buffers, point, cotangent, linearisation, workers, [&](BatchLayout& layout, const Sizes& s) {
        const ProblemSlots out = AddProblem(layout, s, gradient, 1);
        // The batch is read from the gradient of q, whose core is (n,).
        return std::make_pair(out.q,
                              [&layout, out](BackwardPass& pass, const RecordView& bar, int64_t i) {
                                pass.gradients(bar, GradientsAt(layout, out, i));
                              });
      });
}

ffi::Error SolveBackwardVectorsBatch(const ProblemBuffers& buffers, const RecordBuffers& point,
                                     const RecordBuffers& cotangent, int64_t linearisation,
                                     const VectorGradientBuffers& gradient,
                                     const Workers& workers) {
  return BackwardBatch(
      buffers, point, cotangent, linearisation, workers, [&](BatchLayout& layout, const Sizes& s) {
        const VectorSlots out = AddVectorGradients(layout, s, gradient);
        // The batch is read from the gradient of q, whose core is (n,).
        return std::make_pair(out.q,
                              [&layout, out](BackwardPass& pass, const RecordView& bar, int64_t i) {
                                pass.vector_gradients(bar, VectorGradientsAt(layout, out, i));
                              });
      });
}

}  // namespace cordavex
