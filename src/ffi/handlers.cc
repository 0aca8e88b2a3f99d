// The exported XLA FFI handlers: the cold and the warm solve, and the backward
// pass of a solve. Each decodes its call frame through the header-only
// binding, checks every buffer's size against the problem sizes read from q,
// b and h, hands the call to the dispatcher and writes what it returns.
#include <cstdint>
#include <string>
#include <vector>

#include "common/problem.h"
#include "common/solution.h"
#include "dispatch/backward.h"
#include "dispatch/solve.h"
#include "ffi/buffer_checks.h"
#include "ffi/encode.h"
#include "xla/ffi/api/ffi.h"

namespace ffi = xla::ffi;

namespace cordavex {

// The attributes of each handler, decoded by name into one struct.
struct SolveAttributes {
  double eps_abs;
  int64_t max_iter;
  int64_t ruiz;
  double target_kappa;
  int64_t method;
};

struct SolveWarmAttributes {
  double eps_abs;
  int64_t max_iter;
  int64_t ruiz;
  int64_t method;
};

}  // namespace cordavex

XLA_FFI_REGISTER_STRUCT_ATTR_DECODING(cordavex::SolveAttributes,
                                      xla::ffi::StructMember<double>("eps_abs"),
                                      xla::ffi::StructMember<int64_t>("max_iter"),
                                      xla::ffi::StructMember<int64_t>("ruiz"),
                                      xla::ffi::StructMember<double>("target_kappa"),
                                      xla::ffi::StructMember<int64_t>("method"));
XLA_FFI_REGISTER_STRUCT_ATTR_DECODING(cordavex::SolveWarmAttributes,
                                      xla::ffi::StructMember<double>("eps_abs"),
                                      xla::ffi::StructMember<int64_t>("max_iter"),
                                      xla::ffi::StructMember<int64_t>("ruiz"),
                                      xla::ffi::StructMember<int64_t>("method"));

