// The batched handlers: a batch of problems in one call (see BatchLayout for
// the shapes), solved or differentiated problem by problem over XLA's
// intra-op thread pool (see batch_calls.h). This file binds XLA's buffers,
// attributes and pool to that work.
#include <cstdint>

#include "dispatch/prepared.h"
#include "ffi/attributes.h"
#include "ffi/batch_calls.h"
#include "xla/ffi/api/ffi.h"

namespace ffi = xla::ffi;

namespace cordavex {
namespace {

using F64Buffer = ffi::Buffer<ffi::F64>;
using F64Result = ffi::Result<ffi::Buffer<ffi::F64>>;

// Pairs a buffer's dimensions with its data pointer and copies no numbers, so the batch call works
// on XLA's memory directly. Prepared data pass through here as well as problem data.
BatchBuffer In(F64Buffer& buffer) { return {buffer.dimensions(), buffer.typed_data()}; }
// A result wraps its buffer, hence the arrow. The pointer leads to memory XLA has already
// allocated for the output, so what the batch call writes there is the result and nothing is
// copied back afterwards.
BatchBuffer Out(F64Result& result) { return {result->dimensions(), result->typed_data()}; }

// Parameters follow the binding of CordavexSolveBatch position by position: pool, attributes,
// seven arguments, eleven results. v and vd are the results the binding lists as violation and
// violation_dual. With so many parameters of one type, swapping two of them still compiles and
// silently mixes up the data.
ffi::Error SolveBatchImpl(ffi::ThreadPool pool, SolveBatchAttributes attrs, F64Buffer Q,
                          F64Buffer q, F64Buffer A, F64Buffer b, F64Buffer G, F64Buffer h,
                          F64Buffer rho, F64Result x, F64Result v, F64Result y, F64Result vd,
                          F64Result z, F64Result relaxed_x, F64Result relaxed_v,
                          F64Result relaxed_y, F64Result relaxed_vd, F64Result relaxed_z,
                          F64Result stats) {
  // Each braced group fills one parameter of SolveBatch: the problem, then after the options the
  // solution and the relaxed solution, both in the order x, v, y, vd, z. Whatever error the batch
  // call returns reaches XLA unchanged.
  return SolveBatch(
      {In(Q), In(q), In(A), In(b), In(G), In(h), In(rho)}, MakeOptions(attrs),
      {Out(x), Out(v), Out(y), Out(vd), Out(z)},
      {Out(relaxed_x), Out(relaxed_v), Out(relaxed_y), Out(relaxed_vd), Out(relaxed_z)}, Out(stats),
      PoolWorkers(pool));
}

// Differs from SolveBatchImpl in taking a starting point x0, y0, z0 after the problem and in
// having no relaxed solution among its results, which leaves ten arguments and six results.
ffi::Error SolveWarmBatchImpl(ffi::ThreadPool pool, SolveWarmBatchAttributes attrs, F64Buffer Q,
                              F64Buffer q, F64Buffer A, F64Buffer b, F64Buffer G, F64Buffer h,
                              F64Buffer rho, F64Buffer x0, F64Buffer y0, F64Buffer z0, F64Result x,
                              F64Result v, F64Result y, F64Result vd, F64Result z,
                              F64Result stats) {
  // The starting point goes in as three separate buffers, not as a braced group, and there is none
  // for v or vd.
  return SolveWarmBatch({In(Q), In(q), In(A), In(b), In(G), In(h), In(rho)}, MakeOptions(attrs),
                        In(x0), In(y0), In(z0), {Out(x), Out(v), Out(y), Out(vd), Out(z)},
                        Out(stats), PoolWorkers(pool));
}

// Takes the problem, a solution of it and one cotangent per solution part, and returns a gradient
// for each of the seven problem buffers. That makes 24 buffers, the number BatchLayout reserves
// room for.
ffi::Error SolveBackwardImpl(ffi::ThreadPool pool, int64_t linearisation, F64Buffer Q, F64Buffer q,
                             F64Buffer A, F64Buffer b, F64Buffer G, F64Buffer h, F64Buffer rho,
                             F64Buffer x, F64Buffer v, F64Buffer y, F64Buffer vd, F64Buffer z,
                             F64Buffer x_bar, F64Buffer v_bar, F64Buffer y_bar, F64Buffer vd_bar,
                             F64Buffer z_bar, F64Result Q_bar, F64Result q_bar, F64Result A_bar,
                             F64Result b_bar, F64Result G_bar, F64Result h_bar, F64Result rho_bar) {
  // The solution and the cotangents have the same five-part order, so exchanging the two groups
  // would still compile. linearisation is handed on as a plain integer, with no check and no
  // MakeOptions step here.
  return SolveBackwardBatch(
      {In(Q), In(q), In(A), In(b), In(G), In(h), In(rho)}, {In(x), In(v), In(y), In(vd), In(z)},
      {In(x_bar), In(v_bar), In(y_bar), In(vd_bar), In(z_bar)}, linearisation,
      {Out(Q_bar), Out(q_bar), Out(A_bar), Out(b_bar), Out(G_bar), Out(h_bar), Out(rho_bar)},
      PoolWorkers(pool));
}

// Takes the same seventeen arguments in the same order as SolveBackwardImpl, so a caller can
// choose between the two by target name and results alone.
ffi::Error SolveBackwardVectorsImpl(ffi::ThreadPool pool, int64_t linearisation, F64Buffer Q,
                                    F64Buffer q, F64Buffer A, F64Buffer b, F64Buffer G, F64Buffer h,
                                    F64Buffer rho, F64Buffer x, F64Buffer v, F64Buffer y,
                                    F64Buffer vd, F64Buffer z, F64Buffer x_bar, F64Buffer v_bar,
                                    F64Buffer y_bar, F64Buffer vd_bar, F64Buffer z_bar,
                                    F64Result q_bar, F64Result b_bar, F64Result h_bar,
                                    F64Result rho_bar) {
  // The matrices stay among the inputs although no matrix gradient comes out. The result group
  // keeps the order of the full call with Q_bar, A_bar and G_bar left out.
  return SolveBackwardVectorsBatch(
      {In(Q), In(q), In(A), In(b), In(G), In(h), In(rho)}, {In(x), In(v), In(y), In(vd), In(z)},
      {In(x_bar), In(v_bar), In(y_bar), In(vd_bar), In(z_bar)}, linearisation,
      {Out(q_bar), Out(b_bar), Out(h_bar), Out(rho_bar)}, PoolWorkers(pool));
}

// q, b and h are absent, so the prepared data can depend only on the matrices, rho and the
// options. Data from one call can therefore go to solves whose q, b and h differ.
ffi::Error PrepareImpl(ffi::ThreadPool pool, PrepareAttributes attrs, F64Buffer Q, F64Buffer A,
                       F64Buffer G, F64Buffer rho, F64Result data) {
  // XLA allocates the output before the handler runs, so its length must have been settled
  // beforehand; CordavexPreparedLength supplies it.
  return PrepareBatch({In(Q), In(A), In(G), In(rho)}, MakeOptions(attrs), Out(data),
                      PoolWorkers(pool));
}

// The prepared data lead the argument list, and the full problem still follows, Q, A, G and rho
// included. Whether to start warm is an attribute here, while the solves without prepared data
// have a separate handler for each case.
ffi::Error SolvePreparedImpl(ffi::ThreadPool pool, SolvePreparedAttributes attrs, F64Buffer data,
                             F64Buffer Q, F64Buffer q, F64Buffer A, F64Buffer b, F64Buffer G,
                             F64Buffer h, F64Buffer rho, F64Buffer x0, F64Buffer y0, F64Buffer z0,
                             F64Result x, F64Result v, F64Result y, F64Result vd, F64Result z,
                             F64Result stats) {
  // warm arrives as a number, and any nonzero value turns the warm start on. x0, y0 and z0 are
  // passed either way, because the binding has a fixed number of arguments; a cold call must still
  // supply three buffers.
  return SolvePreparedBatch(In(data), {In(Q), In(q), In(A), In(b), In(G), In(h), In(rho)},
                            MakeOptions(attrs), attrs.warm != 0, In(x0), In(y0), In(z0),
                            {Out(x), Out(v), Out(y), Out(vd), Out(z)}, Out(stats),
                            PoolWorkers(pool));
}

}  // namespace
}  // namespace cordavex

