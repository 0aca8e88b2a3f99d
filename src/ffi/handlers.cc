// The two exported XLA FFI handlers of one problem: the cold and the warm
// solve. Each decodes its call frame through the header-only binding, checks
// every buffer's size against the problem sizes read from q, b and h, hands the
// call to the dispatcher and writes the records it returns.
#include <cstdint>
#include <string>
#include <vector>

#include "common/problem.h"
#include "common/solution.h"
#include "dispatch/solve.h"
#include "ffi/attributes.h"
#include "ffi/buffer_checks.h"
#include "ffi/encode.h"
#include "xla/ffi/api/ffi.h"

namespace ffi = xla::ffi;

namespace cordavex {
namespace {

using F64Buffer = ffi::Buffer<ffi::F64>;
using F64Result = ffi::Result<ffi::Buffer<ffi::F64>>;

// Carries only the sizes and bare pointers, with no buffer lengths, so both handlers call it after
// CheckSizes has passed. The pointers all have the same type, so their order here is what ties
// each one to its role.
ProblemView View(int64_t n, int64_t m, int64_t p, const F64Buffer& Q, const F64Buffer& q,
                 const F64Buffer& A, const F64Buffer& b, const F64Buffer& G, const F64Buffer& h,
                 const F64Buffer& rho) {
  return ProblemView(n, m, p, Q.typed_data(), q.typed_data(), A.typed_data(), b.typed_data(),
                     G.typed_data(), h.typed_data(), rho.typed_data());
}

// The braces fill SolutionBuffers by position with five pointers of one type. Swapping two of
// them, such as violation and z, would still compile and would send a record to the wrong result.
SolutionBuffers Buffers(F64Result& x, F64Result& violation, F64Result& y, F64Result& violation_dual,
                        F64Result& z) {
  return {x->typed_data(), violation->typed_data(), y->typed_data(), violation_dual->typed_data(),
          z->typed_data()};
}

// The most buffers a call checks: the 7 arguments and 11 results of a cold
// solve.
constexpr size_t kMostBuffers = 18;

// The seven problem buffers and the element counts that n, m and p give them,
// in a list with room for the buffers that follow.
std::vector<ExpectedCount> ProblemCounts(int64_t n, int64_t m, int64_t p, const F64Buffer& Q,
                                         const F64Buffer& q, const F64Buffer& A, const F64Buffer& b,
                                         const F64Buffer& G, const F64Buffer& h,
                                         const F64Buffer& rho) {
  std::vector<ExpectedCount> counts;
  // Either handler fits in this room: the cold call lists 7 + 5 + 5 + 1 = 18 entries, the warm one
  // 7 + 3 + 5 + 1 = 16.
  counts.reserve(kMostBuffers);
  // With n = 3, m = 1 and p = 2 the expected counts are 9, 3, 3, 1, 6, 2 and 2. The vectors q, b
  // and h are listed although the sizes come from them, because only their first dimension was
  // read: a q of shape (3, 2) gives n = 3 but holds 6 elements.
  counts.insert(counts.end(), {{"Q", Q.dimensions(), "n*n", CheckedProduct(n, n)},
                               {"q", q.dimensions(), "n", n},
                               {"A", A.dimensions(), "m*n", CheckedProduct(m, n)},
                               {"b", b.dimensions(), "m", m},
                               {"G", G.dimensions(), "p*n", CheckedProduct(p, n)},
                               {"h", h.dimensions(), "p", p},
                               {"rho", rho.dimensions(), "p", p}});
  return counts;
}

// Appends the five results of one solution, numbered from `first` and named
// with `label` ("" or "relaxed "), as the messages call them.
void AddSolutionCounts(std::vector<ExpectedCount>& counts, int first, const char* label, int64_t n,
                       int64_t m, int64_t p, F64Result& x, F64Result& v, F64Result& y,
                       F64Result& vd, F64Result& z) {
  // Adds the offset to `first` to get the result's number: with first = 6 the relaxed z becomes
  // 10. The offsets must follow the order of the .Ret entries in the handler bindings.
  auto name = [&](int offset, const char* what) {
    return BufferName{what, label, "", first + offset};
  };
  counts.push_back({name(0, "x"), x->dimensions(), "n", n});
  counts.push_back({name(1, "violation"), v->dimensions(), "p", p});
  counts.push_back({name(2, "y"), y->dimensions(), "m", m});
  counts.push_back({name(3, "violation_dual"), vd->dimensions(), "p", p});
  counts.push_back({name(4, "z"), z->dimensions(), "p", p});
}

// Runs the cold solve in a fixed order: derive the sizes, check the buffers, check the call,
// solve, write. Both checks return before any result is written. The parameters are matched by
// position with the binding of CordavexSolve, attributes first, then arguments, then results.
ffi::Error SolveImpl(SolveAttributes attrs, F64Buffer Q, F64Buffer q, F64Buffer A, F64Buffer b,
                     F64Buffer G, F64Buffer h, F64Buffer rho, F64Result x, F64Result v, F64Result y,
                     F64Result vd, F64Result z, F64Result relaxed_x, F64Result relaxed_v,
                     F64Result relaxed_y, F64Result relaxed_vd, F64Result relaxed_z,
                     F64Result stats) {
  // Each size is read from one vector, and every other buffer is then held to it. A mismatch
  // between, say, q and Q is therefore reported against the n that q gives.
  const int64_t n = FirstDimension(q.dimensions());
  const int64_t m = FirstDimension(b.dimensions());
  const int64_t p = FirstDimension(h.dimensions());
  std::vector<ExpectedCount> counts = ProblemCounts(n, m, p, Q, q, A, b, G, h, rho);
  AddSolutionCounts(counts, 1, "", n, m, p, x, v, y, vd, z);
  // The nominal results hold numbers 1 to 5, so the relaxed ones start at 6 and end at 10, which
  // leaves 11 for the statistics.
  AddSolutionCounts(counts, 6, "relaxed ", n, m, p, relaxed_x, relaxed_v, relaxed_y, relaxed_vd,
                    relaxed_z);
  counts.push_back({{"statistics", "", "", 11}, stats->dimensions(), "3", 3});
  // Has to come before View and the writes below, since from there on the buffers are plain
  // pointers and n, m and p alone say how far they reach.
  ffi::Error checked = CheckSizes(n, m, p, counts);
  if (checked.failure()) return checked;

  const ProblemView problem = View(n, m, p, Q, q, A, b, G, h, rho);
  const Options options = MakeOptions(attrs);
  // An empty string means the call is accepted; other text becomes the message of the
  // InvalidArgument error.
  const std::string rejection = CheckCall(problem, options);
  if (!rejection.empty()) return ffi::Error::InvalidArgument(rejection);

  // The null start pointer is what makes this a cold solve; the warm handler passes the address of
  // a StartPoint instead.
  const Result result = Solve(problem, options, nullptr);
  WriteSolution(result.nominal, n, m, p, Buffers(x, v, y, vd, z));
  WriteSolution(result.relaxed, n, m, p,
                Buffers(relaxed_x, relaxed_v, relaxed_y, relaxed_vd, relaxed_z));
  // An unsolved problem is not an FFI error: the records are still written, the handler returns
  // Success, and the caller must read the flags. The buffer holds doubles, so a nominal solve that
  // took 12 iterations with an unsolved relaxed one gives 1.0, 12.0, 0.0.
  double* s = stats->typed_data();
  s[0] = result.nominal.solved() ? 1.0 : 0.0;
  s[1] = result.nominal.iterations;
  s[2] = result.relaxed.solved() ? 1.0 : 0.0;
  return ffi::Error::Success();
}

// Follows the same steps as SolveImpl but takes a start point and returns only the nominal
// solution: result.relaxed is not read, and no result is bound for it.
ffi::Error SolveWarmImpl(SolveWarmAttributes attrs, F64Buffer Q, F64Buffer q, F64Buffer A,
                         F64Buffer b, F64Buffer G, F64Buffer h, F64Buffer rho, F64Buffer x0,
                         F64Buffer y0, F64Buffer z0, F64Result x, F64Result v, F64Result y,
                         F64Result vd, F64Result z, F64Result stats) {
  const int64_t n = FirstDimension(q.dimensions());
  const int64_t m = FirstDimension(b.dimensions());
  const int64_t p = FirstDimension(h.dimensions());
  // Compares first dimensions only, so that a mismatched start gets one message covering all three
  // vectors. An x0 of shape (3, 2) passes here when n = 3; its 6 elements are set against the
  // expected 3 in the list below.
  if (FirstDimension(x0.dimensions()) != n || FirstDimension(y0.dimensions()) != m ||
      FirstDimension(z0.dimensions()) != p) {
    return ffi::Error::InvalidArgument(
        "warm start (x0, y0, z0) must have shapes (n,), (m,), (p,) matching (q, b, h)");
  }
  std::vector<ExpectedCount> counts = ProblemCounts(n, m, p, Q, q, A, b, G, h, rho);
  counts.push_back({"x0", x0.dimensions(), "n", n});
  counts.push_back({"y0", y0.dimensions(), "m", m});
  counts.push_back({"z0", z0.dimensions(), "p", p});
  AddSolutionCounts(counts, 1, "", n, m, p, x, v, y, vd, z);
  // Without relaxed results the statistics follow directly after z, as number 6, and hold two
  // values instead of three.
  counts.push_back({{"statistics", "", "", 6}, stats->dimensions(), "2", 2});
  ffi::Error checked = CheckSizes(n, m, p, counts);
  if (checked.failure()) return checked;

  const ProblemView problem = View(n, m, p, Q, q, A, b, G, h, rho);
  const Options options = MakeOptions(attrs);
  const std::string rejection = CheckCall(problem, options);
  if (!rejection.empty()) return ffi::Error::InvalidArgument(rejection);

  // Built only after the size check, because it too receives bare pointers. It is a local whose
  // address goes to Solve, so it must stay in scope for that whole call.
  const StartPoint start(n, m, p, x0.typed_data(), y0.typed_data(), z0.typed_data());
  const Result result = Solve(problem, options, &start);
  WriteSolution(result.nominal, n, m, p, Buffers(x, v, y, vd, z));
  // Same meaning as the first two cold statistics. A third write would run past the two elements
  // that were checked.
  double* s = stats->typed_data();
  s[0] = result.nominal.solved() ? 1.0 : 0.0;
  s[1] = result.nominal.iterations;
  return ffi::Error::Success();
}

}  // namespace
}  // namespace cordavex

// The library is compiled with hidden visibility; these declarations give the
// handler symbols default visibility so that XLA can resolve them.
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolve(
    XLA_FFI_CallFrame* call_frame);
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveWarm(
    XLA_FFI_CallFrame* call_frame);

// Arguments and results are decoded by position, 7 and then 11, into the parameters of SolveImpl.
// All of them are F64 buffers, so an exchanged pair would not be caught by the compiler; change
// this list, the parameter list and the result numbers together.
XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolve, cordavex::SolveImpl,
                              ffi::Ffi::Bind()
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

// Binds 10 arguments and 6 results; the start point sits after rho, as in the parameters of
// SolveWarmImpl.
XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveWarm, cordavex::SolveWarmImpl,
                              ffi::Ffi::Bind()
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