namespace cordavex {
namespace {

using F64Buffer = ffi::Buffer<ffi::F64>;
using F64Result = ffi::Result<ffi::Buffer<ffi::F64>>;

// max_iter is narrowed to the 32 bits the solvers count in; ruiz is a switch.
Options MakeOptions(double eps_abs, int64_t max_iter, int64_t ruiz, int64_t method,
                    double target_kappa) {
  Options options;
  options.method = static_cast<Method>(method);
  options.eps_abs = eps_abs;
  options.max_iter = static_cast<int32_t>(max_iter);
  options.ruiz = ruiz != 0;
  options.target_kappa = target_kappa;
  return options;
}

ProblemView View(int64_t n, int64_t m, int64_t p, const F64Buffer& Q, const F64Buffer& q,
                 const F64Buffer& A, const F64Buffer& b, const F64Buffer& G, const F64Buffer& h,
                 const F64Buffer& rho) {
  return ProblemView(n, m, p, Q.typed_data(), q.typed_data(), A.typed_data(), b.typed_data(),
                     G.typed_data(), h.typed_data(), rho.typed_data());
}

SolutionBuffers Buffers(F64Result& x, F64Result& violation, F64Result& y, F64Result& violation_dual,
                        F64Result& z) {
  return {x->typed_data(), violation->typed_data(), y->typed_data(), violation_dual->typed_data(),
          z->typed_data()};
}

// The seven problem buffers and the element counts that n, m and p give them.
std::vector<ExpectedCount> ProblemCounts(int64_t n, int64_t m, int64_t p, const F64Buffer& Q,
                                         const F64Buffer& q, const F64Buffer& A, const F64Buffer& b,
                                         const F64Buffer& G, const F64Buffer& h,
                                         const F64Buffer& rho) {
  return {{"Q", Q.dimensions(), "n*n", CheckedProduct(n, n)},
          {"q", q.dimensions(), "n", n},
          {"A", A.dimensions(), "m*n", CheckedProduct(m, n)},
          {"b", b.dimensions(), "m", m},
          {"G", G.dimensions(), "p*n", CheckedProduct(p, n)},
          {"h", h.dimensions(), "p", p},
          {"rho", rho.dimensions(), "p", p}};
}

using Dimensions = ffi::AnyBuffer::Dimensions;

// Appends the five buffers of one record (x, violation, y, violation_dual, z)
// with the names `name` gives them.
template <typename Name>
void AddRecordCounts(std::vector<ExpectedCount>& counts, Name name, int64_t n, int64_t m, int64_t p,
                     Dimensions x, Dimensions v, Dimensions y, Dimensions vd, Dimensions z) {
  counts.push_back({name(0, "x"), x, "n", n});
  counts.push_back({name(1, "violation"), v, "p", p});
  counts.push_back({name(2, "y"), y, "m", m});
  counts.push_back({name(3, "violation_dual"), vd, "p", p});
  counts.push_back({name(4, "z"), z, "p", p});
}

// Appends the five results of one solution, numbered from `first` and named
// with `label` ("" or "relaxed "), as the messages call them.
void AddSolutionCounts(std::vector<ExpectedCount>& counts, int first, const std::string& label,
                       int64_t n, int64_t m, int64_t p, F64Result& x, F64Result& v, F64Result& y,
                       F64Result& vd, F64Result& z) {
  auto name = [&](int offset, const char* what) {
    return "result " + std::to_string(first + offset) + " (" + label + what + ")";
  };
  AddRecordCounts(counts, name, n, m, p, x->dimensions(), v->dimensions(), y->dimensions(),
                  vd->dimensions(), z->dimensions());
}

// Appends the five arguments of a record passed in, named with `label`
// followed by the vector's name ("" gives "x", "cotangent " gives
// "cotangent x").
void AddRecordArgumentCounts(std::vector<ExpectedCount>& counts, const std::string& label,
                             int64_t n, int64_t m, int64_t p, const F64Buffer& x,
                             const F64Buffer& v, const F64Buffer& y, const F64Buffer& vd,
                             const F64Buffer& z) {
  auto name = [&](int, const char* what) { return label + what; };
  AddRecordCounts(counts, name, n, m, p, x.dimensions(), v.dimensions(), y.dimensions(),
                  vd.dimensions(), z.dimensions());
}

ffi::Error SolveImpl(SolveAttributes attrs, F64Buffer Q, F64Buffer q, F64Buffer A, F64Buffer b,
                     F64Buffer G, F64Buffer h, F64Buffer rho, F64Result x, F64Result v, F64Result y,
                     F64Result vd, F64Result z, F64Result relaxed_x, F64Result relaxed_v,
                     F64Result relaxed_y, F64Result relaxed_vd, F64Result relaxed_z,
                     F64Result stats) {
  const int64_t n = FirstDimension(q.dimensions());
  const int64_t m = FirstDimension(b.dimensions());
  const int64_t p = FirstDimension(h.dimensions());
  std::vector<ExpectedCount> counts = ProblemCounts(n, m, p, Q, q, A, b, G, h, rho);
  AddSolutionCounts(counts, 1, "", n, m, p, x, v, y, vd, z);
  AddSolutionCounts(counts, 6, "relaxed ", n, m, p, relaxed_x, relaxed_v, relaxed_y, relaxed_vd,
                    relaxed_z);
  counts.push_back({"result 11 (statistics)", stats->dimensions(), "3", 3});
  ffi::Error checked = CheckSizes(n, m, p, counts);
  if (checked.failure()) return checked;

  const ProblemView problem = View(n, m, p, Q, q, A, b, G, h, rho);
  const Options options =
      MakeOptions(attrs.eps_abs, attrs.max_iter, attrs.ruiz, attrs.method, attrs.target_kappa);
  const std::string rejection = CheckCall(problem, options);
  if (!rejection.empty()) return ffi::Error::InvalidArgument(rejection);

  const Result result = Solve(problem, options, nullptr);
  WriteSolution(result.nominal, n, m, p, Buffers(x, v, y, vd, z));
  WriteSolution(result.relaxed, n, m, p,
                Buffers(relaxed_x, relaxed_v, relaxed_y, relaxed_vd, relaxed_z));
  double* s = stats->typed_data();
  s[0] = result.nominal.solved() ? 1.0 : 0.0;
  s[1] = result.nominal.iterations;
  s[2] = result.relaxed.solved() ? 1.0 : 0.0;
  return ffi::Error::Success();
}

ffi::Error SolveWarmImpl(SolveWarmAttributes attrs, F64Buffer Q, F64Buffer q, F64Buffer A,
                         F64Buffer b, F64Buffer G, F64Buffer h, F64Buffer rho, F64Buffer x0,
                         F64Buffer y0, F64Buffer z0, F64Result x, F64Result v, F64Result y,
                         F64Result vd, F64Result z, F64Result stats) {
  const int64_t n = FirstDimension(q.dimensions());
  const int64_t m = FirstDimension(b.dimensions());
  const int64_t p = FirstDimension(h.dimensions());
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
  counts.push_back({"result 6 (statistics)", stats->dimensions(), "2", 2});
  ffi::Error checked = CheckSizes(n, m, p, counts);
  if (checked.failure()) return checked;

  const ProblemView problem = View(n, m, p, Q, q, A, b, G, h, rho);
  // A warm solve never relaxes.
  const Options options = MakeOptions(attrs.eps_abs, attrs.max_iter, attrs.ruiz, attrs.method, 0.0);
  const std::string rejection = CheckCall(problem, options);
  if (!rejection.empty()) return ffi::Error::InvalidArgument(rejection);

  const StartPoint start(n, m, p, x0.typed_data(), y0.typed_data(), z0.typed_data());
  const Result result = Solve(problem, options, &start);
  WriteSolution(result.nominal, n, m, p, Buffers(x, v, y, vd, z));
  double* s = stats->typed_data();
  s[0] = result.nominal.solved() ? 1.0 : 0.0;
  s[1] = result.nominal.iterations;
  return ffi::Error::Success();
}

ffi::Error SolveBackwardImpl(int64_t linearisation, F64Buffer Q, F64Buffer q, F64Buffer A,
                             F64Buffer b, F64Buffer G, F64Buffer h, F64Buffer rho, F64Buffer x,
                             F64Buffer v, F64Buffer y, F64Buffer vd, F64Buffer z, F64Buffer x_bar,
                             F64Buffer v_bar, F64Buffer y_bar, F64Buffer vd_bar, F64Buffer z_bar,
                             F64Result Q_bar, F64Result q_bar, F64Result A_bar, F64Result b_bar,
                             F64Result G_bar, F64Result h_bar, F64Result rho_bar) {
  const int64_t n = FirstDimension(q.dimensions());
  const int64_t m = FirstDimension(b.dimensions());
  const int64_t p = FirstDimension(h.dimensions());
  std::vector<ExpectedCount> counts = ProblemCounts(n, m, p, Q, q, A, b, G, h, rho);
  AddRecordArgumentCounts(counts, "", n, m, p, x, v, y, vd, z);
  AddRecordArgumentCounts(counts, "cotangent ", n, m, p, x_bar, v_bar, y_bar, vd_bar, z_bar);
  counts.push_back({"result 1 (Q gradient)", Q_bar->dimensions(), "n*n", CheckedProduct(n, n)});
  counts.push_back({"result 2 (q gradient)", q_bar->dimensions(), "n", n});
  counts.push_back({"result 3 (A gradient)", A_bar->dimensions(), "m*n", CheckedProduct(m, n)});
  counts.push_back({"result 4 (b gradient)", b_bar->dimensions(), "m", m});
  counts.push_back({"result 5 (G gradient)", G_bar->dimensions(), "p*n", CheckedProduct(p, n)});
  counts.push_back({"result 6 (h gradient)", h_bar->dimensions(), "p", p});
  counts.push_back({"result 7 (rho gradient)", rho_bar->dimensions(), "p", p});
  ffi::Error checked = CheckSizes(n, m, p, counts);
  if (checked.failure()) return checked;
  if (linearisation != static_cast<int64_t>(Linearisation::Nominal) &&
      linearisation != static_cast<int64_t>(Linearisation::Relaxed))
    return ffi::Error::InvalidArgument("linearisation must be 0 (nominal) or 1 (relaxed)");

  const ProblemView problem = View(n, m, p, Q, q, A, b, G, h, rho);
  const RecordView point(n, m, p, x.typed_data(), v.typed_data(), y.typed_data(), vd.typed_data(),
                         z.typed_data());
  const RecordView cotangent(n, m, p, x_bar.typed_data(), v_bar.typed_data(), y_bar.typed_data(),
                             vd_bar.typed_data(), z_bar.typed_data());
  const DataGradients out{Q_bar->typed_data(),  q_bar->typed_data(), A_bar->typed_data(),
                          b_bar->typed_data(),  G_bar->typed_data(), h_bar->typed_data(),
                          rho_bar->typed_data()};
  Backward(problem, point, cotangent, static_cast<Linearisation>(linearisation), out);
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
extern "C" __attribute__((visibility("default"))) XLA_FFI_Error* CordavexSolveBackward(
    XLA_FFI_CallFrame* call_frame);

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

XLA_FFI_DEFINE_HANDLER_SYMBOL(CordavexSolveBackward, cordavex::SolveBackwardImpl,
                              ffi::Ffi::Bind()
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
