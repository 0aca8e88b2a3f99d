// The batched handlers: a batch of problems in one call, solved (or
// differentiated) one problem per piece of work, spread over the threads of
// XLA's intra-op pool with the calling thread working too. Each problem is
// handled exactly as a call of its own would handle it, so its results do not
// depend on the batch or on which thread took it. Every check runs before any
// problem is solved: a rejected call writes nothing.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "common/problem.h"
#include "common/solution.h"
#include "dispatch/backward.h"
#include "dispatch/parallel_for.h"
#include "dispatch/solve.h"
#include "ffi/attributes.h"
#include "ffi/batch_layout.h"
#include "ffi/encode.h"
#include "xla/ffi/api/ffi.h"

namespace ffi = xla::ffi;

namespace cordavex {
namespace {

using F64Buffer = ffi::Buffer<ffi::F64>;
using F64Result = ffi::Result<ffi::Buffer<ffi::F64>>;

// The last dimension of a buffer, or -1 for a rank-0 buffer.
int64_t LastDimension(ffi::AnyBuffer::Dimensions dims) {
  return dims.size() == 0 ? -1 : dims[dims.size() - 1];
}

ffi::Error CheckProblemSizes(int64_t n, int64_t m, int64_t p) {
  if (n < 0 || m < 0 || p < 0)
    return ffi::Error::InvalidArgument(
        "q, b and h must have rank >= 1; their last dimensions define n, m and p");
  constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
  if (n > kMaxSize || m > kMaxSize || p > kMaxSize)
    return ffi::Error::InvalidArgument("problem sizes n, m and p must each be below 2^31");
  return ffi::Error::Success();
}

// The indices of the seven problem buffers in a layout.
struct ProblemSlots {
  size_t Q, q, A, b, G, h, rho;
};

ProblemSlots AddProblem(BatchLayout& layout, int64_t n, int64_t m, int64_t p, F64Buffer& Q,
                        F64Buffer& q, F64Buffer& A, F64Buffer& b, F64Buffer& G, F64Buffer& h,
                        F64Buffer& rho) {
  return {layout.add({"Q"}, Q.dimensions(), Q.typed_data(), {n, n}, "(n, n)"),
          layout.add({"q"}, q.dimensions(), q.typed_data(), {n}, "(n,)"),
          layout.add({"A"}, A.dimensions(), A.typed_data(), {m, n}, "(m, n)"),
          layout.add({"b"}, b.dimensions(), b.typed_data(), {m}, "(m,)"),
          layout.add({"G"}, G.dimensions(), G.typed_data(), {p, n}, "(p, n)"),
          layout.add({"h"}, h.dimensions(), h.typed_data(), {p}, "(p,)"),
          layout.add({"rho"}, rho.dimensions(), rho.typed_data(), {p}, "(p,)")};
}

ProblemView ViewAt(const BatchLayout& layout, const ProblemSlots& s, int64_t n, int64_t m,
                   int64_t p, int64_t i) {
  return ProblemView(n, m, p, layout.at(s.Q, i), layout.at(s.q, i), layout.at(s.A, i),
                     layout.at(s.b, i), layout.at(s.G, i), layout.at(s.h, i), layout.at(s.rho, i));
}

// The indices of the five buffers of a record (x, violation, y,
// violation_dual, z) in a layout.
struct RecordSlots {
  size_t x, violation, y, violation_dual, z;
};

// Adds five buffers named "<prefix>x", "<prefix>violation", ...; when `first`
// is a result number, they are that result and the four after it.
RecordSlots AddRecord(BatchLayout& layout, const char* prefix, int first, int64_t n, int64_t m,
                      int64_t p, ffi::AnyBuffer::Dimensions dx, double* x,
                      ffi::AnyBuffer::Dimensions dv, double* v, ffi::AnyBuffer::Dimensions dy,
                      double* y, ffi::AnyBuffer::Dimensions dvd, double* vd,
                      ffi::AnyBuffer::Dimensions dz, double* z) {
  auto name = [&](int offset, const char* what) {
    return BufferName{what, prefix, "", first < 0 ? -1 : first + offset};
  };
  return {layout.add(name(0, "x"), dx, x, {n}, "(n,)"),
          layout.add(name(1, "violation"), dv, v, {p}, "(p,)"),
          layout.add(name(2, "y"), dy, y, {m}, "(m,)"),
          layout.add(name(3, "violation_dual"), dvd, vd, {p}, "(p,)"),
          layout.add(name(4, "z"), dz, z, {p}, "(p,)")};
}

RecordSlots AddResultRecord(BatchLayout& layout, int first, const char* prefix, int64_t n,
                            int64_t m, int64_t p, F64Result& x, F64Result& v, F64Result& y,
                            F64Result& vd, F64Result& z) {
  return AddRecord(layout, prefix, first, n, m, p, x->dimensions(), x->typed_data(),
                   v->dimensions(), v->typed_data(), y->dimensions(), y->typed_data(),
                   vd->dimensions(), vd->typed_data(), z->dimensions(), z->typed_data());
}

RecordSlots AddArgumentRecord(BatchLayout& layout, const char* prefix, int64_t n, int64_t m,
                              int64_t p, F64Buffer& x, F64Buffer& v, F64Buffer& y, F64Buffer& vd,
                              F64Buffer& z) {
  return AddRecord(layout, prefix, -1, n, m, p, x.dimensions(), x.typed_data(), v.dimensions(),
                   v.typed_data(), y.dimensions(), y.typed_data(), vd.dimensions(), vd.typed_data(),
                   z.dimensions(), z.typed_data());
}

SolutionBuffers BuffersAt(const BatchLayout& layout, const RecordSlots& r, int64_t i) {
  return {layout.at(r.x, i), layout.at(r.violation, i), layout.at(r.y, i),
          layout.at(r.violation_dual, i), layout.at(r.z, i)};
}

RecordView RecordAt(const BatchLayout& layout, const RecordSlots& r, int64_t n, int64_t m,
                    int64_t p, int64_t i) {
  return RecordView(n, m, p, layout.at(r.x, i), layout.at(r.violation, i), layout.at(r.y, i),
                    layout.at(r.violation_dual, i), layout.at(r.z, i));
}

// Refuses the call when any problem of the batch is one CheckCall refuses;
// in a batch the message says which problem.
ffi::Error CheckEveryProblem(const BatchLayout& layout, const ProblemSlots& s, int64_t n, int64_t m,
                             int64_t p, const Options& options) {
  for (int64_t i = 0; i < layout.count(); ++i) {
    const std::string rejection = CheckCall(ViewAt(layout, s, n, m, p, i), options);
    if (rejection.empty()) continue;
    return ffi::Error::InvalidArgument(
        layout.rank() == 0 ? rejection
                           : rejection + " (problem " + std::to_string(i) + " of the batch)");
  }
  return ffi::Error::Success();
}

// Runs body(i) for every problem, on the pool's threads and the caller's.
// XLA sizes its pool to one thread per core and the calling thread works as
// well, so one pool thread is left out: a worker more than there are cores
// would be preempted in the middle of a problem, and the batch would wait for
// that problem at its end.
void ForEachProblem(ffi::ThreadPool& pool, int64_t count,
                    const std::function<void(int64_t)>& body) {
  const Schedule schedule = [&pool](std::function<void()> task) { pool.Schedule(std::move(task)); };
  ParallelFor(count, std::max<int64_t>(pool.num_threads() - 1, 0), schedule, body);
}

ffi::Error SolveBatchImpl(ffi::ThreadPool pool, SolveAttributes attrs, F64Buffer Q, F64Buffer q,
                          F64Buffer A, F64Buffer b, F64Buffer G, F64Buffer h, F64Buffer rho,
                          F64Result x, F64Result v, F64Result y, F64Result vd, F64Result z,
                          F64Result relaxed_x, F64Result relaxed_v, F64Result relaxed_y,
                          F64Result relaxed_vd, F64Result relaxed_z, F64Result stats) {
  const int64_t n = LastDimension(q.dimensions());
  const int64_t m = LastDimension(b.dimensions());
  const int64_t p = LastDimension(h.dimensions());
  ffi::Error checked = CheckProblemSizes(n, m, p);
  if (checked.failure()) return checked;
  BatchLayout layout;
  const ProblemSlots problem = AddProblem(layout, n, m, p, Q, q, A, b, G, h, rho);
  const RecordSlots first = AddResultRecord(layout, 1, "", n, m, p, x, v, y, vd, z);
  const RecordSlots second = AddResultRecord(layout, 6, "relaxed ", n, m, p, relaxed_x, relaxed_v,
                                             relaxed_y, relaxed_vd, relaxed_z);
  const size_t statistics =
      layout.add({"statistics", "", "", 11}, stats->dimensions(), stats->typed_data(), {3}, "(3,)");
  checked = layout.check(statistics);
  if (checked.failure()) return checked;
  const Options options = MakeOptions(attrs);
  checked = CheckEveryProblem(layout, problem, n, m, p, options);
  if (checked.failure()) return checked;

  ForEachProblem(pool, layout.count(), [&](int64_t i) {
    const Result result = Solve(ViewAt(layout, problem, n, m, p, i), options, nullptr);
    WriteSolution(result.nominal, n, m, p, BuffersAt(layout, first, i));
    WriteSolution(result.relaxed, n, m, p, BuffersAt(layout, second, i));
    double* s = layout.at(statistics, i);
    s[0] = result.nominal.solved() ? 1.0 : 0.0;
    s[1] = result.nominal.iterations;
    s[2] = result.relaxed.solved() ? 1.0 : 0.0;
  });
  return ffi::Error::Success();
}

ffi::Error SolveWarmBatchImpl(ffi::ThreadPool pool, SolveWarmAttributes attrs, F64Buffer Q,
                              F64Buffer q, F64Buffer A, F64Buffer b, F64Buffer G, F64Buffer h,
                              F64Buffer rho, F64Buffer x0, F64Buffer y0, F64Buffer z0, F64Result x,
                              F64Result v, F64Result y, F64Result vd, F64Result z,
                              F64Result stats) {
  const int64_t n = LastDimension(q.dimensions());
  const int64_t m = LastDimension(b.dimensions());
  const int64_t p = LastDimension(h.dimensions());
  ffi::Error checked = CheckProblemSizes(n, m, p);
  if (checked.failure()) return checked;
  BatchLayout layout;
  const ProblemSlots problem = AddProblem(layout, n, m, p, Q, q, A, b, G, h, rho);
  const size_t sx = layout.add({"x0"}, x0.dimensions(), x0.typed_data(), {n}, "(n,)");
  const size_t sy = layout.add({"y0"}, y0.dimensions(), y0.typed_data(), {m}, "(m,)");
  const size_t sz = layout.add({"z0"}, z0.dimensions(), z0.typed_data(), {p}, "(p,)");
  const RecordSlots record = AddResultRecord(layout, 1, "", n, m, p, x, v, y, vd, z);
  const size_t statistics =
      layout.add({"statistics", "", "", 6}, stats->dimensions(), stats->typed_data(), {2}, "(2,)");
  checked = layout.check(statistics);
  if (checked.failure()) return checked;
  const Options options = MakeOptions(attrs);
  checked = CheckEveryProblem(layout, problem, n, m, p, options);
  if (checked.failure()) return checked;

  ForEachProblem(pool, layout.count(), [&](int64_t i) {
    const StartPoint start(n, m, p, layout.at(sx, i), layout.at(sy, i), layout.at(sz, i));
    const Result result = Solve(ViewAt(layout, problem, n, m, p, i), options, &start);
    WriteSolution(result.nominal, n, m, p, BuffersAt(layout, record, i));
    double* s = layout.at(statistics, i);
    s[0] = result.nominal.solved() ? 1.0 : 0.0;
    s[1] = result.nominal.iterations;
  });
  return ffi::Error::Success();
}

ffi::Error SolveBackwardImpl(ffi::ThreadPool pool, int64_t linearisation, F64Buffer Q, F64Buffer q,
                             F64Buffer A, F64Buffer b, F64Buffer G, F64Buffer h, F64Buffer rho,
                             F64Buffer x, F64Buffer v, F64Buffer y, F64Buffer vd, F64Buffer z,
                             F64Buffer x_bar, F64Buffer v_bar, F64Buffer y_bar, F64Buffer vd_bar,
                             F64Buffer z_bar, F64Result Q_bar, F64Result q_bar, F64Result A_bar,
                             F64Result b_bar, F64Result G_bar, F64Result h_bar, F64Result rho_bar) {
  const int64_t n = LastDimension(q.dimensions());
  const int64_t m = LastDimension(b.dimensions());
  const int64_t p = LastDimension(h.dimensions());
  ffi::Error checked = CheckProblemSizes(n, m, p);
  if (checked.failure()) return checked;
  BatchLayout layout;
  const ProblemSlots problem = AddProblem(layout, n, m, p, Q, q, A, b, G, h, rho);
  const RecordSlots point = AddArgumentRecord(layout, "", n, m, p, x, v, y, vd, z);
  const RecordSlots cotangent =
      AddArgumentRecord(layout, "cotangent ", n, m, p, x_bar, v_bar, y_bar, vd_bar, z_bar);
  auto result = [&](int number, const char* what, F64Result& r, std::vector<int64_t> core,
                    const char* formula) {
    return layout.add({what, "", " gradient", number}, r->dimensions(), r->typed_data(),
                      std::move(core), formula);
  };
  const ProblemSlots gradient = {
      result(1, "Q", Q_bar, {n, n}, "(n, n)"), result(2, "q", q_bar, {n}, "(n,)"),
      result(3, "A", A_bar, {m, n}, "(m, n)"), result(4, "b", b_bar, {m}, "(m,)"),
      result(5, "G", G_bar, {p, n}, "(p, n)"), result(6, "h", h_bar, {p}, "(p,)"),
      result(7, "rho", rho_bar, {p}, "(p,)")};
  // The batch is read from the gradient of q, whose core is (n,).
  checked = layout.check(gradient.q);
  if (checked.failure()) return checked;
  if (linearisation != static_cast<int64_t>(Linearisation::Nominal) &&
      linearisation != static_cast<int64_t>(Linearisation::Relaxed))
    return ffi::Error::InvalidArgument("linearisation must be 0 (nominal) or 1 (relaxed)");

  ForEachProblem(pool, layout.count(), [&](int64_t i) {
    const DataGradients out{layout.at(gradient.Q, i),  layout.at(gradient.q, i),
                            layout.at(gradient.A, i),  layout.at(gradient.b, i),
                            layout.at(gradient.G, i),  layout.at(gradient.h, i),
                            layout.at(gradient.rho, i)};
    Backward(ViewAt(layout, problem, n, m, p, i), RecordAt(layout, point, n, m, p, i),
             RecordAt(layout, cotangent, n, m, p, i), static_cast<Linearisation>(linearisation),
             out);
  });
  return ffi::Error::Success();
}

}  // namespace
}  // namespace cordavex

