// The least-distance problem that the das solver forms for a QP, without
// equilibration and with the proximal centre at 0, and a LeastDistance bound
// to it: the kernel tests of das/least_distance.h and of the working-set
// operations start from it.
#ifndef CORDAVEX_TESTS_DAS_LDP_FORM_H_
#define CORDAVEX_TESTS_DAS_LDP_FORM_H_

#include <algorithm>
#include <cmath>

#include "common/dense.h"
#include "common/problem.h"
#include "common/sparse_products.h"
#include "das/factor.h"
#include "das/least_distance.h"
#include "test_problems.h"

namespace cordavex {
namespace testing {

// With H = (Q + Q')/2 + sigma I = U'U and C = [A' G'] as they are:
// W = U^-T C N with unit columns, upper, f = W'U^-T q + N d with d = [b; h],
// and row tolerances allowance * nu_i, allowance being the solver's for the
// default options. The kernel reads these in place: a form is neither copied
// nor moved.
class LdpForm {
 public:
  explicit LdpForm(const QP& qp) {
    const int n = qp.n(), m = qp.m(), p = qp.p();
    const Matrix H = 0.5 * (qp.Q + qp.Q.transpose());
    Matrix C(n, m + p);
    C << qp.A.transpose(), qp.G.transpose();
    factored = das::FactorShifted(H, 0.0, true, chol, sigma, diagonal);
    das::FormNormals(chol, diagonal, C, qp.rho, normals_store, inv_norm, upper);
    view(W, normals_store);
    products.read(W);
    Vector d(m + p);
    d << qp.b, qp.h;
    const Vector offset = chol.transpose().triangularView<Eigen::Lower>().solve(qp.q);
    f = W.transpose() * offset + inv_norm.cwiseProduct(d);
    double size = 0.0;
    for (double di : d)
      if (std::isfinite(di)) size = std::max(size, std::abs(di));
    allowance = Options().tolerance().allowance(size);
    row_tol = allowance * inv_norm;
    ldp.reset(n, m, p);
    ldp.bind(W, products, upper, f, row_tol);
  }
  LdpForm(const LdpForm&) = delete;
  LdpForm& operator=(const LdpForm&) = delete;

  bool factored = false;
  Matrix chol;
  double sigma = 0.0;
  bool diagonal = false;
  Matrix normals_store;
  ConstMatrixMap W{nullptr, 0, 0};
  SparseProducts products;
  Vector inv_norm, upper, f, row_tol;
  double allowance = 0.0;
  das::LeastDistance ldp;
};

}  // namespace testing
}  // namespace cordavex

#endif  // CORDAVEX_TESTS_DAS_LDP_FORM_H_
