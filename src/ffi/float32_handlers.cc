// The float32 handlers: the batched calls of batched_handlers.cc for a
// caller whose arrays are float32 (a JAX program without 64-bit types). The
// library computes in double whatever the caller's type, so each handler
// widens its float32 arguments to double once, runs the same batch call as
// its float64 twin (same checks, same messages, same work), and rounds the
// results to float32 once that call has succeeded. Widening is exact, so a
// float32 problem is solved exactly as the float64 handlers solve the same
// values.
//
// Prepared data are doubles whose bits must survive untouched: they travel
// as a float64 array (..., length) where the caller has 64-bit types, and as
// a uint32 array (..., length, 2) holding the same bytes where it has not.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "ffi/attributes.h"
#include "ffi/batch_calls.h"
#include "xla/ffi/api/ffi.h"

namespace ffi = xla::ffi;

namespace cordavex {
namespace {

using F32Buffer = ffi::Buffer<ffi::F32>;
using F32Result = ffi::Result<ffi::Buffer<ffi::F32>>;

// The doubles one call works on: a widened copy of each float32 argument,
// and a double buffer for each float32 result, rounded into it by `finish`.
class Widened {
 public:
  BatchBuffer in(const F32Buffer& buffer) {
    std::vector<double>& copy = store(buffer.element_count());
    std::copy_n(buffer.typed_data(), copy.size(), copy.data());
    return {buffer.dimensions(), copy.data()};
  }

  BatchBuffer out(F32Result& result) {
    std::vector<double>& copy = store(result->element_count());
    rounded_.push_back({copy.data(), result->typed_data(), copy.size()});
    return {result->dimensions(), copy.data()};
  }

  // Rounds every result to the nearest float32 when the call succeeded; a
  // refused call writes nothing, as its float64 twin does.
  ffi::Error finish(ffi::Error error) const {
    if (error.failure()) return error;
    for (const Rounded& r : rounded_)
      std::transform(r.from, r.from + r.count, r.to,
                     [](double value) { return static_cast<float>(value); });
    return error;
  }

 private:
  struct Rounded {
    const double* from;
    float* to;
    size_t count;
  };

  // A deque keeps each copy where it is while more are added.
  std::vector<double>& store(size_t count) { return copies_.emplace_back(count); }

  std::deque<std::vector<double>> copies_;
  std::vector<Rounded> rounded_;
};

// Prepared data as the batch calls read them: doubles of dimensions
// (..., length). A float64 buffer is used in place; the bytes of a uint32
// buffer (..., length, 2) are copied to doubles, since nothing promises that
// its data are aligned for them, and copied back by `finish` for a result.
class PreparedBytes {
 public:
  ffi::Error bind(const ffi::AnyBuffer& buffer, bool result) {
    const ffi::AnyBuffer::Dimensions dims = buffer.dimensions();
    if (buffer.element_type() == ffi::DataType::F64) {
      view_ = {dims, static_cast<double*>(buffer.untyped_data())};
      return ffi::Error::Success();
    }
    if (buffer.element_type() != ffi::DataType::U32 || dims.size() < 2 ||
        dims[dims.size() - 1] != 2)
      return ffi::Error::InvalidArgument(
          "prepared data must be float64 (..., length) or uint32 (..., length, 2) holding the "
          "same bytes");
    copy_.resize(buffer.element_count() / 2);
    if (!result) std::memcpy(copy_.data(), buffer.untyped_data(), copy_.size() * sizeof(double));
    bytes_ = buffer.untyped_data();
    view_ = {dims.first(dims.size() - 1), copy_.data()};
    return ffi::Error::Success();
  }

  BatchBuffer view() const { return view_; }

  // Copies the doubles back into a uint32 result once the call succeeded.
  ffi::Error finish(ffi::Error error) const {
    if (error.success() && bytes_ != nullptr)
      std::memcpy(bytes_, copy_.data(), copy_.size() * sizeof(double));
    return error;
  }

 private:
  BatchBuffer view_{};
  std::vector<double> copy_;
  void* bytes_ = nullptr;
};

ffi::Error SolveBatchF32Impl(ffi::ThreadPool pool, SolveBatchAttributes attrs, F32Buffer Q,
                             F32Buffer q, F32Buffer A, F32Buffer b, F32Buffer G, F32Buffer h,
                             F32Buffer rho, F32Result x, F32Result v, F32Result y, F32Result vd,
                             F32Result z, F32Result relaxed_x, F32Result relaxed_v,
                             F32Result relaxed_y, F32Result relaxed_vd, F32Result relaxed_z,
                             F32Result stats) {
  Widened w;
  return w.finish(SolveBatch(
      {w.in(Q), w.in(q), w.in(A), w.in(b), w.in(G), w.in(h), w.in(rho)}, MakeOptions(attrs),
      {w.out(x), w.out(v), w.out(y), w.out(vd), w.out(z)},
      {w.out(relaxed_x), w.out(relaxed_v), w.out(relaxed_y), w.out(relaxed_vd), w.out(relaxed_z)},
      w.out(stats), PoolWorkers(pool)));
}

ffi::Error SolveWarmBatchF32Impl(ffi::ThreadPool pool, SolveWarmBatchAttributes attrs, F32Buffer Q,
                                 F32Buffer q, F32Buffer A, F32Buffer b, F32Buffer G, F32Buffer h,
                                 F32Buffer rho, F32Buffer x0, F32Buffer y0, F32Buffer z0,
                                 F32Result x, F32Result v, F32Result y, F32Result vd, F32Result z,
                                 F32Result stats) {
  Widened w;
  return w.finish(SolveWarmBatch({w.in(Q), w.in(q), w.in(A), w.in(b), w.in(G), w.in(h), w.in(rho)},
                                 MakeOptions(attrs), w.in(x0), w.in(y0), w.in(z0),
                                 {w.out(x), w.out(v), w.out(y), w.out(vd), w.out(z)}, w.out(stats),
                                 PoolWorkers(pool)));
}

ffi::Error SolveBackwardF32Impl(ffi::ThreadPool pool, int64_t linearisation, F32Buffer Q,
                                F32Buffer q, F32Buffer A, F32Buffer b, F32Buffer G, F32Buffer h,
                                F32Buffer rho, F32Buffer x, F32Buffer v, F32Buffer y, F32Buffer vd,
                                F32Buffer z, F32Buffer x_bar, F32Buffer v_bar, F32Buffer y_bar,
                                F32Buffer vd_bar, F32Buffer z_bar, F32Result Q_bar, F32Result q_bar,
                                F32Result A_bar, F32Result b_bar, F32Result G_bar, F32Result h_bar,
                                F32Result rho_bar) {
  Widened w;
  return w.finish(SolveBackwardBatch(
      {w.in(Q), w.in(q), w.in(A), w.in(b), w.in(G), w.in(h), w.in(rho)},
      {w.in(x), w.in(v), w.in(y), w.in(vd), w.in(z)},
      {w.in(x_bar), w.in(v_bar), w.in(y_bar), w.in(vd_bar), w.in(z_bar)}, linearisation,
      {w.out(Q_bar), w.out(q_bar), w.out(A_bar), w.out(b_bar), w.out(G_bar), w.out(h_bar),
       w.out(rho_bar)},
      PoolWorkers(pool)));
}

ffi::Error SolveBackwardVectorsF32Impl(ffi::ThreadPool pool, int64_t linearisation, F32Buffer Q,
                                       F32Buffer q, F32Buffer A, F32Buffer b, F32Buffer G,
                                       F32Buffer h, F32Buffer rho, F32Buffer x, F32Buffer v,
                                       F32Buffer y, F32Buffer vd, F32Buffer z, F32Buffer x_bar,
                                       F32Buffer v_bar, F32Buffer y_bar, F32Buffer vd_bar,
                                       F32Buffer z_bar, F32Result q_bar, F32Result b_bar,
                                       F32Result h_bar, F32Result rho_bar) {
  Widened w;
  return w.finish(SolveBackwardVectorsBatch(
      {w.in(Q), w.in(q), w.in(A), w.in(b), w.in(G), w.in(h), w.in(rho)},
      {w.in(x), w.in(v), w.in(y), w.in(vd), w.in(z)},
      {w.in(x_bar), w.in(v_bar), w.in(y_bar), w.in(vd_bar), w.in(z_bar)}, linearisation,
      {w.out(q_bar), w.out(b_bar), w.out(h_bar), w.out(rho_bar)}, PoolWorkers(pool)));
}

ffi::Error PrepareF32Impl(ffi::ThreadPool pool, PrepareAttributes attrs, F32Buffer Q, F32Buffer A,
                          F32Buffer G, F32Buffer rho, ffi::Result<ffi::AnyBuffer> data) {
  PreparedBytes out;
  ffi::Error bound = out.bind(*data, true);
  if (bound.failure()) return bound;
  Widened w;
  return out.finish(PrepareBatch({w.in(Q), w.in(A), w.in(G), w.in(rho)}, MakeOptions(attrs),
                                 out.view(), PoolWorkers(pool)));
}

ffi::Error SolvePreparedF32Impl(ffi::ThreadPool pool, SolvePreparedAttributes attrs,
                                ffi::AnyBuffer data, F32Buffer Q, F32Buffer q, F32Buffer A,
                                F32Buffer b, F32Buffer G, F32Buffer h, F32Buffer rho, F32Buffer x0,
                                F32Buffer y0, F32Buffer z0, F32Result x, F32Result v, F32Result y,
                                F32Result vd, F32Result z, F32Result stats) {
  PreparedBytes in;
  ffi::Error bound = in.bind(data, false);
  if (bound.failure()) return bound;
  Widened w;
  return w.finish(SolvePreparedBatch(
      in.view(), {w.in(Q), w.in(q), w.in(A), w.in(b), w.in(G), w.in(h), w.in(rho)},
      MakeOptions(attrs), attrs.warm != 0, w.in(x0), w.in(y0), w.in(z0),
      {w.out(x), w.out(v), w.out(y), w.out(vd), w.out(z)}, w.out(stats), PoolWorkers(pool)));
}

}  // namespace
}  // namespace cordavex

