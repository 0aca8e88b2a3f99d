// Both equilibrations (of the scaled problem that pdal and ipm keep, and of
// das's [H Cs; Cs' 0]) scale each matrix once per pass and measure its lines
// while they write them. They must give, bit for bit, the data of the plain
// pass-by-pass form written below: ruiz_pass for the factors, Eigen's
// diagonal products, then the cost factor from a fresh read of the scaled
// Hessian.
#include "common/ruiz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "common/dense.h"
#include "das/equilibrate.h"
#include "test_problems.h"

namespace cordavex {
namespace {

// A scaled problem's members, owned.
struct Scaled {
  ConstMatrixMap Q{nullptr, 0, 0}, A{nullptr, 0, 0}, G{nullptr, 0, 0}, AtA{nullptr, 0, 0};
  Matrix Q_store, A_store, G_store, AtA_store;
  Vector q, b, h, rho, col_scale, eq_scale, ineq_scale;
  Vector unscale_dual, unscale_eq, unscale_ineq, unscale_y, unscale_z;
  double cost_scale = 1.0;
  RuizLog log;

  explicit Scaled(const testing::QP& qp)
      : Q_store(qp.Q),
        A_store(qp.A),
        G_store(qp.G),
        q(qp.q),
        b(qp.b),
        h(qp.h),
        rho(qp.rho),
        col_scale(Vector::Ones(qp.Q.rows())),
        eq_scale(Vector::Ones(qp.A.rows())),
        ineq_scale(Vector::Ones(qp.G.rows())) {}
};

// The cost factor from a fresh read of the columns of Q.
double CostFactor(const Matrix& Q) {
  Vector col_max(Q.cols());
  for (Eigen::Index j = 0; j < Q.cols(); ++j) col_max[j] = Q.col(j).cwiseAbs().maxCoeff();
  return cost_factor_of(col_max);
}

// The pass-by-pass form, on the storage.
void Reference(Scaled& s, double tol) {
  clear_log(s.log, s.Q_store.rows(), s.A_store.rows(), s.G_store.rows());
  for (int pass = 0; pass < kRuizPasses; ++pass) {
    auto d = s.log.col.col(pass), e = s.log.eq.col(pass), f = s.log.in.col(pass);
    if (ruiz_pass(s.Q_store, s.A_store, s.G_store, d, e, f) <= tol) {
      d.setZero();
      e.setZero();
      f.setZero();
      break;
    }
    s.Q_store = d.asDiagonal() * s.Q_store * d.asDiagonal();
    s.q.array() *= d.array();
    if (s.A_store.rows() > 0) {
      s.A_store = e.asDiagonal() * s.A_store * d.asDiagonal();
      s.b.array() *= e.array();
      s.eq_scale.array() *= e.array();
    }
    s.G_store = f.asDiagonal() * s.G_store * d.asDiagonal();
    s.h.array() *= f.array();
    s.rho.array() /= f.array();
    s.col_scale.array() *= d.array();
    s.ineq_scale.array() *= f.array();
    const double gamma = CostFactor(s.Q_store);
    s.Q_store *= gamma;
    s.q *= gamma;
    s.rho *= gamma;
    s.cost_scale *= gamma;
    s.log.cost[pass] = gamma;
    s.log.passes = pass + 1;
  }
}

template <typename Derived>
bool SameBits(const Eigen::DenseBase<Derived>& a, const Eigen::DenseBase<Derived>& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  // An empty array may have no storage: memcmp must not see its null pointer.
  if (a.size() == 0) return true;
  const auto& x = a.derived().eval();
  const auto& y = b.derived().eval();
  return std::memcmp(x.data(), y.data(), sizeof(double) * x.size()) == 0;
}

struct Case {
  std::string name;
  testing::QP qp;
  double passes;  // at least this many
};

testing::QP Spread(uint32_t seed, int n, int m, int p) {
  testing::QP qp = testing::RandomFeasible(seed, n, m, p, 2.0);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> exponent(-4.0, 4.0);
  for (int j = 0; j < n; ++j) {
    const double s = std::pow(10.0, exponent(rng));
    qp.Q.row(j) *= s;
    qp.Q.col(j) *= s;
    qp.A.col(j) *= s;
    qp.G.col(j) *= s;
  }
  for (int i = 0; i < p; ++i) qp.G.row(i) *= std::pow(10.0, exponent(rng));
  return qp;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"spread", Spread(1, 9, 3, 14), 5});
  cases.push_back({"no_equalities", Spread(2, 8, 0, 10), 5});
  testing::QP zero = Spread(3, 7, 2, 9);
  zero.G.row(4).setZero();
  zero.A.col(2).setZero();
  zero.G.col(2).setZero();
  zero.Q.row(2).setZero();
  zero.Q.col(2).setZero();
  cases.push_back({"zero_lines", zero, 5});
  testing::QP huge = Spread(4, 6, 2, 8);
  huge.G.row(1) *= 1e9;  // beyond 1e4: shrinks by 0.01 per pass
  huge.A.row(0) *= 1e-9;
  cases.push_back({"huge_and_tiny_rows", huge, 5});
  // A diagonal cost is scaled on its diagonal alone; a variable without cost
  // keeps a zero there.
  testing::QP diagonal = Spread(6, 8, 2, 10);
  diagonal.Q = Matrix(diagonal.Q.diagonal().asDiagonal());
  diagonal.Q(3, 3) = 0.0;
  cases.push_back({"diagonal_cost", diagonal, 5});
  // Bounds (one non-zero in each row of G) and banded equality rows: the
  // passes scale and measure their non-zero entries alone.
  testing::QP sparse = Spread(7, 10, 3, 14);
  for (Eigen::Index j = 0; j < 10; ++j) {
    for (Eigen::Index i = 0; i < 3; ++i)
      if (std::abs(i - j) > 1) sparse.A(i, j) = 0.0;
    for (Eigen::Index i = 0; i < 14; ++i)
      if (i % 10 != j) sparse.G(i, j) = 0.0;
  }
  cases.push_back({"sparse_rows", sparse, 5});
  testing::QP nan = Spread(5, 6, 2, 8);
  nan.G(3, 1) = std::numeric_limits<double>::quiet_NaN();
  nan.A(1, 4) = std::numeric_limits<double>::infinity();
  // The NaN reaches the factors at once: one pass, whose data must agree too.
  cases.push_back({"nan_and_inf", nan, 1});
  return cases;
}

