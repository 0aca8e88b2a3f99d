// The residuals of the interior-point solver's optimality conditions,
// measured in the caller's units at a point set directly, and the Newton
// right-hand sides formed from them with the proximal terms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "common/norms.h"
#include "ipm/solver.h"
#include "test_problems.h"

namespace cordavex {
namespace {

struct ResidualCase {
  const char* name;
  uint32_t seed;
  int n, m, p;
  double cost;  // Q, q and rho are multiplied by it; 1e6 forces a cost scale below 1
  double size;  // all data and the point are multiplied by it
  bool scale;
};

class IpmResiduals : public ::testing::TestWithParam<ResidualCase> {};

// At a random point, every residual norm, the objective and the gap are those of the caller's
// unscaled problem at the point mapped back (x D, v / F, t / F, s / F, y E / c, w F / c, z F / c);
// and the regularised right-hand sides carry the proximal terms with their signs.
TEST_P(IpmResiduals, MeasuredInCallerUnits) {
  const ResidualCase c = GetParam();
  testing::QP qp = testing::RandomElastic(c.seed, c.n, c.m, c.p);
  qp.Q *= c.cost;
  qp.q *= c.cost;
  qp.rho *= c.cost;
  for (Matrix* M : {&qp.Q, &qp.A, &qp.G}) *M *= c.size;
  for (Vector* v : {&qp.q, &qp.b, &qp.h, &qp.rho}) *v *= c.size;
  ipm::Solver s;
  Options options;
  options.ruiz = c.scale;
  testing::SetUp(s, qp, options);
  if (c.cost > 1.0) {
    ASSERT_LT(s.scaled_problem().c(), 0.1);
  }
  std::mt19937 rng(c.seed + 2000);
  ipm::IterateState& st = s.state();
  st.x = testing::GaussianVector(rng, c.n);
  st.v = testing::LogUniformVector(rng, c.p, 0.1, 10.0);
  st.y = testing::GaussianVector(rng, c.m);
  st.t = testing::LogUniformVector(rng, c.p, 0.1, 10.0);
  st.s = testing::LogUniformVector(rng, c.p, 0.1, 10.0);
  st.w = testing::LogUniformVector(rng, c.p, 0.1, 10.0);
  st.z = testing::LogUniformVector(rng, c.p, 0.1, 10.0);
  for (Vector* v : {&st.x, &st.v, &st.y, &st.t, &st.s, &st.w, &st.z}) *v *= c.size;
  st.primal_res = 7.0;
  st.dual_res = 8.0;
  // The proximal terms, in the solver's own units.
  st.x_prox = st.x + testing::GaussianVector(rng, c.n);
  st.v_prox = st.v + testing::GaussianVector(rng, c.p);
  st.y_prox = st.y + testing::GaussianVector(rng, c.m);
  st.w_prox = st.w + testing::GaussianVector(rng, c.p);
  st.z_prox = st.z + testing::GaussianVector(rng, c.p);
  st.reg_primal = 0.25;
  st.reg_dual = 0.125;
  s.update_residuals();
  s.update_newton_rhs();
  EXPECT_EQ(st.prev_primal_res, 7.0);
  EXPECT_EQ(st.prev_dual_res, 8.0);

  const ScaledProblem& sp = s.scaled_problem();
  const double cs = sp.c();
  const Vector x = st.x.cwiseProduct(sp.D()), v = st.v.cwiseQuotient(sp.F());
  const Vector t = st.t.cwiseQuotient(sp.F()), sl = st.s.cwiseQuotient(sp.F());
  const Vector y = st.y.cwiseProduct(sp.E()) / cs;
  const Vector w = st.w.cwiseProduct(sp.F()) / cs, z = st.z.cwiseProduct(sp.F()) / cs;
  const Matrix& Q = qp.Q;
  const Vector Qx = Q * x, Gtz = qp.G.transpose() * z, Aty = qp.A.transpose() * y;
  const Vector Ax = qp.A * x, Gx_v = qp.G * x - v;
  const double dual = std::max(inf_norm(Qx + qp.q + Gtz + Aty), inf_norm(w + z - qp.rho));
  const double primal =
      std::max({inf_norm(qp.b - Ax), inf_norm(v - t), inf_norm(qp.h - Gx_v - sl)});
  const double objective = 0.5 * x.dot(Qx) + qp.q.dot(x) + qp.rho.dot(v);
  const double dual_objective = -0.5 * x.dot(Qx) - qp.h.dot(z) - qp.b.dot(y);
  const double gap = std::abs(objective - dual_objective);
  auto near = [](double a, double b) { return std::abs(a - b) <= 1e-11 * (1.0 + std::abs(b)); };
  EXPECT_PRED2(near, st.primal_res, primal);
  EXPECT_PRED2(near, st.dual_res, dual);
  EXPECT_PRED2(near, st.objective, objective);
  EXPECT_PRED2(near, st.gap, gap);

  EXPECT_LT(inf_norm(st.rhs_x - (st.res_x - 0.25 * (st.x - st.x_prox))),
            1e-14 * (1.0 + inf_norm(st.res_x)));
  EXPECT_LT(inf_norm(st.rhs_v - (st.w + st.z - sp.rho() - 0.25 * (st.v - st.v_prox))), 1e-12);
  EXPECT_LT(inf_norm(st.rhs_t - (st.v - st.t - 0.125 * (st.w_prox - st.w))), 1e-12);
  EXPECT_LT(inf_norm(st.rhs_s - (st.res_s - 0.125 * (st.z_prox - st.z))), 1e-12);
  if (c.m > 0) {
    EXPECT_LT(inf_norm(st.rhs_eq - (sp.b() - sp.A() * st.x - 0.125 * (st.y_prox - st.y))), 1e-12);
  }
  double dual_dist = std::max(inf_norm(st.z_prox - st.z), inf_norm(st.w_prox - st.w));
  if (c.m > 0) dual_dist = std::max(dual_dist, inf_norm(st.y_prox - st.y));
  EXPECT_DOUBLE_EQ(st.dual_prox_dist, 0.125 * dual_dist);
  EXPECT_DOUBLE_EQ(st.primal_prox_dist,
                   0.25 * std::max(inf_norm(st.x - st.x_prox), inf_norm(st.v - st.v_prox)));
}

INSTANTIATE_TEST_SUITE_P(
    Random, IpmResiduals,
    ::testing::Values(ResidualCase{"unscaled", 1, 6, 2, 9, 1.0, 1.0, false},
                      ResidualCase{"scaled", 2, 12, 4, 20, 1.0, 1.0, true},
                      ResidualCase{"scaled_m0", 3, 12, 0, 20, 1.0, 1.0, true},
                      ResidualCase{"cost_scaled", 4, 10, 3, 15, 1e6, 1.0, true},
                      ResidualCase{"small_scales", 5, 6, 2, 9, 1.0, 1e-3, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordavex
