/*
 * Measures a solution record against its problem. ProductsOf compares vector sizes and passes a
 * matching record to FormProducts, which applies the problem's matrices once and keeps the results
 * beside the magnitudes that tolerances scale with. Given those products, MeasureRecord derives
 * residuals, gap and objective without multiplying by a matrix again.
 */
#include "dispatch/checks/record_figures.h"

#include <cmath>
#include <limits>

#include "common/elastic.h"
#include "common/norms.h"

namespace cordavex {

double BoundTerm(ConstVectorRef h, ConstVectorRef z) {
  const double plain = h.dot(z);
  // The loop runs only when the dot product is NaN. With h = (inf, 2) and z = (0, 3) the loop
  // returns 6; a NaN entry in either vector still gives NaN.
  if (!std::isnan(plain)) return plain;
  double sum = 0.0;
  for (Eigen::Index i = 0; i < h.size(); ++i)
    if (!(z[i] == 0.0 && h[i] == std::numeric_limits<double>::infinity())) sum += h[i] * z[i];
  return sum;
}

RecordProducts FormProducts(const ProblemView& pr, const ProblemProducts& matrices,
                            const Solution& s) {
  RecordProducts products;
  products.Sx.resize(pr.n);
  matrices.symmetric(s.x, products.Sx);
  Vector Aty(pr.n), Gtz(pr.n);
  matrices.A_transpose(s.y, Aty);
  matrices.G_transpose(s.z, Gtz);
  products.stationarity = products.Sx + pr.q + Aty + Gtz;
  products.Ax.resize(pr.m);
  matrices.A(s.x, products.Ax);
  products.Gx.resize(pr.p);
  matrices.G(s.x, products.Gx);
  const double penalty = elastic_cost(pr.rho, s.violation);
  products.penalty = penalty;
  const double xSx = s.x.dot(products.Sx), qx = pr.q.dot(s.x), by = pr.b.dot(s.y),
               hz = BoundTerm(pr.h, s.z);
  // x'Sx enters whole, not halved: the objective holds one half, and subtracting the dual value
  // adds the other.
  products.gap = xSx + qx + by + hz + penalty;

  // A single infinite bound would make primal_size infinite and drown the finite rows.
  double h_size = 0.0;
  for (Eigen::Index i = 0; i < pr.p; ++i)
    if (!std::isinf(pr.h[i])) h_size = nan_max(h_size, std::abs(pr.h[i]));
  products.primal_size =
      nan_max({inf_norm(products.Ax), inf_norm(pr.b), inf_norm(products.Gx), h_size});
  // A'y and G'z may cancel rows of large multipliers against each other (two
  // rows at a high price pulling opposite ways): the largest single term
  // |A_ij y_i|, |G_ij z_i| then sets how small the residual can be computed.
  double largest_term = 0.0;
  // Rows (1) and (-1) with y = 1e6 each give A'y = 0 but a largest term of 1e6.
  for (Eigen::Index i = 0; i < pr.m; ++i)
    if (s.y[i] != 0.0)
      largest_term = nan_max(largest_term, std::abs(s.y[i]) * inf_norm(pr.A.row(i)));
  for (Eigen::Index i = 0; i < pr.p; ++i)
    if (s.z[i] != 0.0)
      largest_term = nan_max(largest_term, std::abs(s.z[i]) * inf_norm(pr.G.row(i)));
  products.dual_size =
      nan_max({inf_norm(products.Sx), inf_norm(pr.q), inf_norm(Aty), inf_norm(Gtz), largest_term});
  products.gap_size =
      nan_max({std::abs(xSx), std::abs(qx), std::abs(by), std::abs(hz), std::abs(penalty)});
  return products;
}

std::optional<RecordProducts> ProductsOf(const ProblemView& pr, const ProblemProducts& matrices,
                                         const Solution& s) {
  // violation_dual is not compared here, so code that indexes it must check its length itself.
  if (s.x.size() != pr.n || s.y.size() != pr.m || s.z.size() != pr.p || s.violation.size() != pr.p)
    return std::nullopt;
  return FormProducts(pr, matrices, s);
}

RecordFigures MeasureRecord(const ProblemView& pr, const Solution& s,
                            const std::optional<RecordProducts>& products) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (!products) return {kNaN, kNaN, kNaN, kNaN};
  double primal = inf_norm(products->Ax - pr.b);
  double dual = inf_norm(products->stationarity);
  for (Eigen::Index i = 0; i < pr.p; ++i) {
    const double weight = pr.rho[i], z = s.z[i];
    const double v = std::isinf(weight) ? 0.0 : s.violation[i];
    primal = nan_max({primal, products->Gx[i] - pr.h[i] - v, -v});
    // On a hard row a finite z gives z - weight = -inf, which cannot raise the maximum, so only
    // the sign of z counts.
    dual = nan_max({dual, -z, z - weight});
  }
  const double objective = 0.5 * s.x.dot(products->Sx) + pr.q.dot(s.x) + products->penalty;
  return {primal, dual, std::abs(products->gap), objective};
}

RecordFigures MeasureRecord(const ProblemView& pr, const Solution& s) {
  return MeasureRecord(pr, s, ProductsOf(pr, ProblemProducts(pr), s));
}

}  // namespace cordavex
