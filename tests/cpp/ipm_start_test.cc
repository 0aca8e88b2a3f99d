// Starting points of the interior-point solver: the cold start from one
// regularised KKT solve, its factorisation retries, and the warm start from a
// caller's point with its positivity shift.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/norms.h"
#include "ipm/solver.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::QP;

void SetUpSolver(ipm::Solver& s, const QP& qp, bool scale) {
  Options options;
  options.ruiz = scale;
  testing::SetUp(s, qp, options);
}

// The solver's state after setup, with the regularisations solve() sets
// before its cold start.
ipm::IterateState& ColdState(ipm::Solver& s) {
  ipm::IterateState& st = s.state();
  st.reg_primal = ipm::kRegPrimalInit;
  st.reg_dual = ipm::kRegDualInit;
  st.reg_floor = ipm::kRegFloorInit;
  return st;
}

// The full Newton system at unit t, s, w, z with the cold right-hand sides
// (-q, b, -rho, 0, h, 0, 0), assembled densely and solved by LU, independent of
// the solver's elimination. Unknowns in the order dx, dy, dv, dt, ds, dw, dz.
struct Direction {
  Vector x, y, v, t, s, w, z;
};

Direction ColdDirection(const ipm::Solver& s, const ipm::IterateState& st) {
  const ScaledProblem& sp = s.scaled_problem();
  const Eigen::Index n = sp.Q().rows(), m = sp.A().rows(), p = sp.G().rows(), N = n + m + 5 * p;
  const double rp = st.reg_primal, dl = st.reg_dual;
  const Eigen::Index ix = 0, iy = n, iv = n + m, it = iv + p, is = it + p, iw = is + p, iz = iw + p;
  const Matrix I = Matrix::Identity(p, p);
  Matrix K = Matrix::Zero(N, N);
  Vector rhs = Vector::Zero(N);
  // Row blocks in the order of the unknowns' equations 1..7.
  const Eigen::Index r1 = 0, r2 = n, r3 = n + m, r4 = r3 + p, r5 = r4 + p, r6 = r5 + p, r7 = r6 + p;
  K.block(r1, ix, n, n) = sp.Q() + rp * Matrix::Identity(n, n);
  K.block(r1, iy, n, m) = sp.A().transpose();
  K.block(r1, iz, n, p) = sp.G().transpose();
  rhs.segment(r1, n) = -sp.q();
  K.block(r2, ix, m, n) = sp.A();
  K.block(r2, iy, m, m) = -dl * Matrix::Identity(m, m);
  rhs.segment(r2, m) = sp.b();
  K.block(r3, iv, p, p) = rp * I;
  K.block(r3, iw, p, p) = -I;
  K.block(r3, iz, p, p) = -I;
  rhs.segment(r3, p) = -sp.rho();
  K.block(r4, iv, p, p) = I;
  K.block(r4, it, p, p) = -I;
  K.block(r4, iw, p, p) = dl * I;
  K.block(r5, ix, p, n) = sp.G();
  K.block(r5, iv, p, p) = -I;
  K.block(r5, is, p, p) = I;
  K.block(r5, iz, p, p) = -dl * I;
  rhs.segment(r5, p) = sp.h();
  K.block(r6, it, p, p) = I;  // w = 1
  K.block(r6, iw, p, p) = I;  // t = 1
  K.block(r7, is, p, p) = I;
  K.block(r7, iz, p, p) = I;
  const Vector d = K.fullPivLu().solve(rhs);
  return {d.segment(ix, n), d.segment(iy, m), d.segment(iv, p), d.segment(it, p),
          d.segment(is, p), d.segment(iw, p), d.segment(iz, p)};
}

struct ColdCase {
  const char* name;
  uint32_t seed;
  int n, m, p;
  bool scale;
};

class IpmColdStart : public ::testing::TestWithParam<ColdCase> {};