// The library is compiled with hidden visibility; these declarations give the
// handler symbols default visibility so that XLA can resolve them.
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveBatchF32(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveWarmBatchF32(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveBackwardF32(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveBackwardVectorsF32(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexPrepareF32(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolvePreparedF32(
    XLA_FFI_CallFrame* call_frame);

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveBatchF32, cordavex::SolveBatchF32Impl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attrs<cordavex::SolveBatchAttributes>()
                                  .Arg<cordavex::F32Buffer>()    // Q
                                  .Arg<cordavex::F32Buffer>()    // q
                                  .Arg<cordavex::F32Buffer>()    // A
                                  .Arg<cordavex::F32Buffer>()    // b
                                  .Arg<cordavex::F32Buffer>()    // G
                                  .Arg<cordavex::F32Buffer>()    // h
                                  .Arg<cordavex::F32Buffer>()    // rho
                                  .Ret<cordavex::F32Buffer>()    // x
                                  .Ret<cordavex::F32Buffer>()    // violation
                                  .Ret<cordavex::F32Buffer>()    // y
                                  .Ret<cordavex::F32Buffer>()    // violation_dual
                                  .Ret<cordavex::F32Buffer>()    // z
                                  .Ret<cordavex::F32Buffer>()    // relaxed x
                                  .Ret<cordavex::F32Buffer>()    // relaxed violation
                                  .Ret<cordavex::F32Buffer>()    // relaxed y
                                  .Ret<cordavex::F32Buffer>()    // relaxed violation_dual
                                  .Ret<cordavex::F32Buffer>()    // relaxed z
                                  .Ret<cordavex::F32Buffer>());  // statistics

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveWarmBatchF32, cordavex::SolveWarmBatchF32Impl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attrs<cordavex::SolveWarmBatchAttributes>()
                                  .Arg<cordavex::F32Buffer>()    // Q
                                  .Arg<cordavex::F32Buffer>()    // q
                                  .Arg<cordavex::F32Buffer>()    // A
                                  .Arg<cordavex::F32Buffer>()    // b
                                  .Arg<cordavex::F32Buffer>()    // G
                                  .Arg<cordavex::F32Buffer>()    // h
                                  .Arg<cordavex::F32Buffer>()    // rho
                                  .Arg<cordavex::F32Buffer>()    // x0
                                  .Arg<cordavex::F32Buffer>()    // y0
                                  .Arg<cordavex::F32Buffer>()    // z0
                                  .Ret<cordavex::F32Buffer>()    // x
                                  .Ret<cordavex::F32Buffer>()    // violation
                                  .Ret<cordavex::F32Buffer>()    // y
                                  .Ret<cordavex::F32Buffer>()    // violation_dual
                                  .Ret<cordavex::F32Buffer>()    // z
                                  .Ret<cordavex::F32Buffer>());  // statistics

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveBackwardF32, cordavex::SolveBackwardF32Impl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attr<int64_t>("linearisation")
                                  .Arg<cordavex::F32Buffer>()    // Q
                                  .Arg<cordavex::F32Buffer>()    // q
                                  .Arg<cordavex::F32Buffer>()    // A
                                  .Arg<cordavex::F32Buffer>()    // b
                                  .Arg<cordavex::F32Buffer>()    // G
                                  .Arg<cordavex::F32Buffer>()    // h
                                  .Arg<cordavex::F32Buffer>()    // rho
                                  .Arg<cordavex::F32Buffer>()    // x
                                  .Arg<cordavex::F32Buffer>()    // violation
                                  .Arg<cordavex::F32Buffer>()    // y
                                  .Arg<cordavex::F32Buffer>()    // violation_dual
                                  .Arg<cordavex::F32Buffer>()    // z
                                  .Arg<cordavex::F32Buffer>()    // cotangent of x
                                  .Arg<cordavex::F32Buffer>()    // cotangent of violation
                                  .Arg<cordavex::F32Buffer>()    // cotangent of y
                                  .Arg<cordavex::F32Buffer>()    // cotangent of violation_dual
                                  .Arg<cordavex::F32Buffer>()    // cotangent of z
                                  .Ret<cordavex::F32Buffer>()    // gradient of Q
                                  .Ret<cordavex::F32Buffer>()    // gradient of q
                                  .Ret<cordavex::F32Buffer>()    // gradient of A
                                  .Ret<cordavex::F32Buffer>()    // gradient of b
                                  .Ret<cordavex::F32Buffer>()    // gradient of G
                                  .Ret<cordavex::F32Buffer>()    // gradient of h
                                  .Ret<cordavex::F32Buffer>());  // gradient of rho

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveBackwardVectorsF32,
                              cordavex::SolveBackwardVectorsF32Impl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attr<int64_t>("linearisation")
                                  .Arg<cordavex::F32Buffer>()    // Q
                                  .Arg<cordavex::F32Buffer>()    // q
                                  .Arg<cordavex::F32Buffer>()    // A
                                  .Arg<cordavex::F32Buffer>()    // b
                                  .Arg<cordavex::F32Buffer>()    // G
                                  .Arg<cordavex::F32Buffer>()    // h
                                  .Arg<cordavex::F32Buffer>()    // rho
                                  .Arg<cordavex::F32Buffer>()    // x
                                  .Arg<cordavex::F32Buffer>()    // violation
                                  .Arg<cordavex::F32Buffer>()    // y
                                  .Arg<cordavex::F32Buffer>()    // violation_dual
                                  .Arg<cordavex::F32Buffer>()    // z
                                  .Arg<cordavex::F32Buffer>()    // cotangent of x
                                  .Arg<cordavex::F32Buffer>()    // cotangent of violation
                                  .Arg<cordavex::F32Buffer>()    // cotangent of y
                                  .Arg<cordavex::F32Buffer>()    // cotangent of violation_dual
                                  .Arg<cordavex::F32Buffer>()    // cotangent of z
                                  .Ret<cordavex::F32Buffer>()    // gradient of q
                                  .Ret<cordavex::F32Buffer>()    // gradient of b
                                  .Ret<cordavex::F32Buffer>()    // gradient of h
                                  .Ret<cordavex::F32Buffer>());  // gradient of rho

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexPrepareF32, cordavex::PrepareF32Impl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attrs<cordavex::PrepareAttributes>()
                                  .Arg<cordavex::F32Buffer>()  // Q
                                  .Arg<cordavex::F32Buffer>()  // A
                                  .Arg<cordavex::F32Buffer>()  // G
                                  .Arg<cordavex::F32Buffer>()  // rho
                                  .Ret<ffi::AnyBuffer>());     // prepared data

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolvePreparedF32, cordavex::SolvePreparedF32Impl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attrs<cordavex::SolvePreparedAttributes>()
                                  .Arg<ffi::AnyBuffer>()         // prepared data
                                  .Arg<cordavex::F32Buffer>()    // Q
                                  .Arg<cordavex::F32Buffer>()    // q
                                  .Arg<cordavex::F32Buffer>()    // A
                                  .Arg<cordavex::F32Buffer>()    // b
                                  .Arg<cordavex::F32Buffer>()    // G
                                  .Arg<cordavex::F32Buffer>()    // h
                                  .Arg<cordavex::F32Buffer>()    // rho
                                  .Arg<cordavex::F32Buffer>()    // x0
                                  .Arg<cordavex::F32Buffer>()    // y0
                                  .Arg<cordavex::F32Buffer>()    // z0
                                  .Ret<cordavex::F32Buffer>()    // x
                                  .Ret<cordavex::F32Buffer>()    // violation
                                  .Ret<cordavex::F32Buffer>()    // y
                                  .Ret<cordavex::F32Buffer>()    // violation_dual
                                  .Ret<cordavex::F32Buffer>()    // z
                                  .Ret<cordavex::F32Buffer>());  // statistics