TEST(RuizEquilibrate, GivesTheBitsOfThePassByPassForm) {
  for (const Case& c : Cases()) {
    Scaled fused(c.qp), plain(c.qp);
    ruiz_equilibrate(
        {fused.Q, fused.A, fused.G, fused.Q_store, fused.A_store, fused.G_store, fused.q, fused.b,
         fused.h, fused.rho, fused.col_scale, fused.eq_scale, fused.ineq_scale, fused.cost_scale},
        kRuizTol, fused.log);
    Reference(plain, kRuizTol);
    EXPECT_GE(fused.log.passes, c.passes) << c.name;
    EXPECT_TRUE(SameBits(fused.Q_store, plain.Q_store)) << c.name;
    EXPECT_TRUE(SameBits(fused.A_store, plain.A_store)) << c.name;
    EXPECT_TRUE(SameBits(fused.G_store, plain.G_store)) << c.name;
    for (auto [a, b] : {std::pair{&fused.q, &plain.q},
                        {&fused.b, &plain.b},
                        {&fused.h, &plain.h},
                        {&fused.rho, &plain.rho},
                        {&fused.col_scale, &plain.col_scale},
                        {&fused.eq_scale, &plain.eq_scale},
                        {&fused.ineq_scale, &plain.ineq_scale},
                        {&fused.log.cost, &plain.log.cost}})
      EXPECT_TRUE(SameBits(*a, *b)) << c.name;
    EXPECT_TRUE(SameBits(fused.log.col, plain.log.col)) << c.name;
    EXPECT_TRUE(SameBits(fused.log.eq, plain.log.eq)) << c.name;
    EXPECT_TRUE(SameBits(fused.log.in, plain.log.in)) << c.name;
    EXPECT_EQ(fused.log.passes, plain.log.passes) << c.name;
    EXPECT_EQ(std::memcmp(&fused.cost_scale, &plain.cost_scale, sizeof(double)), 0) << c.name;
    // The views show the storage.
    EXPECT_EQ(fused.Q.data(), fused.Q_store.data()) << c.name;
    EXPECT_EQ(fused.G.data(), fused.G_store.data()) << c.name;
  }
}

// das: H = (Q + Q')/2 and C = [A' G'], scaled as c D H D and D C E.
TEST(RuizEquilibrate, DasGivesTheBitsOfThePassByPassForm) {
  for (const Case& c : Cases()) {
    const Eigen::Index n = c.qp.Q.rows(), m = c.qp.A.rows(), p = c.qp.G.rows();
    Matrix H = 0.5 * (c.qp.Q + c.qp.Q.transpose()), C(n, m + p);
    C << c.qp.A.transpose(), c.qp.G.transpose();
    // The fused passes, from H and C formed as the solver forms them.
    Matrix fused_H, fused_C = C;
    symmetric_part(c.qp.Q, fused_H);
    das::KktScaling scaling;
    Vector rho_s;
    das::EquilibrateKkt(true, c.qp.rho, fused_H, fused_C, scaling, rho_s);

    Vector D = Vector::Ones(n), E = Vector::Ones(m + p), col(n), row(m + p);
    double cost = 1.0;
    for (int pass = 0; pass < kRuizPasses; ++pass) {
      const Matrix At = C.leftCols(m).transpose(), Gt = C.rightCols(p).transpose();
      if (ruiz_pass(H, At, Gt, col, row.head(m), row.tail(p)) <= kRuizTol) break;
      H = col.asDiagonal() * H * col.asDiagonal();
      C = col.asDiagonal() * C * row.asDiagonal();
      D.array() *= col.array();
      E.array() *= row.array();
      const double gamma = CostFactor(H);
      H *= gamma;
      cost *= gamma;
    }
    EXPECT_TRUE(SameBits(fused_H, H)) << c.name;
    EXPECT_TRUE(SameBits(fused_C, C)) << c.name;
    EXPECT_TRUE(SameBits(scaling.col, D)) << c.name;
    EXPECT_TRUE(SameBits(scaling.row, E)) << c.name;
    EXPECT_EQ(std::memcmp(&scaling.cost, &cost, sizeof(double)), 0) << c.name;
  }
}

}  // namespace
}  // namespace cordavex
