// What one call hands to the library: the problem as views of the caller's
// buffers, the options, and an optional start point. Nothing here copies data;
// each solver copies the problem into its own storage in its setup.
#ifndef CORDAVEX_COMMON_PROBLEM_H_
#define CORDAVEX_COMMON_PROBLEM_H_

#include <cstdint>

#include "common/dense.h"
#include "common/tolerance.h"

namespace cordavex {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMajorMap = Eigen::Map<const RowMajorMatrix>;
using ConstVectorMap = Eigen::Map<const Vector>;

// The elastic problem
//   minimise 1/2 x'Qx + q'x + sum_i rho_i max(0, (G x - h)_i)  subject to  A x = b
// in n variables, m equality rows and p inequality rows. The matrices are
// row-major, as the FFI buffers carry them: element (i, j) of A is A[i*n + j].
struct ProblemView {
  ProblemView(Eigen::Index n, Eigen::Index m, Eigen::Index p, const double* Q, const double* q,
              const double* A, const double* b, const double* G, const double* h, const double* rho)
      // A buffer without elements may come with any pointer, null included;
      // such a view never reads it.
      : n(n),
        m(m),
        p(p),
        Q(n ? Q : nullptr, n, n),
        A(m && n ? A : nullptr, m, n),
        G(p && n ? G : nullptr, p, n),
        q(n ? q : nullptr, n),
        b(m ? b : nullptr, m),
        h(p ? h : nullptr, p),
        rho(p ? rho : nullptr, p) {}

  Eigen::Index n, m, p;
  ConstRowMajorMap Q, A, G;
  ConstVectorMap q, b, h, rho;
};

// A primal-dual start point (x, y, z) of sizes n, m, p, in the caller's units.
struct StartPoint {
  StartPoint(Eigen::Index n, Eigen::Index m, Eigen::Index p, const double* x, const double* y,
             const double* z)
      : x(n ? x : nullptr, n), y(m ? y : nullptr, m), z(p ? z : nullptr, p) {}

  ConstVectorMap x, y, z;
};

// The algorithm that solves a call.
enum class Method : int64_t {
  Das = 0,   // dual active set
  Pdal = 1,  // proximal augmented Lagrangian
  Ipm = 2,   // proximal interior point
};

// How a call is to be solved, decoded once from the handler's attributes.
struct Options {
  // Any value the caller sent; the dispatcher rejects one that names no method.
  Method method = Method::Das;
  double eps_abs = 1e-9;    // absolute tolerance, in the caller's units
  double eps_rel = 0.0;     // relative tolerance (common/tolerance.h); 0: the absolute rule
  int32_t max_iter = 1000;  // iteration limit of the method's main loop
  bool ruiz = true;         // equilibrate the data before solving
  // > 0: also return the relaxed solution, every complementarity product equal
  // to this value (pdal and ipm). 0, negative or NaN: no relaxation.
  double target_kappa = 0.0;

  Tolerance tolerance() const { return {eps_abs, eps_rel}; }
};

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_PROBLEM_H_