// The start keeps the differences w - t and z - s of the KKT direction and
// puts every pair on the product mu0, the mean product after the shift that
// makes the direction's t, s (and w, z) non-negative.
TEST_P(IpmColdStart, PairsShareTheProductMu0) {
  const ColdCase c = GetParam();
  const QP qp = testing::RandomElastic(c.seed, c.n, c.m, c.p);
  ipm::Solver s;
  SetUpSolver(s, qp, c.scale);
  ipm::IterateState& st = ColdState(s);
  const Direction d = ColdDirection(s, st);
  // At unit t = w the linearised products force dt = -dw (and ds = -dz), so
  // the direction always has a negative member in every non-zero pair.
  EXPECT_LT(inf_norm(d.t + d.w), 1e-12 * (1.0 + inf_norm(d.w)));

  ASSERT_TRUE(s.init_cold());
  EXPECT_EQ(st.reg_primal, 1e-6);
  EXPECT_EQ(st.reg_dual, 1e-4);

  const double shift_p = std::max(0.0, -std::min(d.s.minCoeff(), d.t.minCoeff()));
  const double shift_d = std::max(0.0, -std::min(d.z.minCoeff(), d.w.minCoeff()));
  EXPECT_GT(shift_p + shift_d, 0.0);
  const double mu0 = std::max(1e-10, ((d.t.array() + shift_p) * (d.w.array() + shift_d) +
                                      (d.s.array() + shift_p) * (d.z.array() + shift_d))
                                             .sum() /
                                         (2.0 * c.p));
  const double tol = 1e-10 * (1.0 + inf_norm(d.x) + inf_norm(d.w) + inf_norm(d.z) + inf_norm(d.y));
  EXPECT_LT(inf_norm(st.x - d.x), tol);
  EXPECT_LT(inf_norm(st.v - d.v), tol);
  EXPECT_LT(inf_norm(st.y - d.y), tol);
  EXPECT_LT(inf_norm(st.w - st.t - d.w), tol);
  EXPECT_LT(inf_norm(st.z - st.s - d.z), tol);
  for (int i = 0; i < c.p; ++i) {
    EXPECT_GT(st.t[i], 0.0);
    EXPECT_GT(st.s[i], 0.0);
    EXPECT_GT(st.w[i], 0.0);
    EXPECT_GT(st.z[i], 0.0);
    EXPECT_NEAR(st.t[i] * st.w[i], mu0, 1e-9 * mu0) << "row " << i;
    EXPECT_NEAR(st.s[i] * st.z[i], mu0, 1e-9 * mu0) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Random, IpmColdStart,
                         ::testing::Values(ColdCase{"m0", 1, 6, 0, 9, false},
                                           ColdCase{"m2", 2, 8, 2, 12, false},
                                           ColdCase{"m5_scaled", 3, 20, 5, 30, true},
                                           ColdCase{"p_below_n", 4, 15, 3, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// q = 0, b = 0, h = 0 and rho = 0: every right-hand side of the cold solve is
// zero, so the KKT point is zero in every row, no shift applies, mu0 is raised
// to its floor 1e-10 and every pair becomes (1e-5, 1e-5).
TEST(IpmColdStart, AllZeroPairsGetTheFloorProduct) {
  for (bool scale : {false, true}) {
    QP qp = testing::RandomFeasible(5, 6, 2, 8, 1.0);
    qp.q.setZero();
    qp.b.setZero();
    qp.h.setZero();
    qp.rho.setZero();
    ipm::Solver s;
    SetUpSolver(s, qp, scale);
    ipm::IterateState& st = ColdState(s);
    ASSERT_TRUE(s.init_cold());
    EXPECT_EQ(inf_norm(st.x), 0.0);
    EXPECT_EQ(inf_norm(st.v), 0.0);
    EXPECT_EQ(inf_norm(st.y), 0.0);
    for (const Vector* pair : {&st.t, &st.s, &st.w, &st.z}) {
      for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ((*pair)[i], 1e-5) << "scale " << scale;
    }
  }
}

struct RetryCase {
  const char* name;
  double negative;  // Q has eigenvalue -negative on an axis no row touches
  double eps_abs;
  bool succeeds;
  int retries;  // escalations needed (or made, when it fails)
  double floor;
};

class IpmColdRetry : public ::testing::TestWithParam<RetryCase> {};

// Each failed factorisation multiplies both regularisations by 100 and raises
// the floor tenfold, at most to eps_abs; after kMaxRegIncreases escalations
// the cold start gives up.
TEST_P(IpmColdRetry, EscalatesTheRegularisations) {
  const RetryCase c = GetParam();
  Matrix Q = Matrix::Identity(4, 4);
  Q(3, 3) = -c.negative;
  Matrix G = Matrix::Zero(2, 4);
  G(0, 0) = 1.0;
  G(1, 1) = -1.0;
  ipm::Solver s;
  Options options;
  options.ruiz = false;
  options.eps_abs = c.eps_abs;
  testing::SetUp(s,
                 testing::MakeQP(Q, Vector::Ones(4), Matrix(0, 4), Vector(0), G, Vector::Ones(2),
                                 Vector::Ones(2)),
                 options);
  ipm::IterateState& st = ColdState(s);
  EXPECT_EQ(s.init_cold(), c.succeeds);
  const double growth = std::pow(100.0, c.retries);
  EXPECT_DOUBLE_EQ(st.reg_primal, 1e-6 * growth);
  EXPECT_DOUBLE_EQ(st.reg_dual, 1e-4 * growth);
  EXPECT_DOUBLE_EQ(st.reg_floor, c.floor);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpmColdRetry,
                         ::testing::Values(RetryCase{"no_retry", 0.0, 1e-9, true, 0, 1e-10},
                                           RetryCase{"one_retry", 5e-5, 1e-9, true, 1, 1e-9},
                                           RetryCase{"three_retries", 0.5, 1e-6, true, 3, 1e-7},
                                           RetryCase{"floor_capped_at_eps_abs", 0.5, 1e-8, true, 3,
                                                     1e-8},
                                           RetryCase{"gives_up", 1e20, 1e-9, false, 10, 1e-9}),
                         [](const auto& info) { return std::string(info.param.name); });

// Warm start without equilibration: x0 has violated and strictly feasible
// rows, z0 has entries above rho and below 0. Before the shift the stored point
// is v = t = max(G x0 - h, 0), s = max(h - G x0, 0), w = rho - z0, z = z0;
// the shift lifts t, s, w, z to 0.1 max(primal, dual residual) of that point.
TEST(IpmWarmStart, StoresTheElasticPointAndLiftsItToTheShift) {
  const int n = 8, m = 2, p = 10;
  QP qp = testing::RandomFeasible(7, n, m, p, 2.0);
  const Vector x0 = Vector::LinSpaced(n, -1.0, 1.0);
  const Vector y0 = Vector::LinSpaced(m, 0.5, -0.5);
  Vector z0 = Vector::LinSpaced(p, -0.5, 3.0);  // some below 0, some above rho = 2
  // Make the first half of the rows violated by 0.5 and the rest slack by 0.3.
  const Vector gx = qp.G * x0;
  for (int i = 0; i < p; ++i) qp.h[i] = gx[i] + (i < p / 2 ? -0.5 : 0.3);
  // A residual that leaves the shift inside its clamps.
  qp.b = qp.A * x0;
  qp.b[1] += 2.5;
  qp.q = -(qp.Q * x0 + qp.A.transpose() * y0 + qp.G.transpose() * z0);

  ipm::Solver s;
  SetUpSolver(s, qp, false);
  s.warm_start_from(x0, y0, z0);
  const ipm::IterateState& st = s.state();
  EXPECT_EQ(st.reg_primal, 1e-6);
  EXPECT_EQ(st.reg_dual, 1e-4);

  const Vector r = qp.G * x0 - qp.h;
  const Vector v_c = r.cwiseMax(0.0), s_c = (-r).cwiseMax(0.0), w_c = qp.rho - z0;
  const double residual =
      std::max(inf_norm(qp.b - qp.A * x0),
               inf_norm(qp.Q * x0 + qp.q + qp.A.transpose() * y0 + qp.G.transpose() * z0));
  EXPECT_NEAR(residual, 2.5, 1e-12);
  const double shift = 0.1 * residual;
  EXPECT_EQ(st.x, x0);
  EXPECT_EQ(st.y, y0);
  EXPECT_LT(inf_norm(st.v - v_c), 1e-14);
  EXPECT_LT(inf_norm(st.t - v_c.cwiseMax(shift)), 1e-14);
  EXPECT_LT(inf_norm(st.s - s_c.cwiseMax(shift)), 1e-14);
  EXPECT_LT(inf_norm(st.w - w_c.cwiseMax(shift)), 1e-14);
  EXPECT_LT(inf_norm(st.z - z0.cwiseMax(shift)), 1e-14);
  for (int i = 0; i < p; ++i) {
    if (i < p / 2) {
      EXPECT_NEAR(st.v[i], 0.5, 1e-14);
      EXPECT_NEAR(st.t[i], 0.5, 1e-14);
      EXPECT_NEAR(st.s[i], shift, 1e-14);
    } else {
      // Strictly feasible row: no violation, t only lifted to the shift, and
      // the slack h - G x0.
      EXPECT_EQ(st.v[i], 0.0);
      EXPECT_NEAR(st.t[i], shift, 1e-14);
      EXPECT_NEAR(st.s[i], 0.3, 1e-14);
    }
    if (z0[i] > qp.rho[i]) {
      EXPECT_NEAR(st.w[i], shift, 1e-14) << "row " << i;
    }
    if (z0[i] < 0.0) {
      EXPECT_NEAR(st.z[i], shift, 1e-14) << "row " << i;
    }
  }
}

struct ShiftCase {
  const char* name;
  double dual;    // |q| of the neutral point x0 = 0, y0 = 0, z0 = 0
  double primal;  // |b|
  double shift;
};

class IpmWarmShift : public ::testing::TestWithParam<ShiftCase> {};

// At x0 = 0, y0 = 0, z0 = 0 with h > 0 every row is slack (s = h, v = t = 0,
// w = rho, z = 0): the dual residual is |q| and the primal residual |b|, every
// product is 0, so the shift min(1, max(1e-8, 0.1 max(dual, primal))) lands
// exactly on t and z. With both residuals 0 the point is already solved and
// stays where it is (shift 0 in the table).
TEST_P(IpmWarmShift, ClampedMultipleOfTheResiduals) {
  const ShiftCase c = GetParam();
  QP qp = testing::RandomFeasible(8, 5, 2, 6, 4.0);
  qp.h = Vector::LinSpaced(6, 2.0, 3.0);
  qp.q = Vector::Zero(5);
  qp.q[2] = -c.dual;
  qp.b = Vector::Zero(2);
  qp.b[1] = c.primal;
  ipm::Solver s;
  SetUpSolver(s, qp, false);
  s.warm_start_from(Vector::Zero(5), Vector::Zero(2), Vector::Zero(6));
  const ipm::IterateState& st = s.state();
  EXPECT_EQ(st.primal_res, c.primal);
  EXPECT_EQ(st.dual_res, c.dual);
  EXPECT_EQ(st.start_solved, c.shift == 0.0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(st.t[i], c.shift);
    EXPECT_EQ(st.z[i], c.shift);
    EXPECT_EQ(st.v[i], 0.0);
    EXPECT_EQ(st.s[i], qp.h[i]);
    EXPECT_EQ(st.w[i], 4.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IpmWarmShift,
                         ::testing::Values(ShiftCase{"solved", 0.0, 0.0, 0.0},
                                           ShiftCase{"tiny_residual", 1e-9, 0.0, 1e-8},
                                           ShiftCase{"inside", 0.0, 3.0, 0.1 * 3.0},
                                           ShiftCase{"larger_of_both", 0.25, 0.5, 0.1 * 0.5},
                                           ShiftCase{"ten", 10.0, 0.0, 1.0},
                                           ShiftCase{"above_ten", 0.0, 1e3, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// With equilibration the point is stored in scaled units: x = x0 / D,
// y = c y0 / E, z = c z0 / F, w = c (rho - z0) / F, v = F max(G x0 - h, 0).
TEST(IpmWarmStart, EquilibratedPointIsStoredInScaledUnits) {
  const int n = 10, m = 3, p = 12;
  QP qp = testing::RandomFeasible(9, n, m, p, 5.0);
  // Badly scaled data so that c, D, E and F are far from 1: a column maximum
  // above 1e4 shrinks by only 0.01 per pass, which leaves the cost to c.
  qp.Q *= 1e6;
  qp.q *= 1e6;
  qp.A.row(0) *= 50.0;
  qp.b[0] *= 50.0;
  qp.G.row(1) *= 1e-3;
  qp.h[1] *= 1e-3;
  const Vector x0 = Vector::LinSpaced(n, -0.5, 0.5);
  const Vector y0 = Vector::LinSpaced(m, 1.0, -2.0);
  const Vector z0 = Vector::LinSpaced(p, 2.0, 3.0);  // inside (0, rho), above any shift
  ipm::Solver s;
  SetUpSolver(s, qp, true);
  const double c = s.scaled_problem().c();
  const Vector &D = s.scaled_problem().D(), &E = s.scaled_problem().E(),
               &F = s.scaled_problem().F();
  ASSERT_LT(c, 0.5);
  ASSERT_GT(inf_norm(E.array().log().matrix()), 0.5);
  ASSERT_GT(inf_norm(F.array().log().matrix()), 0.5);
  s.warm_start_from(x0, y0, z0);
  const ipm::IterateState& st = s.state();

  const Vector r = qp.G * x0 - qp.h;
  const Vector v_c = r.cwiseMax(0.0), s_c = (-r).cwiseMax(0.0), w_c = qp.rho - z0;
  const double residual =
      std::max(inf_norm(qp.b - qp.A * x0),
               inf_norm(qp.Q * x0 + qp.q + qp.A.transpose() * y0 + qp.G.transpose() * z0));
  const double shift = std::min(1.0, std::max(1e-8, 0.1 * residual));
  EXPECT_NEAR(st.dual_res,
              inf_norm(qp.Q * x0 + qp.q + qp.A.transpose() * y0 + qp.G.transpose() * z0),
              1e-10 * residual);
  auto rel = [](const Vector& a, const Vector& b) { return inf_norm(a - b) / (1.0 + inf_norm(b)); };
  EXPECT_LT(rel(st.x, x0.cwiseQuotient(D)), 1e-14);
  EXPECT_LT(rel(st.y, c * y0.cwiseQuotient(E)), 1e-14);
  EXPECT_LT(rel(st.z, (c * z0.cwiseQuotient(F)).cwiseMax(shift)), 1e-13);
  EXPECT_LT(rel(st.w, (c * w_c.cwiseQuotient(F)).cwiseMax(shift)), 1e-13);
  EXPECT_LT(rel(st.v, F.cwiseProduct(v_c)), 1e-12);
  EXPECT_LT(rel(st.t, F.cwiseProduct(v_c).cwiseMax(shift)), 1e-12);
  EXPECT_LT(rel(st.s, F.cwiseProduct(s_c).cwiseMax(shift)), 1e-12);
  // The stored z is not the caller's z0 itself.
  EXPECT_GT(inf_norm(st.z - z0), 0.1);
}

}  // namespace
}  // namespace cordavex