// The library is compiled with hidden visibility; these declarations give the
// handler symbols default visibility so that XLA can resolve them.
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveBatch(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveWarmBatch(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveBackward(
    XLA_FFI_CallFrame* call_frame);

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveBatch, cordavex::SolveBatchImpl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attrs<cordavex::SolveAttributes>()
                                  .Arg<cordavex::F64Buffer>()    // Q
                                  .Arg<cordavex::F64Buffer>()    // q
                                  .Arg<cordavex::F64Buffer>()    // A
                                  .Arg<cordavex::F64Buffer>()    // b
                                  .Arg<cordavex::F64Buffer>()    // G
                                  .Arg<cordavex::F64Buffer>()    // h
                                  .Arg<cordavex::F64Buffer>()    // rho
                                  .Ret<cordavex::F64Buffer>()    // x
                                  .Ret<cordavex::F64Buffer>()    // violation
                                  .Ret<cordavex::F64Buffer>()    // y
                                  .Ret<cordavex::F64Buffer>()    // violation_dual
                                  .Ret<cordavex::F64Buffer>()    // z
                                  .Ret<cordavex::F64Buffer>()    // relaxed x
                                  .Ret<cordavex::F64Buffer>()    // relaxed violation
                                  .Ret<cordavex::F64Buffer>()    // relaxed y
                                  .Ret<cordavex::F64Buffer>()    // relaxed violation_dual
                                  .Ret<cordavex::F64Buffer>()    // relaxed z
                                  .Ret<cordavex::F64Buffer>());  // statistics

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveWarmBatch, cordavex::SolveWarmBatchImpl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attrs<cordavex::SolveWarmAttributes>()
                                  .Arg<cordavex::F64Buffer>()    // Q
                                  .Arg<cordavex::F64Buffer>()    // q
                                  .Arg<cordavex::F64Buffer>()    // A
                                  .Arg<cordavex::F64Buffer>()    // b
                                  .Arg<cordavex::F64Buffer>()    // G
                                  .Arg<cordavex::F64Buffer>()    // h
                                  .Arg<cordavex::F64Buffer>()    // rho
                                  .Arg<cordavex::F64Buffer>()    // x0
                                  .Arg<cordavex::F64Buffer>()    // y0
                                  .Arg<cordavex::F64Buffer>()    // z0
                                  .Ret<cordavex::F64Buffer>()    // x
                                  .Ret<cordavex::F64Buffer>()    // violation
                                  .Ret<cordavex::F64Buffer>()    // y
                                  .Ret<cordavex::F64Buffer>()    // violation_dual
                                  .Ret<cordavex::F64Buffer>()    // z
                                  .Ret<cordavex::F64Buffer>());  // statistics

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveBackward, cordavex::SolveBackwardImpl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attr<int64_t>("linearisation")
                                  .Arg<cordavex::F64Buffer>()    // Q
                                  .Arg<cordavex::F64Buffer>()    // q
                                  .Arg<cordavex::F64Buffer>()    // A
                                  .Arg<cordavex::F64Buffer>()    // b
                                  .Arg<cordavex::F64Buffer>()    // G
                                  .Arg<cordavex::F64Buffer>()    // h
                                  .Arg<cordavex::F64Buffer>()    // rho
                                  .Arg<cordavex::F64Buffer>()    // x
                                  .Arg<cordavex::F64Buffer>()    // violation
                                  .Arg<cordavex::F64Buffer>()    // y
                                  .Arg<cordavex::F64Buffer>()    // violation_dual
                                  .Arg<cordavex::F64Buffer>()    // z
                                  .Arg<cordavex::F64Buffer>()    // cotangent of x
                                  .Arg<cordavex::F64Buffer>()    // cotangent of violation
                                  .Arg<cordavex::F64Buffer>()    // cotangent of y
                                  .Arg<cordavex::F64Buffer>()    // cotangent of violation_dual
                                  .Arg<cordavex::F64Buffer>()    // cotangent of z
                                  .Ret<cordavex::F64Buffer>()    // gradient of Q
                                  .Ret<cordavex::F64Buffer>()    // gradient of q
                                  .Ret<cordavex::F64Buffer>()    // gradient of A
                                  .Ret<cordavex::F64Buffer>()    // gradient of b
                                  .Ret<cordavex::F64Buffer>()    // gradient of G
                                  .Ret<cordavex::F64Buffer>()    // gradient of h
                                  .Ret<cordavex::F64Buffer>());  // gradient of rho
