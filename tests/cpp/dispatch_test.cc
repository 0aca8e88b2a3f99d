// The dispatcher: which calls it refuses, the stages it hosts for every method
// (the direct solve without inequality rows, the relaxation hand-off), and the
// check of solved claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "common/problem_products.h"
#include "dispatch/checks/solved_check.h"
#include "dispatch/prepared.h"
#include "dispatch/solve.h"
#include "kkt_check.h"
#include "test_problems.h"

namespace cordavex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Options OptionsFor(int64_t method, double target_kappa) {
  Options options;
  options.method = static_cast<Method>(method);
  options.target_kappa = target_kappa;
  return options;
}

std::string Rejection(const testing::QP& qp, int64_t method, double target_kappa) {
  return CheckCall(testing::ProblemBuffers(qp).view(), OptionsFor(method, target_kappa));
}

struct Refusal {
  const char* name;
  int64_t method;
  double target_kappa;
  const char* message;
};

class CheckCallRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(CheckCallRefuses, WithItsMessage) {
  const testing::QP qp = testing::RandomFeasible(3, 4, 1, 3);
  EXPECT_EQ(Rejection(qp, GetParam().method, GetParam().target_kappa), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckCallRefuses,
    ::testing::Values(Refusal{"MethodThree", 3, 0.0, "method must be 0 (das), 1 (pdal) or 2 (ipm)"},
                      Refusal{"MethodMinusOne", -1, 0.0,
                              "method must be 0 (das), 1 (pdal) or 2 (ipm)"},
                      Refusal{"DasRelaxation", 0, 0.5,
                              "method='das' has no kappa relaxation (not differentiable); use "
                              "method='pdal' or 'ipm'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckCall, RefusesNegativeAndNaNWeightsForEveryMethod) {
  for (int64_t method : {0, 1, 2}) {
    for (double bad : {-1.0, kNaN}) {
      testing::QP qp = testing::RandomFeasible(3, 4, 1, 3);
      qp.rho = Vector::Constant(qp.p(), 2.0);
      qp.rho[1] = bad;
      EXPECT_EQ(Rejection(qp, method, 0.0),
                "rho must hold non-negative weights (+inf for a hard row), got rho[1] = " +
                    std::string(std::isnan(bad) ? "nan" : "-1"));
    }
  }
}

TEST(CheckCall, AcceptsDasWithoutARelaxationToServe) {
  testing::QP qp = testing::RandomFeasible(3, 4, 1, 3);
  for (double kappa : {0.0, kNaN, -1.0}) EXPECT_EQ(Rejection(qp, 0, kappa), "");
  // With no inequality rows there is nothing to relax: the request is accepted.
  qp.G.resize(0, 4);
  qp.h.resize(0);
  qp.rho.resize(0);
  EXPECT_EQ(Rejection(qp, 0, 1.0), "");
  const Result r = testing::CallSolve(Method::Das, qp, {1e-9, 1000, 1, 1.0});
  EXPECT_EQ(r.nominal.status, Status::Solved);
  EXPECT_EQ(r.relaxed.x, r.nominal.x);
}

// pdal and ipm share one direct solve for problems without inequality rows:
// consistent rows are solved, inconsistent ones end infeasible where the call
// started (the origin when cold), with the rows' Farkas certificate as y.
TEST(Dispatch, SolvesProblemsWithoutInequalityRowsDirectly) {
  testing::QP qp = testing::RandomFeasible(5, 6, 2, 0);
  for (Method method : {Method::Pdal, Method::Ipm}) {
    const Result r = testing::CallSolve(method, qp, {1e-9, 1000, 1, 0.5});
    ASSERT_EQ(r.nominal.status, Status::Solved);
    EXPECT_LT(testing::CheckKkt(qp, r.nominal).max(), 1e-9);
    EXPECT_EQ(r.nominal.iterations, 0);
    EXPECT_EQ(r.relaxed.x, r.nominal.x);
  }
  const testing::QP bad = testing::WithRepeatedEqualityRow(qp, 1.0);
  const Vector x0 = Vector::Constant(6, 0.5), y0 = Vector::Constant(3, 2.0), z0(0);
  for (Method method : {Method::Pdal, Method::Ipm}) {
    const Result cold = testing::CallSolve(method, bad);
    EXPECT_EQ(cold.nominal.status, Status::PrimalInfeasible);
    EXPECT_EQ(cold.nominal.x, Vector::Zero(6));
    const Result warm = testing::CallSolve(method, bad, {1e-9, 1000, 1, 0.0, &x0, &y0, &z0});
    EXPECT_EQ(warm.nominal.status, Status::PrimalInfeasible);
    EXPECT_EQ(warm.nominal.x, x0);
    const testing::CertificateReport c = testing::CheckFarkas(bad, warm.nominal.y, z0);
    EXPECT_NEAR(c.gain, 1.0, 1e-12);
    EXPECT_LT(c.residual, 1e-12);
    EXPECT_GE(warm.nominal.primal_residual, 0.25);
  }
}

struct EqualityOnlyCase {
  uint32_t seed;
  int m;
};

class DispatchEqualityOnly : public ::testing::TestWithParam<std::tuple<Method, EqualityOnlyCase>> {
};

// The direct path's record: Solved with 0 iterations and empty row members,
// whatever the warm point, and no relaxation even when one is asked for.
TEST_P(DispatchEqualityOnly, SolvedWithoutIterations) {
  const Method method = std::get<0>(GetParam());
  const EqualityOnlyCase c = std::get<1>(GetParam());
  const testing::QP qp = testing::RandomFeasible(c.seed, 9, c.m, 0);
  const Result r = testing::CallSolve(method, qp, {1e-9, 1000, 1, 1e-3});
  const Solution& s = r.nominal;
  ASSERT_EQ(s.status, Status::Solved);
  EXPECT_LT(testing::CheckKkt(qp, s).max(), 1e-9) << testing::CheckKkt(qp, s).describe();
  EXPECT_EQ(s.iterations, 0);
  EXPECT_EQ(s.outer_iterations, 0);
  EXPECT_EQ(s.z.size(), 0);
  EXPECT_EQ(s.violation.size(), 0);
  EXPECT_EQ(s.violation_dual.size(), 0);
  EXPECT_EQ(s.y.size(), c.m);
  EXPECT_EQ(s.active_count + s.violated_count, 0);
  const double objective = 0.5 * s.x.dot(qp.Q * s.x) + qp.q.dot(s.x);
  EXPECT_NEAR(s.objective, objective, 1e-10 * (1.0 + std::abs(s.objective)));
  EXPECT_EQ(r.relaxed.x, s.x);
  EXPECT_EQ(r.relaxed.status, s.status);

  const Vector x0 = Vector::Constant(9, 100.0), y0 = Vector::Constant(c.m, -50.0), z0(0);
  const Solution warm = testing::CallSolve(method, qp, {1e-9, 1000, 1, 0.0, &x0, &y0, &z0}).nominal;
  EXPECT_EQ(warm.status, Status::Solved);
  EXPECT_EQ(warm.x, s.x);
  EXPECT_EQ(warm.y, s.y);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchEqualityOnly,
    ::testing::Combine(::testing::Values(Method::Pdal, Method::Ipm),
                       ::testing::Values(EqualityOnlyCase{35, 3}, EqualityOnlyCase{35, 0},
                                         EqualityOnlyCase{20, 3}, EqualityOnlyCase{20, 0})),
    [](const auto& info) {
      const EqualityOnlyCase& c = std::get<1>(info.param);
      return std::string(std::get<0>(info.param) == Method::Pdal ? "pdal" : "ipm") + "_seed" +
             std::to_string(c.seed) + "_m" + std::to_string(c.m);
    });

// The relaxation is handed only a usable point: a failed or infeasible solve
// leaves the relaxed record a copy of the nominal one.
TEST(Dispatch, RelaxesOnlyFromAUsablePoint) {
  const testing::QP qp = testing::RandomElastic(6, 8, 2, 9);
  testing::QP infeasible = testing::WithRepeatedEqualityRow(qp, 1.0);
  for (Method method : {Method::Pdal, Method::Ipm}) {
    const Result r = testing::CallSolve(method, qp, {1e-9, 1000, 1, 1e-3});
    ASSERT_EQ(r.nominal.status, Status::Solved);
    EXPECT_EQ(r.relaxed.status, Status::Solved);
    EXPECT_GT((r.relaxed.x - r.nominal.x).cwiseAbs().maxCoeff(), 0.0);
    const Result bad = testing::CallSolve(method, infeasible, {1e-9, 1000, 1, 1e-3});
    EXPECT_EQ(bad.nominal.status, Status::PrimalInfeasible);
    EXPECT_EQ(bad.relaxed.x, bad.nominal.x);
    EXPECT_EQ(bad.relaxed.status, bad.nominal.status);
  }
}

// A record claiming success must bear it out in the caller's units.
TEST(SolvedCheck, AcceptsASolutionAndRejectsTamperedOrNaNRecords) {
  const testing::QP qp = testing::RandomFeasible(3, 4, 1, 3);
  const testing::ProblemBuffers buffers(qp);
  const Result r = testing::CallSolve(Method::Das, qp);
  ASSERT_TRUE(r.nominal.solved());
  EXPECT_LE(SolvedViolation(buffers.view(), Tolerance{1e-9, 0.0}, r.nominal, true), 1.0);
  struct Tamper {
    const char* what;
    void (*apply)(Solution&);
  };
  const Tamper tampers[] = {
      {"x moved", [](Solution& s) { s.x[0] += 1e-5; }},
      {"y moved", [](Solution& s) { s.y[0] += 1e-5; }},
      {"negative z", [](Solution& s) { s.z[0] = -1e-3; }},
      {"hard row violated", [](Solution& s) { s.violation[0] = 1.0; }},
      {"NaN in x", [](Solution& s) { s.x[1] = kNaN; }},
      {"short z", [](Solution& s) { s.z.resize(1); }},
  };
  for (const Tamper& t : tampers) {
    Solution s = r.nominal;
    t.apply(s);
    EXPECT_FALSE(SolvedViolation(buffers.view(), Tolerance{1e-9, 0.0}, s, true) <= 1.0) << t.what;
  }

  // Stationary, feasible and with z >= 0, yet not optimal: -1 <= x <= 1 for
  // min x^2 / 2 with x = 0 and both multipliers 1. Only the duality gap,
  // h'z = 2, exposes it.
  const testing::QP box = testing::MakeQP(Matrix::Identity(1, 1), Vector::Zero(1), Matrix(0, 1),
                                          Vector(0), (Matrix(2, 1) << 1, -1).finished(),
                                          Vector::Ones(2), Vector::Constant(2, kInf));
  const testing::ProblemBuffers box_buffers(box);
  Solution slack;
  slack.status = Status::Solved;
  slack.x = Vector::Zero(1);
  slack.y = Vector(0);
  slack.z = Vector::Ones(2);
  slack.violation = slack.violation_dual = Vector::Zero(2);
  EXPECT_LE(SolvedViolation(box_buffers.view(), Tolerance{1e-9, 0.0}, slack, false), 1.0);
  EXPECT_GT(SolvedViolation(box_buffers.view(), Tolerance{1e-9, 0.0}, slack, true), 1.0);

  // das has no residual test of its own: NaN data would come out "solved".
  testing::QP nan = qp;
  nan.q[0] = kNaN;
  const Result nan_result = testing::CallSolve(Method::Das, nan);
  EXPECT_EQ(nan_result.nominal.status, Status::NumericalError);
  EXPECT_FALSE(nan_result.relaxed.solved());
}

// A row whose bound h_i is +inf can never bind: every method solves the
// problem as if the row were not there, with multiplier and violation 0 on
// it, where 0 x inf once made the gap NaN and the solve fail.
TEST(UnboundedRows, AreSolvedAsAbsent) {
  testing::QP qp = testing::RandomElastic(7, 6, 2, 8);
  qp.rho[5] = kInf;
  const std::vector<int> unbounded = {1, 5};  // a priced row and a hard one
  testing::QP without = qp;
  const std::vector<int> kept = {0, 2, 3, 4, 6, 7};
  without.G = qp.G(kept, Eigen::all);
  without.h = qp.h(kept);
  without.rho = qp.rho(kept);
  // The rows must matter: make them bind at the solution with finite bounds.
  const Result bound = testing::CallSolve(Method::Das, qp);
  ASSERT_TRUE(bound.nominal.solved());
  for (int i : unbounded) qp.h[i] = (qp.G.row(i) * bound.nominal.x)(0) - 0.5;
  const Result reference = testing::CallSolve(Method::Das, without);
  ASSERT_TRUE(reference.nominal.solved());
  for (int i : unbounded) qp.h[i] = kInf;
  for (Method method : {Method::Das, Method::Pdal, Method::Ipm}) {
    SCOPED_TRACE(static_cast<int>(method));
    const Solution s = testing::CallSolve(method, qp).nominal;
    ASSERT_TRUE(s.solved());
    EXPECT_LE((s.x - reference.nominal.x).cwiseAbs().maxCoeff(), 1e-7);
    for (int i : unbounded) {
      EXPECT_EQ(s.z[i], 0.0);
      EXPECT_EQ(s.violation[i], 0.0);
      if (std::isinf(qp.rho[i]))
        EXPECT_EQ(s.violation_dual[i], kInf);
      else
        EXPECT_NEAR(s.violation_dual[i], qp.rho[i], 1e-14 * qp.rho[i]);
    }
    Solution restricted = s;
    restricted.z = s.z(kept);
    restricted.violation = s.violation(kept);
    restricted.violation_dual = s.violation_dual(kept);
    const testing::KktReport kkt = testing::CheckKkt(without, restricted);
    EXPECT_LE(kkt.max(), 1e-7) << kkt.describe();
  }
}

// What CheckPrepared says of data changed since prepare().
const char kChangedSince[] =
    "prepared data were made from other Q, A, G or rho than this call's, or changed since: "
    "prepare the problem again";

// The prepared data of a problem for `method`, of `length` doubles.
std::vector<double> PreparedData(const testing::ProblemBuffers& buffers, Method method,
                                 int64_t length) {
  std::vector<double> data(length);
  Prepare(buffers.view(), testing::MakeOptions(method), data.data());
  return data;
}

// Prepared data pass through the caller's hands. A solve takes the scalars
// and vectors of its method's part as they are (row bounds, counts, flags):
// any change there must be refused before a solve reads it (das once read an
// edited bound of an equality row and indexed rho with it, far outside the
// array). Its matrices (scaled matrices, factors) are only computed with: a
// solve from changed ones must stay inside its arrays (the sanitizer builds
// run this test) and claim nothing the problem's own conditions refute.
TEST(Prepared, ChangedDataAreRefusedOrJudged) {
  const testing::QP qp = testing::WithRepeatedEqualityRow(testing::RandomElastic(4, 6, 9, 8), 0.0);
  const testing::ProblemBuffers buffers(qp);
  for (Method method : {Method::Das, Method::Pdal, Method::Ipm}) {
    SCOPED_TRACE(static_cast<int>(method));
    const int64_t length = PreparedLength(method, qp.n(), qp.m(), qp.p());
    const std::vector<double> clean = PreparedData(buffers, method, length);
    Options settings;
    settings.max_iter = 100;
    ASSERT_EQ(CheckPrepared(buffers.view(), clean.data(), length, settings), "");
    EXPECT_EQ(settings.method, method);

    // The rank flag, the last header entry, the part's scalars and vectors,
    // and the entries of the indexes of Q, A and G that a read takes.
    std::vector<bool> steers(length, false);
    steers[kPreparedHeader - 1] = true;
    const int64_t part = PreparedPart(clean.data()) - clean.data();
    for (const PreparedSpan& span : PreparedPartLayout(method, qp.n(), qp.m(), qp.p()).vectors)
      for (int64_t k = 0; k < span.size; ++k) steers[part + span.offset + k] = true;
    ProblemProducts::for_each_used_index(PreparedProblemIndex(clean.data()), qp.n(), qp.m(), qp.p(),
                                         [&](const double* start, int64_t count) {
                                           for (int64_t k = 0; k < count; ++k)
                                             steers[start - clean.data() + k] = true;
                                         });

    int judged = 0;
    for (int64_t i = kPreparedHeader - 1; i < length; ++i) {
      std::vector<double> data = clean;
      if (steers[i]) {
        data[i] = i < kPreparedHeader ? 1.0 - data[i] : data[i] == 1e9 ? 0.0 : 1e9;
        EXPECT_EQ(CheckPrepared(buffers.view(), data.data(), length, settings), kChangedSince)
            << "entry " << i;
        continue;
      }
      if (i % 4 != 0) continue;
      const double changes[] = {1e9, kNaN, -1.0, 0.0};
      data[i] = changes[(i / 4) % 4] == data[i] ? 0.5 : changes[(i / 4) % 4];
      ASSERT_EQ(CheckPrepared(buffers.view(), data.data(), length, settings), "") << "entry " << i;
      const Result result = Solve(buffers.view(), settings, nullptr, data.data());
      ++judged;
      if (result.nominal.solved()) {
        const testing::KktReport kkt = testing::CheckKkt(qp, result.nominal);
        EXPECT_LE(kkt.max(), 1e-7) << "entry " << i << ": " << kkt.describe();
      }
    }
    EXPECT_GT(judged, 10);
  }
}

// Prepared data are written whole: the same problem gives the same bits
// whatever the buffer held before (the unused tails of the indexes and of the
// stored working set included).
TEST(Prepared, DataAreWrittenWhole) {
  const testing::QP qp = testing::RandomElastic(5, 6, 2, 8);
  const testing::ProblemBuffers buffers(qp);
  for (Method method : {Method::Das, Method::Pdal, Method::Ipm}) {
    SCOPED_TRACE(static_cast<int>(method));
    const int64_t length = PreparedLength(method, qp.n(), qp.m(), qp.p());
    std::vector<double> first(length, kNaN), second(length, 1e300);
    Prepare(buffers.view(), testing::MakeOptions(method), first.data());
    Prepare(buffers.view(), testing::MakeOptions(method), second.data());
    EXPECT_EQ(std::memcmp(first.data(), second.data(), length * sizeof(double)), 0);
  }
}

// The fingerprint is no seal: anyone may compute it for data of their own
// (SealPrepared). Data changed and sealed again are checked where a solve
// would trust them: a count of logged passes beyond the log's space is
// refused, and an index of Q that leaves out its non-zero entries is not
// believed, so that a solve from a Hessian zeroed to match it claims nothing
// the true problem refutes (it once read Q as 0 in the check of the claim
// too, and reported SOLVED at a dual residual of 5).
TEST(Prepared, ResealedDataAreValidatedNotTrusted) {
  // A strictly convex cost over a box: with Q read as 0 it is a linear
  // program that still has a solution, far from this one's.
  testing::QP qp = testing::RandomLP(6, 6, 2, 8);
  qp.Q = testing::RandomFeasible(6, 6, 2, 8).Q;
  const testing::ProblemBuffers buffers(qp);
  for (Method method : {Method::Das, Method::Pdal, Method::Ipm}) {
    SCOPED_TRACE(static_cast<int>(method));
    const int64_t length = PreparedLength(method, qp.n(), qp.m(), qp.p());
    const std::vector<double> clean = PreparedData(buffers, method, length);
    const int64_t part = PreparedPart(clean.data()) - clean.data();
    Options settings;
    // Only data whose header fits the problem and the length can be sealed:
    // a header naming another method (its second entry) describes a part of
    // another length.
    std::vector<double> other_method = clean;
    other_method[1] = method == Method::Das ? 1.0 : 0.0;
    EXPECT_FALSE(SealPrepared(buffers.view(), other_method.data(), length));
    if (method != Method::Das) {
      // The number of passes follows the cost scale.
      for (double passes : {11.0, 1e6, 2147483647.0, -1.0, 0.5, kNaN}) {
        std::vector<double> data = clean;
        data[part + 1] = passes;
        ASSERT_TRUE(SealPrepared(buffers.view(), data.data(), length));
        EXPECT_EQ(CheckPrepared(buffers.view(), data.data(), length, settings), kChangedSince)
            << passes;
      }
    }
    // Q's index emptied (no entry in any column) and the part's first
    // matrix, the scaled Hessian, zeroed to agree with it.
    std::vector<double> data = clean;
    double* index = data.data() + kPreparedHeader;
    index[0] = 0.0;
    std::fill_n(index + 1, qp.n() + 1, 0.0);
    const PreparedSpan first = PreparedPartLayout(method, qp.n(), qp.m(), qp.p()).vectors[0];
    std::fill_n(data.data() + part + first.offset + first.size, qp.n() * qp.n(), 0.0);
    ASSERT_TRUE(SealPrepared(buffers.view(), data.data(), length));
    ASSERT_EQ(CheckPrepared(buffers.view(), data.data(), length, settings), "");
    const Result result = Solve(buffers.view(), settings, nullptr, data.data());
    if (result.nominal.solved()) {
      const testing::KktReport kkt = testing::CheckKkt(qp, result.nominal);
      EXPECT_LE(kkt.max(), 1e-7) << kkt.describe();
    }
  }
}

}  // namespace
}  // namespace cordavex
