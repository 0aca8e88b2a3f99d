// The attributes of the solve handlers, decoded by name into one struct per
// handler, and the Options they stand for.
#ifndef CORDAVEX_FFI_ATTRIBUTES_H_
#define CORDAVEX_FFI_ATTRIBUTES_H_

#include <cstdint>

#include "common/problem.h"
#include "xla/ffi/api/ffi.h"

namespace cordavex {

// Carries a handler's settings from named XLA attributes to the one Options type the solvers take.
// The registrations at the end tell XLA which attribute fills which field of a struct, and the
// MakeOptions overload for that struct then passes the fields to the shared six-argument one, the
// only place where values are converted. What a struct lacks, its overload fixes as a constant or
// leaves to the default. A new attribute therefore needs a field, a registered member in the same
// position and, if it belongs in Options, an argument in the overload.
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

// The batched handlers take the relative tolerance as well.
struct SolveBatchAttributes {
  double eps_abs;
  double eps_rel;
  int64_t max_iter;
  int64_t ruiz;
  double target_kappa;
  int64_t method;
};

struct SolveWarmBatchAttributes {
  double eps_abs;
  double eps_rel;
  int64_t max_iter;
  int64_t ruiz;
  int64_t method;
};

struct PrepareAttributes {
  int64_t method;
  int64_t ruiz;
};

// The method and the ruiz setting come from the prepared data.
struct SolvePreparedAttributes {
  double eps_abs;
  double eps_rel;
  int64_t max_iter;
  // Not part of Options: MakeOptions ignores it, and SolvePreparedBatch takes the choice as a
  // separate bool.
  int64_t warm;
};

// max_iter is narrowed to the 32 bits the solvers count in; ruiz is a switch.
// The two one-problem handlers have no eps_rel: theirs is the absolute rule.
inline Options MakeOptions(double eps_abs, int64_t max_iter, int64_t ruiz, int64_t method,
                           double target_kappa, double eps_rel = 0.0) {
  Options options;
  // The cast maps the number directly, so the enum's values must stay in step with the callers'
  // numbering: 0 das, 1 pdal, 2 ipm.
  options.method = static_cast<Method>(method);
  options.eps_abs = eps_abs;
  options.eps_rel = eps_rel;
  options.max_iter = static_cast<int32_t>(max_iter);
  // Any nonzero value switches it on, so 2 or -1 acts like 1.
  options.ruiz = ruiz != 0;
  options.target_kappa = target_kappa;
  return options;
}

inline Options MakeOptions(const SolveAttributes& a) {
  return MakeOptions(a.eps_abs, a.max_iter, a.ruiz, a.method, a.target_kappa);
}

// A warm solve never relaxes.
inline Options MakeOptions(const SolveWarmAttributes& a) {
  return MakeOptions(a.eps_abs, a.max_iter, a.ruiz, a.method, 0.0);
}

inline Options MakeOptions(const SolveBatchAttributes& a) {
  // eps_rel goes last although the struct holds it second; both trailing arguments are doubles, so
  // swapping them would still compile.
  return MakeOptions(a.eps_abs, a.max_iter, a.ruiz, a.method, a.target_kappa, a.eps_rel);
}

inline Options MakeOptions(const SolveWarmBatchAttributes& a) {
  // The 0.0 stands for target_kappa, and must be written out for eps_rel to reach its own
  // parameter.
  return MakeOptions(a.eps_abs, a.max_iter, a.ruiz, a.method, 0.0, a.eps_rel);
}

inline Options MakeOptions(const PrepareAttributes& a) {
  // Only ruiz and method come from the caller. The other values are fixed, but PrepareBatch hands
  // these Options to CheckCall as well as Prepare, so a changed constant must still pass that
  // check.
  return MakeOptions(1e-9, 0, a.ruiz, a.method, 0.0);
}

// A prepared solve never relaxes.
inline Options MakeOptions(const SolvePreparedAttributes& a) {
  // The 1 and 0 only fill the ruiz and method slots: SolvePreparedBatch copies these Options for
  // each problem and takes both settings from that problem's data.
  return MakeOptions(a.eps_abs, a.max_iter, 1, 0, 0.0, a.eps_rel);
}

}  // namespace cordavex

// Members are matched to attributes by name but initialise the struct by position, so this list
// must follow the field order.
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
XLA_FFI_REGISTER_STRUCT_ATTR_DECODING(cordavex::SolveBatchAttributes,
                                      xla::ffi::StructMember<double>("eps_abs"),
                                      xla::ffi::StructMember<double>("eps_rel"),
                                      xla::ffi::StructMember<int64_t>("max_iter"),
                                      xla::ffi::StructMember<int64_t>("ruiz"),
                                      xla::ffi::StructMember<double>("target_kappa"),
                                      xla::ffi::StructMember<int64_t>("method"));
XLA_FFI_REGISTER_STRUCT_ATTR_DECODING(cordavex::SolveWarmBatchAttributes,
                                      xla::ffi::StructMember<double>("eps_abs"),
                                      xla::ffi::StructMember<double>("eps_rel"),
                                      xla::ffi::StructMember<int64_t>("max_iter"),
                                      xla::ffi::StructMember<int64_t>("ruiz"),
                                      xla::ffi::StructMember<int64_t>("method"));

// method precedes ruiz here, as in the struct but unlike the other lists; both are int64_t, so a
// swap would go unnoticed by the compiler.
XLA_FFI_REGISTER_STRUCT_ATTR_DECODING(cordavex::PrepareAttributes,
                                      xla::ffi::StructMember<int64_t>("method"),
                                      xla::ffi::StructMember<int64_t>("ruiz"));
XLA_FFI_REGISTER_STRUCT_ATTR_DECODING(cordavex::SolvePreparedAttributes,
                                      xla::ffi::StructMember<double>("eps_abs"),
                                      xla::ffi::StructMember<double>("eps_rel"),
                                      xla::ffi::StructMember<int64_t>("max_iter"),
                                      xla::ffi::StructMember<int64_t>("warm"));

#endif  // CORDAVEX_FFI_ATTRIBUTES_H_
