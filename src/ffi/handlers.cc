// The two exported XLA FFI handlers. Each decodes its call frame through the
// header-only binding, checks every buffer's size against the problem sizes
// read from q, b and h, runs the selected method and writes the records.
#include <cstdint>

#include "common/solution.h"
#include "ffi/buffer_checks.h"
#include "ffi/run_method.h"
#include "xla/ffi/api/ffi.h"

namespace ffi = xla::ffi;

namespace cordavex {
namespace {

using F64Buffer = ffi::Buffer<ffi::F64>;
using F64Result = ffi::Result<ffi::Buffer<ffi::F64>>;

double* Data(F64Result& r) { return r->typed_data(); }

ffi::Error SolveImpl(double eps_abs, int64_t max_iter, int64_t ruiz, double target_kappa,
                     int64_t method, F64Buffer Q, F64Buffer q, F64Buffer A, F64Buffer b,
                     F64Buffer G, F64Buffer h, F64Buffer rho, F64Result x1, F64Result v1,
                     F64Result y1, F64Result vd1, F64Result z1, F64Result x2, F64Result v2,
                     F64Result y2, F64Result vd2, F64Result z2, F64Result stats) {
  const int64_t n = FirstDimension(q.dimensions());
  const int64_t m = FirstDimension(b.dimensions());
  const int64_t p = FirstDimension(h.dimensions());
  ffi::Error checked = CheckSizes(n, m, p,
                                  {{"Q", Q.dimensions(), "n*n", CheckedProduct(n, n)},
                                   {"q", q.dimensions(), "n", n},
                                   {"A", A.dimensions(), "m*n", CheckedProduct(m, n)},
                                   {"b", b.dimensions(), "m", m},
                                   {"G", G.dimensions(), "p*n", CheckedProduct(p, n)},
                                   {"h", h.dimensions(), "p", p},
                                   {"rho", rho.dimensions(), "p", p},
                                   {"result 1 (x)", x1->dimensions(), "n", n},
                                   {"result 2 (violation)", v1->dimensions(), "p", p},
                                   {"result 3 (y)", y1->dimensions(), "m", m},
                                   {"result 4 (violation_dual)", vd1->dimensions(), "p", p},
                                   {"result 5 (z)", z1->dimensions(), "p", p},
                                   {"result 6 (relaxed x)", x2->dimensions(), "n", n},
                                   {"result 7 (relaxed violation)", v2->dimensions(), "p", p},
                                   {"result 8 (relaxed y)", y2->dimensions(), "m", m},
                                   {"result 9 (relaxed violation_dual)", vd2->dimensions(), "p", p},
                                   {"result 10 (relaxed z)", z2->dimensions(), "p", p},
                                   {"result 11 (statistics)", stats->dimensions(), "3", 3}});
  if (checked.failure()) return checked;

  Solution first, second;
  ffi::Error err =
      RunMethod(method, max_iter, ruiz, n, m, eps_abs, target_kappa, p, Q.typed_data(),
                q.typed_data(), A.typed_data(), b.typed_data(), G.typed_data(), h.typed_data(),
                rho.typed_data(), nullptr, nullptr, nullptr, first, second);
  if (err.failure()) return err;
  WriteSolution(first, n, m, p, Data(x1), Data(v1), Data(y1), Data(vd1), Data(z1));
  WriteSolution(second, n, m, p, Data(x2), Data(v2), Data(y2), Data(vd2), Data(z2));
  double* s = Data(stats);
  s[0] = first.solved;
  s[1] = first.iterations;
  s[2] = second.solved;
  return ffi::Error::Success();
}

ffi::Error SolveWarmImpl(double eps_abs, int64_t max_iter, int64_t ruiz, int64_t method,
                         F64Buffer Q, F64Buffer q, F64Buffer A, F64Buffer b, F64Buffer G,
                         F64Buffer h, F64Buffer rho, F64Buffer x0, F64Buffer y0, F64Buffer z0,
                         F64Result x1, F64Result v1, F64Result y1, F64Result vd1, F64Result z1,
                         F64Result stats) {
  const int64_t n = FirstDimension(q.dimensions());
  const int64_t m = FirstDimension(b.dimensions());
  const int64_t p = FirstDimension(h.dimensions());
  if (FirstDimension(x0.dimensions()) != n || FirstDimension(y0.dimensions()) != m ||
      FirstDimension(z0.dimensions()) != p) {
    return ffi::Error::InvalidArgument(
        "warm start (x0, y0, z0) must have shapes (n,), (m,), (p,) matching (q, b, h)");
  }
  ffi::Error checked = CheckSizes(n, m, p,
                                  {{"Q", Q.dimensions(), "n*n", CheckedProduct(n, n)},
                                   {"q", q.dimensions(), "n", n},
                                   {"A", A.dimensions(), "m*n", CheckedProduct(m, n)},
                                   {"b", b.dimensions(), "m", m},
                                   {"G", G.dimensions(), "p*n", CheckedProduct(p, n)},
                                   {"h", h.dimensions(), "p", p},
                                   {"rho", rho.dimensions(), "p", p},
                                   {"x0", x0.dimensions(), "n", n},
                                   {"y0", y0.dimensions(), "m", m},
                                   {"z0", z0.dimensions(), "p", p},
                                   {"result 1 (x)", x1->dimensions(), "n", n},
                                   {"result 2 (violation)", v1->dimensions(), "p", p},
                                   {"result 3 (y)", y1->dimensions(), "m", m},
                                   {"result 4 (violation_dual)", vd1->dimensions(), "p", p},
                                   {"result 5 (z)", z1->dimensions(), "p", p},
                                   {"result 6 (statistics)", stats->dimensions(), "2", 2}});
  if (checked.failure()) return checked;

  Solution first, second;
  ffi::Error err =
      RunMethod(method, max_iter, ruiz, n, m, eps_abs, 0.0, p, Q.typed_data(), q.typed_data(),
                A.typed_data(), b.typed_data(), G.typed_data(), h.typed_data(), rho.typed_data(),
                x0.typed_data(), y0.typed_data(), z0.typed_data(), first, second);
  if (err.failure()) return err;
  WriteSolution(first, n, m, p, Data(x1), Data(v1), Data(y1), Data(vd1), Data(z1));
  double* s = Data(stats);
  s[0] = first.solved;
  s[1] = first.iterations;
  return ffi::Error::Success();
}

}  // namespace
}  // namespace cordavex

// The library is compiled with hidden visibility; these declarations give the
// two handler symbols default visibility so that XLA can resolve them.
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolve(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveWarm(
    XLA_FFI_CallFrame* call_frame);

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolve, cordavex::SolveImpl,
                              ffi::Ffi::Bind()
                                  .Attr<double>("eps_abs")
                                  .Attr<int64_t>("max_iter")
                                  .Attr<int64_t>("ruiz")
                                  .Attr<double>("target_kappa")
                                  .Attr<int64_t>("method")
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

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveWarm, cordavex::SolveWarmImpl,
                              ffi::Ffi::Bind()
                                  .Attr<double>("eps_abs")
                                  .Attr<int64_t>("max_iter")
                                  .Attr<int64_t>("ruiz")
                                  .Attr<int64_t>("method")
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
