// Problems without a solution: every method reports an infeasible problem
// (equality and hard rows that contradict each other) or a problem unbounded
// below well before its iteration limit, and the record carries a certificate
// that is checked here from its own vectors. Then the dispatcher's check of
// such claims: what it accepts, what it demotes, and how it scales.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/norms.h"
#include "dispatch/checks/certificate_check.h"
#include "kkt_check.h"
#include "test_problems.h"

namespace cordavex {
namespace {

using testing::QP;
constexpr double kInf = std::numeric_limits<double>::infinity();

const char* Name(Method method) {
  return method == Method::Das ? "das" : method == Method::Pdal ? "pdal" : "ipm";
}

Vector Vec(std::initializer_list<double> v) {
  Vector out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double e : v) out[i++] = e;
  return out;
}

// (a) Hard rows x1 <= 0 and x1 >= 1, and an elastic row that plays no part.
QP HardContradiction() {
  Matrix G(3, 3);
  G << 1, 0, 0, -1, 0, 0, 0, 1, 1;
  return testing::MakeQP(Matrix::Identity(3, 3), Vec({1, -1, 0.5}), Matrix(0, 3), Vector(0), G,
                         Vec({0, -1, 2}), Vec({kInf, kInf, 3.0}));
}

// (b) x1 + x2 = 2 against hard x1 <= 0.5 and x2 <= 0.5: infeasible only
// through both kinds of rows together; a violated elastic row besides.
QP EqualityAgainstHardRows() {
  Matrix A(1, 3);
  A << 1, 1, 0;
  return testing::MakeQP(Matrix::Identity(3, 3), Vec({0.3, -0.2, 1}), A, Vec({2}),
                         Matrix::Identity(3, 3), Vec({0.5, 0.5, -1}), Vec({kInf, kInf, 2.0}));
}

// (c) A double integrator over `horizon` steps from position 5 at rest, with
// hard |position| <= 1 (out of reach: one step moves it by at most 0.005) and
// |input| <= 1, and elastic |velocity| <= 0.5. Variables: the states
// x_1..x_N, then the inputs u_0..u_(N-1); equality rows the dynamics.
QP UnreachableMpc(int horizon) {
  const int nx = 2, n = 3 * horizon, m = 2 * horizon, p = 6 * horizon;
  Matrix Ad(2, 2), Bd(2, 1);
  Ad << 1, 0.1, 0, 1;
  Bd << 0.005, 0.1;
  const Vector x0 = Vec({5, 0});
  Matrix Q = Matrix::Zero(n, n), A = Matrix::Zero(m, n), G = Matrix::Zero(p, n);
  Vector b = Vector::Zero(m), h(p), rho(p);
  for (int k = 0; k < horizon; ++k) {
    const int u = nx * horizon + k;
    Q.block(k * nx, k * nx, nx, nx).setIdentity();
    Q(u, u) = 0.1;
    A.block(k * nx, k * nx, nx, nx).setIdentity();
    if (k > 0) A.block(k * nx, (k - 1) * nx, nx, nx) = -Ad;
    A.block(k * nx, u, nx, 1) = -Bd;
  }
  b.head(nx) = Ad * x0;
  int r = 0;
  for (int k = 0; k < horizon; ++k) {
    for (double sign : {1.0, -1.0}) {
      G(r, k * nx) = sign, h[r] = 1.0, rho[r++] = kInf;
      G(r, nx * horizon + k) = sign, h[r] = 1.0, rho[r++] = kInf;
      G(r, k * nx + 1) = sign, h[r] = 0.5, rho[r++] = 10.0;
    }
  }
  return testing::MakeQP(Q, Vector::Zero(n), A, b, G, h, rho);
}

// (d) An LP whose objective falls along x1 -> +inf, which keeps the hard rows
// x >= 0, the equality x2 + x3 = 1 and the elastic row -x1 + x2 <= 5.
QP UnboundedLp() {
  Matrix A(1, 3);
  A << 0, 1, 1;
  Matrix G(4, 3);
  G << -1, 0, 0, 0, -1, 0, 0, 0, -1, -1, 1, 0;
  return testing::MakeQP(Matrix::Zero(3, 3), Vec({-1, 0.5, 0.2}), A, Vec({1}), G, Vec({0, 0, 0, 5}),
                         Vec({kInf, kInf, kInf, 2}));
}

// (e) Q = diag(2, 1, 0) with q_3 = -1 and only x3 >= 0 on the third variable.
QP UnboundedSingularQp() {
  Matrix G(4, 3);
  G << 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0, -1;
  Matrix Q = Matrix::Zero(3, 3);
  Q(0, 0) = 2, Q(1, 1) = 1;
  return testing::MakeQP(Q, Vec({0.1, 0.2, -1}), Matrix(0, 3), Vector(0), G, Vec({1, 1, 1, 0}),
                         Vec({kInf, kInf, kInf, kInf}));
}

// (f, g) -2 x2 with the elastic row x2 <= 1: past the bound the objective
// falls at slope -2 + weight, without bound when the weight is below 2.
QP PricedRow(double weight) {
  Matrix G(1, 2);
  G << 0, 1;
  Matrix Q = Matrix::Zero(2, 2);
  Q(0, 0) = 1;
  return testing::MakeQP(Q, Vec({0.5, -2}), Matrix(0, 2), Vector(0), G, Vec({1}), Vec({weight}));
}

struct Case {
  const char* name;
  QP qp;
  Status expected;
};
using testing::operator<<;

std::vector<Case> Cases() {
  return {
      {"hard_contradiction", HardContradiction(), Status::PrimalInfeasible},
      {"equality_against_hard", EqualityAgainstHardRows(), Status::PrimalInfeasible},
      {"unreachable_mpc", UnreachableMpc(5), Status::PrimalInfeasible},
      {"unbounded_lp", UnboundedLp(), Status::DualInfeasible},
      {"unbounded_singular_qp", UnboundedSingularQp(), Status::DualInfeasible},
      {"cheap_elastic_row", PricedRow(1.0), Status::DualInfeasible},
      {"dear_elastic_row", PricedRow(3.0), Status::Solved},
  };
}

// The count the iteration limit bounds: das's proximal rounds (each least-
// distance solve has its own limit), pdal's outer iterations, ipm's iterations.
int32_t LimitedCount(Method method, const Solution& s) {
  return method == Method::Ipm ? s.iterations : s.outer_iterations;
}

class Infeasibility : public ::testing::TestWithParam<std::tuple<Method, Case>> {};

TEST_P(Infeasibility, IsReportedWithACertificate) {
  const Method method = std::get<0>(GetParam());
  const Case& c = std::get<1>(GetParam());
  const int64_t max_iter = 1000;
  const double kappa = method == Method::Das ? 0.0 : 1e-3;
  const Result r = testing::CallSolve(method, c.qp, {1e-9, max_iter, 1, kappa});
  const Solution& s = r.nominal;
  ASSERT_EQ(s.status, c.expected);
  EXPECT_LT(LimitedCount(method, s), max_iter / 20);
  if (c.expected == Status::PrimalInfeasible) {
    // Scaled to b'y + h'z = -1, with z >= 0 and zero on the priced rows.
    const testing::CertificateReport cert = testing::CheckFarkas(c.qp, s.y, s.z);
    EXPECT_EQ(cert.sign, 0.0);
    EXPECT_NEAR(cert.gain, 1.0, 1e-12);
    EXPECT_LT(cert.residual, 1e-6) << cert.describe();
  } else if (c.expected == Status::DualInfeasible) {
    const testing::CertificateReport cert = testing::CheckDescent(c.qp, s.x);
    EXPECT_EQ(inf_norm(s.x), 1.0);
    EXPECT_GT(cert.gain, 1e-3);
    EXPECT_LT(cert.residual, 1e-6 * cert.gain) << cert.describe();
  } else {
    EXPECT_LT(testing::CheckKkt(c.qp, s).max(), 1e-8) << testing::CheckKkt(c.qp, s).describe();
  }
  // No relaxation from a certificate: the second record is the first.
  if (c.expected != Status::Solved) {
    EXPECT_EQ(r.relaxed.status, s.status);
    EXPECT_EQ(r.relaxed.x, s.x);
    EXPECT_EQ(r.relaxed.y, s.y);
    EXPECT_EQ(r.relaxed.z, s.z);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Infeasibility,
                         ::testing::Combine(::testing::Values(Method::Das, Method::Pdal,
                                                              Method::Ipm),
                                            ::testing::ValuesIn(Cases())),
                         [](const auto& info) {
                           return std::string(Name(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The dispatcher's check, fed records by hand. A record that claims
// infeasibility with a broken certificate, or about a problem that has a
// solution, leaves as NumericalError; a sound one leaves scaled.
struct ClaimCase {
  const char* name;
  QP qp;
  Status claim;
  Vector x, y, z;  // x is the direction of a DualInfeasible claim
  bool passes;
};

std::vector<ClaimCase> ClaimCases() {
  const QP hard = HardContradiction();
  const QP lp = UnboundedLp();
  const QP feasible = testing::RandomFeasible(3, 4, 1, 6);
  const Vector x3 = Vector::Zero(3), y0(0), z_good = Vec({3, 3, 0});
  return {
      {"farkas", hard, Status::PrimalInfeasible, x3, y0, z_good, true},
      {"farkas_negative_entry", hard, Status::PrimalInfeasible, x3, y0, Vec({3, 3, -1e-300}),
       false},
      {"farkas_on_priced_row", hard, Status::PrimalInfeasible, x3, y0, Vec({3, 3, 1e-300}), false},
      {"farkas_wrong_sign", hard, Status::PrimalInfeasible, x3, y0, Vec({-3, -3, 0}), false},
      {"farkas_unbalanced", hard, Status::PrimalInfeasible, x3, y0, Vec({3, 3 + 1e-5, 0}), false},
      {"farkas_nan", hard, Status::PrimalInfeasible, x3, y0, Vec({3, NAN, 0}), false},
      {"farkas_wrong_size", hard, Status::PrimalInfeasible, x3, y0, Vec({3, 3}), false},
      {"farkas_of_feasible", feasible, Status::PrimalInfeasible, Vector::Zero(4), Vector::Ones(1),
       Vector::Ones(6), false},
      {"descent", lp, Status::DualInfeasible, Vec({4, 0, 0}), Vector::Zero(1), Vector::Zero(4),
       true},
      {"descent_off_equality", lp, Status::DualInfeasible, Vec({4, 1e-6, 0}), Vector::Zero(1),
       Vector::Zero(4), false},
      {"descent_through_hard_row", lp, Status::DualInfeasible, Vec({4, 1e-6, -1e-6}),
       Vector::Zero(1), Vector::Zero(4), false},
      {"ascent", lp, Status::DualInfeasible, Vec({-4, 0, 0}), Vector::Zero(1), Vector::Zero(4),
       false},
      {"descent_curved", UnboundedSingularQp(), Status::DualInfeasible, Vec({1e-6, 0, 1}), y0,
       Vector::Zero(4), false},
      {"descent_priced_out", PricedRow(3.0), Status::DualInfeasible, Vec({0, 1}), y0,
       Vector::Zero(1), false},
  };
}

class CertificateCheck : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(CertificateCheck, AcceptsOnlyAProof) {
  const ClaimCase& c = GetParam();
  const testing::ProblemBuffers buffers(c.qp);
  Solution s;
  s.status = c.claim;
  s.x = c.x;
  s.y = c.y;
  s.z = c.z;
  DemoteUncertified(buffers.view(), Tolerance{1e-9, 0.0}, s);
  if (!c.passes) {
    EXPECT_EQ(s.status, Status::NumericalError);
    return;
  }
  EXPECT_EQ(s.status, c.claim);
  if (c.claim == Status::PrimalInfeasible) {
    EXPECT_NEAR(testing::CheckFarkas(c.qp, s.y, s.z).gain, 1.0, 1e-15);
  } else {
    EXPECT_EQ(inf_norm(s.x), 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CertificateCheck, ::testing::ValuesIn(ClaimCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Other statuses pass through untouched, whatever their vectors hold.
TEST(CertificateCheck, LeavesOtherStatusesAlone) {
  const QP qp = HardContradiction();
  const testing::ProblemBuffers buffers(qp);
  for (Status status : {Status::Solved, Status::MaxIterations, Status::NumericalError}) {
    Solution s;
    s.status = status;
    s.y = Vector(0);
    s.z = Vec({-1, NAN, 2});
    DemoteUncertified(buffers.view(), Tolerance{1e-9, 0.0}, s);
    EXPECT_EQ(s.status, status);
    EXPECT_EQ(s.z[0], -1.0);
  }
}

}  // namespace
}  // namespace cordavex