// The length of the prepared data of a problem of sizes n, m, p for `method`
// (-1 for a value that names no method): Python sizes the result of
// CordavexPrepare with it while tracing.
extern "C" __attribute__((visibility("default"))) int64_t CordavexPreparedLength(int64_t method,
                                                                                 int64_t n,
                                                                                 int64_t m,
                                                                                 int64_t p) {
  // The sizes are plain integers from the caller, not read from buffers, so they are tested here.
  // Zero passes. A negative size gives the same -1 as an unknown method, which leaves the caller
  // one value to test.
  if (n < 0 || m < 0 || p < 0) return -1;
  // The cast converts the number without checking that it names a method, so it is PreparedLength
  // that must answer -1 for one that does not.
  return cordavex::PreparedLength(static_cast<cordavex::Method>(method), n, m, p);
}

// The library is compiled with hidden visibility; these declarations give the
// handler symbols default visibility so that XLA can resolve them.
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveBatch(
    XLA_FFI_CallFrame* call_frame);
// The name must match the first argument of the handler macro further down. The macro sets no
// visibility of its own, so with a different spelling here the definition would stay hidden.
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveWarmBatch(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveBackward(
    XLA_FFI_CallFrame* call_frame);
// A further handler needs the same three pieces: an Impl function, a declaration like this one and
// a macro with its binding.
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveBackwardVectors(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexPrepare(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolvePrepared(
    XLA_FFI_CallFrame* call_frame);

// The macro defines the C function that XLA calls: it decodes the call frame by this binding, runs
// SolveBatchImpl and turns the returned Error into an XLA_FFI_Error pointer, null on success. Arg
// and Ret are matched by position, and a call with the wrong number of buffers or an element type
// other than F64 is refused before SolveBatchImpl starts. The trailing names are comments and
// check nothing.
XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveBatch, cordavex::SolveBatchImpl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attrs<cordavex::SolveBatchAttributes>()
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

// Attrs decodes the named attributes into one struct, so a new attribute changes that struct and
// the callers, not this list. The starting point comes after rho, and statistics directly follow
// z.
XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveWarmBatch, cordavex::SolveWarmBatchImpl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attrs<cordavex::SolveWarmBatchAttributes>()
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

// Reads one attribute by name, so the string has to equal the name the caller sets, and the value
// has to be a 64-bit integer. The arguments form three runs: seven for the problem, five for the
// solution, five cotangents. The gradients then repeat the order of the problem.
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

// The backward pass's gradients of q, b, h and rho alone: the package forms
// those of Q, A and G from them (see VectorGradients), so that XLA computes
// none that a program does not read.
XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveBackwardVectors, cordavex::SolveBackwardVectorsImpl,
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
                                  .Ret<cordavex::F64Buffer>()    // gradient of q
                                  .Ret<cordavex::F64Buffer>()    // gradient of b
                                  .Ret<cordavex::F64Buffer>()    // gradient of h
                                  .Ret<cordavex::F64Buffer>());  // gradient of rho

// The result here and the first argument of CordavexSolvePrepared are both F64, so the data pass
// from one call to the other without conversion.
XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexPrepare, cordavex::PrepareImpl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attrs<cordavex::PrepareAttributes>()
                                  .Arg<cordavex::F64Buffer>()    // Q
                                  .Arg<cordavex::F64Buffer>()    // A
                                  .Arg<cordavex::F64Buffer>()    // G
                                  .Arg<cordavex::F64Buffer>()    // rho
                                  .Ret<cordavex::F64Buffer>());  // prepared data

// Eleven arguments, one more than the warm solve: the prepared data come first and shift every
// other position by one. The six results have the order of CordavexSolveWarmBatch, so code that
// reads them can serve both.
XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolvePrepared, cordavex::SolvePreparedImpl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::ThreadPool>()
                                  .Attrs<cordavex::SolvePreparedAttributes>()
                                  .Arg<cordavex::F64Buffer>()    // prepared data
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
