// The reduced Newton system of the interior-point solver, on a problem's data:
// the directions it returns multiplied back into the seven rows of the full
// system, the diagonal scalings, the factorisation's failure tests and the
// step to the boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/norms.h"
#include "common/reduced_matrix.h"
#include "ipm/newton.h"
#include "test_problems.h"

namespace cordavex {
namespace {

struct NewtonCase {
  const char* name;
  uint32_t seed;
  int n, m, p;
  double reg_primal, reg_dual;
  double spread;   // t, s, w, z are log-uniform in [1/spread, spread]
  int hard_every;  // every hard_every-th row is hard (0: none), with t = w = 0
  // G also gets bound rows (I and -I), the negations of its first three
  // rows and a zero row, which the reduced matrix takes by their structure.
  bool structured = false;
};

// G with the rows a structured case adds.
Matrix StructuredRows(const Matrix& G) {
  const Eigen::Index n = G.cols(), pairs = std::min<Eigen::Index>(3, G.rows());
  Matrix out(G.rows() + 2 * n + pairs + 1, n);
  out << G, Matrix::Identity(n, n), -Matrix::Identity(n, n), -G.topRows(pairs), Matrix::Zero(1, n);
  return out;
}

// The Newton system on a problem's data, factored at the point (t, s, w, z).
struct Factored {
  Matrix AtA;  // lower triangle, empty without equality rows
  ipm::NewtonSystem newton;
};

bool SetUpNewton(const testing::QP& qp, const Vector& t, const Vector& s, const Vector& w,
                 const Vector& z, double reg_primal, double reg_dual, Factored& f,
                 const std::vector<Eigen::Index>& hard_rows = {}) {
  form_gram_lower(qp.A, f.AtA);
  f.newton.resize(qp.n(), qp.m(), qp.G.rows());
  f.newton.set_hard_rows(hard_rows);
  f.newton.update_scalings(t, s, w, z, reg_primal, reg_dual);
  f.newton.set_structure(qp.G, qp.A);
  return f.newton.factor(qp.Q, f.AtA);
}

class IpmKktSolve : public ::testing::TestWithParam<NewtonCase> {};

// Random positive t, s, w, z and random right-hand sides: the seven directions
// must satisfy every row of
//   (Q + rho_p I) dx + A'dy + G'dz = rhs_x
//   A dx - delta dy                 = rhs_eq
//   rho_p dv - dw - dz              = rhs_v
//   dv - dt + delta dw              = -rhs_t
//   G dx - dv + ds - delta dz       = rhs_s
//   w dt + t dw                     = rhs_tw
//   z ds + s dz                     = rhs_sz
// to rounding, measured against the size of the terms of that row. A hard row
// has only the rows s and sz, with dv = dt = dw = 0 exactly, and its weight in
// the reduced matrix is theta_s.
TEST_P(IpmKktSolve, DirectionsSatisfyTheSevenRows) {
  NewtonCase c = GetParam();
  testing::QP qp = testing::RandomFeasible(c.seed, c.n, c.m, c.p, 2.0);
  if (c.structured) {
    qp.G = StructuredRows(qp.G);
    c.p = static_cast<int>(qp.G.rows());
  }
  std::mt19937 rng(c.seed + 1000);
  Vector t = testing::LogUniformVector(rng, c.p, 1.0 / c.spread, c.spread);
  const Vector sl = testing::LogUniformVector(rng, c.p, 1.0 / c.spread, c.spread);
  Vector w = testing::LogUniformVector(rng, c.p, 1.0 / c.spread, c.spread);
  const Vector z = testing::LogUniformVector(rng, c.p, 1.0 / c.spread, c.spread);
  std::vector<Eigen::Index> hard;
  for (int i = 0; c.hard_every > 0 && i < c.p; i += c.hard_every) {
    hard.push_back(i);
    t[i] = w[i] = 0.0;
  }
  Factored f;
  ASSERT_TRUE(SetUpNewton(qp, t, sl, w, z, c.reg_primal, c.reg_dual, f, hard));
  const ipm::NewtonSystem& newton = f.newton;

  // The factorised matrix is Q + rho_p I + (1/delta) A'A + G' diag(row_weight) G.
  const Matrix& Q = qp.Q;
  const Matrix& A = qp.A;
  const Matrix& G = qp.G;
  Matrix K = Q + c.reg_primal * Matrix::Identity(c.n, c.n) +
             G.transpose() * newton.row_weight().asDiagonal() * G;
  if (c.m > 0) K += A.transpose() * A / c.reg_dual;
  for (const Eigen::Index i : hard) {
    EXPECT_EQ(newton.row_weight()[i], newton.theta_s()[i]) << "row " << i;
    EXPECT_EQ(newton.v_pivot()[i], 0.0) << "row " << i;
  }
  // Its factor solves with K.
  const Vector probe = testing::GaussianVector(rng, c.n);
  Vector solved = probe;
  newton.cholesky().solveInPlace(solved);
  EXPECT_LT((K * solved - probe).cwiseAbs().maxCoeff(),
            1e-12 * K.cwiseAbs().maxCoeff() * (1.0 + solved.cwiseAbs().maxCoeff()));

  const Vector rhs_x = testing::GaussianVector(rng, c.n),
               rhs_eq = testing::GaussianVector(rng, c.m);
  const Vector rhs_v = testing::GaussianVector(rng, c.p), rhs_t = testing::GaussianVector(rng, c.p),
               rhs_s = testing::GaussianVector(rng, c.p);
  const Vector rhs_tw = testing::GaussianVector(rng, c.p),
               rhs_sz = testing::GaussianVector(rng, c.p);
  f.newton.solve(A, t, sl, w, z, {rhs_x, rhs_eq, rhs_v, rhs_t, rhs_s, rhs_tw, rhs_sz});
  const ipm::Direction& d = newton.direction();
  ASSERT_EQ(d.x.size(), c.n);
  ASSERT_EQ(d.y.size(), c.m);
  for (const Vector* e : {&d.v, &d.t, &d.s, &d.w, &d.z}) ASSERT_EQ(e->size(), c.p);

  const double rp = c.reg_primal, dl = c.reg_dual;
  const Vector &dx = d.x, &dy = d.y, &dv = d.v, &dt = d.t, &ds = d.s, &dw = d.w, &dz = d.z;
  struct Row {
    const char* name;
    Vector residual;
    double scale;  // largest term of the row
  };
  const Vector Qdx = Q * dx, Gdx = G * dx, Gtdz = G.transpose() * dz;
  Vector Adx = Vector::Zero(c.m), Atdy = Vector::Zero(c.n);
  if (c.m > 0) {
    Adx = A * dx;
    Atdy = A.transpose() * dy;
  }
  // Row 1 is met through the Cholesky solve with the reduced matrix, so its
  // rounding is that of |K| |dx| (A'dy alone carries (1/delta) A'A dx).
  const double reduced = (K.cwiseAbs() * dx.cwiseAbs()).maxCoeff();
  Row rows[] = {
      {"x", Qdx + rp * dx + Atdy + Gtdz - rhs_x,
       std::max({reduced, inf_norm(Atdy), inf_norm(Gtdz), inf_norm(rhs_x)})},
      {"eq", Adx - dl * dy - rhs_eq,
       std::max({inf_norm(Adx), inf_norm(dl * dy), inf_norm(rhs_eq)})},
      {"v", rp * dv - dw - dz - rhs_v,
       std::max({inf_norm(rp * dv), inf_norm(dw), inf_norm(dz), inf_norm(rhs_v)})},
      {"t", dv - dt + dl * dw + rhs_t,
       std::max({inf_norm(dv), inf_norm(dt), inf_norm(dl * dw), inf_norm(rhs_t)})},
      {"s", Gdx - dv + ds - dl * dz - rhs_s,
       std::max({inf_norm(Gdx), inf_norm(dv), inf_norm(ds), inf_norm(dl * dz), inf_norm(rhs_s)})},
      {"tw", w.cwiseProduct(dt) + t.cwiseProduct(dw) - rhs_tw,
       std::max({inf_norm(w.cwiseProduct(dt)), inf_norm(t.cwiseProduct(dw)), inf_norm(rhs_tw)})},
      {"sz", z.cwiseProduct(ds) + sl.cwiseProduct(dz) - rhs_sz,
       std::max({inf_norm(z.cwiseProduct(ds)), inf_norm(sl.cwiseProduct(dz)), inf_norm(rhs_sz)})},
  };
  for (const Eigen::Index i : hard) {
    EXPECT_EQ(dv[i], 0.0) << "row " << i;
    EXPECT_EQ(dt[i], 0.0) << "row " << i;
    EXPECT_EQ(dw[i], 0.0) << "row " << i;
    // The v, t and tw rows do not exist for a hard row.
    for (Row& r : rows) {
      const std::string name = r.name;
      if (name == "v" || name == "t" || name == "tw") r.residual[i] = 0.0;
    }
  }
  for (const Row& r : rows) {
    EXPECT_LE(inf_norm(r.residual), 1e-13 * (c.n + c.p) * r.scale)
        << "row " << r.name << " residual " << inf_norm(r.residual) << " scale " << r.scale;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Random, IpmKktSolve,
    ::testing::Values(NewtonCase{"m0", 1, 6, 0, 9, 1e-6, 1e-4, 10.0, 0},
                      NewtonCase{"m0_wide_spread", 2, 20, 0, 40, 1e-3, 1e-2, 100.0, 0},
                      NewtonCase{"m3", 3, 8, 3, 12, 1e-6, 1e-4, 10.0, 0},
                      NewtonCase{"m10_wide_spread", 4, 30, 10, 60, 1e-6, 1e-4, 1e3, 0},
                      NewtonCase{"p_below_n", 5, 25, 5, 4, 1e-2, 1.0, 10.0, 0},
                      NewtonCase{"p0", 6, 7, 2, 0, 1e-6, 1e-4, 1.0, 0},
                      NewtonCase{"hard_every_other_row", 7, 8, 3, 12, 1e-6, 1e-4, 10.0, 2},
                      NewtonCase{"all_rows_hard", 8, 30, 10, 60, 1e-6, 1e-4, 1e3, 1},
                      NewtonCase{"bounds_pairs_zero_row", 9, 12, 3, 10, 1e-6, 1e-4, 1e3, 3, true},
                      NewtonCase{"only_structured_rows", 10, 9, 2, 0, 1e-6, 1e-4, 10.0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The unit point with delta = 1e-4 and rho_p = 1e-6, worked by hand.
TEST(IpmScalings, UnitPoint) {
  ipm::NewtonSystem newton;
  const Vector ones = Vector::Ones(3);
  newton.update_scalings(ones, ones, ones, ones, 1e-6, 1e-4);
  const double theta = 1.0 / 1.0001;
  const double pivot = 1.0 / (2.0 / 1.0001 + 1e-6);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(newton.d_t()[i], 1.0001);
    EXPECT_DOUBLE_EQ(newton.d_s()[i], 1.0001);
    EXPECT_DOUBLE_EQ(newton.theta_t()[i], theta);
    EXPECT_DOUBLE_EQ(newton.theta_s()[i], theta);
    EXPECT_DOUBLE_EQ(newton.v_pivot()[i], pivot);
    EXPECT_DOUBLE_EQ(newton.row_weight()[i], (theta + 1e-6) * theta * pivot);
  }
}

// The scalings are per row: t/w and s/z enter d_t and d_s separately.
TEST(IpmScalings, RowsAreIndependent) {
  ipm::NewtonSystem newton;
  const Vector t = Vector::Constant(2, 2.0), w = Vector::Constant(2, 4.0);
  const Vector s = (Vector(2) << 3.0, 0.5).finished(), z = (Vector(2) << 1.5, 5.0).finished();
  newton.update_scalings(t, s, w, z, 0.5, 0.25);
  EXPECT_DOUBLE_EQ(newton.d_t()[0], 0.75);
  EXPECT_DOUBLE_EQ(newton.d_s()[0], 2.25);
  EXPECT_DOUBLE_EQ(newton.d_s()[1], 0.35);
  const double tt = 1.0 / 0.75, ts = 1.0 / 0.35;
  EXPECT_DOUBLE_EQ(newton.row_weight()[1], (tt + 0.5) * ts / (tt + ts + 0.5));
}

struct FactorCase {
  const char* name;
  Vector q_diagonal;
  bool factors;
};

class IpmFactor : public ::testing::TestWithParam<FactorCase> {};

// The reduced matrix diag(Q) + rho_p I + G' diag(row_weight) G with one G row
// along the first axis: the other axes see only Q + rho_p.
TEST_P(IpmFactor, FailsExactlyWhenTheMatrixIsNotPositiveDefiniteOrNotFinite) {
  const FactorCase c = GetParam();
  const int n = static_cast<int>(c.q_diagonal.size());
  Matrix G = Matrix::Zero(1, n);
  G(0, 0) = 1.0;
  const testing::QP qp =
      testing::MakeQP(c.q_diagonal.asDiagonal().toDenseMatrix(), Vector::Zero(n), Matrix(0, n),
                      Vector(0), G, Vector::Ones(1), Vector::Ones(1));
  const Vector one = Vector::Ones(1);
  Factored f;
  EXPECT_EQ(SetUpNewton(qp, one, one, one, one, 1e-6, 1e-4, f), c.factors);
}

const double kBig = 0.8e308;
INSTANTIATE_TEST_SUITE_P(
    Cases, IpmFactor,
    ::testing::Values(
        FactorCase{"positive_definite", Vector::LinSpaced(4, 1.0, 2.0), true},
        // Only semidefinite: rho_p > 0 on the diagonal makes it definite.
        FactorCase{"semidefinite", Vector::Zero(4), true},
        // A negative eigenvalue on an axis G does not touch, larger than rho_p.
        FactorCase{"negative_eigenvalue", (Vector(4) << 1.0, 1.0, -1.0, 1.0).finished(), false},
        FactorCase{"slightly_negative_but_covered",
                   (Vector(4) << 1.0, 1.0, -0.5e-6, 1.0).finished(), true},
        // The negative first axis is covered by the row weight (about 1/2).
        FactorCase{"negative_covered_by_row", (Vector(4) << -0.25, 1.0, 1.0, 1.0).finished(), true},
        // Each diagonal entry is finite and the Cholesky pivots are fine, but
        // the trace overflows.
        FactorCase{"infinite_trace", (Vector(4) << 1.0, kBig, kBig, kBig).finished(), false},
        FactorCase{"nan", (Vector(3) << 1.0, std::nan(""), 1.0).finished(), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct StepCase {
  const char* name;
  // Rows of (t, s, w, z, dt, ds, dw, dz).
  std::vector<std::array<double, 8>> rows;
  double alpha_p, alpha_d;
};

class IpmStepToBoundary : public ::testing::TestWithParam<StepCase> {};

TEST_P(IpmStepToBoundary, CappedAtOne) {
  const StepCase c = GetParam();
  const Eigen::Index p = static_cast<Eigen::Index>(c.rows.size());
  Vector t(p), s(p), w(p), z(p);
  ipm::Direction d;
  Vector* fields[] = {&t, &s, &w, &z, &d.t, &d.s, &d.w, &d.z};
  for (Vector* f : fields) f->resize(p);
  for (Eigen::Index i = 0; i < p; ++i)
    for (int k = 0; k < 8; ++k) (*fields[k])[i] = c.rows[i][k];
  double alpha_p = -1.0, alpha_d = -1.0;
  ipm::StepToBoundary(t, s, w, z, d, alpha_p, alpha_d);
  EXPECT_DOUBLE_EQ(alpha_p, c.alpha_p);
  EXPECT_DOUBLE_EQ(alpha_d, c.alpha_d);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedCases, IpmStepToBoundary,
    ::testing::Values(StepCase{"non_negative_directions",
                               {{1, 2, 3, 4, 0, 5, 0, 1}, {1, 1, 1, 1, 2, 0, 3, 0}},
                               1.0,
                               1.0},
                      StepCase{"dt_minus_4_at_t_1", {{1, 1, 1, 1, -4, 0, 0, 0}}, 0.25, 1.0},
                      // Beyond the boundary is not reachable within the unit step: cap at 1.
                      StepCase{"boundary_beyond_one", {{3, 1, 1, 1, -1, 0, 0, 0}}, 1.0, 1.0},
                      // ds limits alpha_p, dz limits alpha_d; dw and dt of other rows are milder.
                      StepCase{"smallest_ratio_of_all_rows",
                               {{1, 2, 1, 1, -1, -8, -0.5, 0}, {4, 1, 2, 0.5, -8, 0, -1, -5}},
                               0.25,
                               0.1},
                      // The primal and dual lengths are independent.
                      StepCase{"dual_only", {{1, 1, 2, 1, 0, 0, -10, 0}}, 1.0, 0.2},
                      StepCase{"no_rows", {}, 1.0, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordavex
