// Calls on different threads share nothing, and a call finds nothing of the
// calls its thread made before: each gives bit-for-bit the result it gives
// alone on a fresh thread, whether the caller's threads run them or a batch
// spreads them over a pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ffi/batch_calls.h"
#include "ffi/parallel_for.h"
#include "test_problems.h"

namespace cordavex {
namespace {

struct Job {
  Method method;
  double target_kappa;
  bool warm;
  testing::QP qp;
  Vector x0, y0, z0;
};

Result RunJob(const Job& j) {
  testing::CallOptions options{1e-9, 200, 1, j.target_kappa};
  if (j.warm) {
    options.x0 = &j.x0;
    options.y0 = &j.y0;
    options.z0 = &j.z0;
  }
  return testing::CallSolve(j.method, j.qp, options);
}

bool SameBits(const Vector& a, const Vector& b) {
  // An empty vector may hold no storage at all, which memcmp may not be given.
  return a.size() == b.size() &&
         (a.size() == 0 ||
          std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<size_t>(a.size())) == 0);
}

bool SameBits(const Solution& a, const Solution& b) {
  return SameBits(a.x, b.x) && SameBits(a.y, b.y) && SameBits(a.z, b.z) &&
         SameBits(a.violation, b.violation) && SameBits(a.violation_dual, b.violation_dual) &&
         a.status == b.status && a.iterations == b.iterations &&
         std::memcmp(&a.objective, &b.objective, sizeof(double)) == 0;
}

// A sparse cost whose Cholesky factor fills in (each variable is coupled to a
// few random others), with a box on every variable: the first factorisations
// of a solve are sparse, and the fill-in turns the later ones dense.
testing::QP FillingIn(uint32_t seed) {
  constexpr int n = 80;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, n - 1);
  Matrix Q = 8.0 * Matrix::Identity(n, n);
  for (int e = 0; e < 280; ++e) {
    const int i = pick(rng), j = pick(rng);
    if (i != j) Q(i, j) = Q(j, i) = 0.5;
  }
  Matrix G(2 * n, n);
  G << Matrix::Identity(n, n), -Matrix::Identity(n, n);
  return testing::MakeQP(Q, 4.0 * testing::GaussianVector(rng, n), Matrix(0, n), Vector(0), G,
                         Vector::Constant(2 * n, 0.5), Vector::Ones(2 * n));
}

// An infinite cost: no start can be factored, and the record holds no
// residuals of the problem's own.
testing::QP InfiniteCost(uint32_t seed) {
  testing::QP qp = testing::RandomElastic(seed, 10, 2, 12);
  qp.Q(0, 0) = std::numeric_limits<double>::infinity();
  return qp;
}

// Jobs of every method, cold and warm, in sizes that change from one job to
// the next (with and without equality rows); then pdal and ipm on problems
// that take other paths through their solvers.
std::vector<Job> Jobs() {
  std::vector<Job> jobs;
  auto add = [&jobs](Method method, bool warm, testing::QP qp) {
    const int n = qp.n(), m = qp.m(), p = qp.p();
    Job j;
    j.method = method;
    j.warm = warm;
    j.target_kappa = method != Method::Das && !warm ? 1e-3 : 0.0;
    j.qp = std::move(qp);
    j.x0 = Vector::Constant(n, 0.1);
    j.y0 = Vector::Zero(m);
    j.z0 = Vector::Constant(p, 0.5);
    jobs.push_back(std::move(j));
  };
  constexpr int kSizes[3][3] = {{24, 5, 40}, {10, 0, 12}, {30, 3, 8}};
  uint32_t seed = 40;
  for (Method method : {Method::Das, Method::Pdal, Method::Ipm}) {
    for (bool warm : {false, true}) {
      const int* size = kSizes[seed % 3];
      add(method, warm,
          method == Method::Das ? testing::RandomFeasible(seed, size[0], size[1], size[2])
                                : testing::RandomElastic(seed, size[0], size[1], size[2]));
      ++seed;
    }
  }
  for (Method method : {Method::Pdal, Method::Ipm}) {
    add(method, false, FillingIn(seed++));
    add(method, false, InfiniteCost(seed++));
  }
  return jobs;
}

// Each job's result on a thread of its own, which has solved nothing before.
std::vector<Result> Alone(const std::vector<Job>& jobs) {
  std::vector<Result> alone(jobs.size());
  for (size_t k = 0; k < jobs.size(); ++k)
    std::thread([&, k] { alone[k] = RunJob(jobs[k]); }).join();
  return alone;
}

TEST(Concurrency, ThreadsReproduceSequentialResultsBitForBit) {
  const std::vector<Job> jobs = Jobs();
  const std::vector<Result> alone = Alone(jobs);

  // Every thread runs every job, starting at a different one, several times.
  constexpr int kThreads = 4, kRounds = 3;
  std::vector<std::vector<Result>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        for (size_t k = 0; k < jobs.size(); ++k)
          seen[t].push_back(RunJob(jobs[(k + t) % jobs.size()]));
    });
  }
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), kRounds * jobs.size());
    for (size_t i = 0; i < seen[t].size(); ++i) {
      const size_t job = (i % jobs.size() + t) % jobs.size();
      EXPECT_TRUE(SameBits(seen[t][i].nominal, alone[job].nominal))
          << "thread " << t << " job " << job;
      EXPECT_TRUE(SameBits(seen[t][i].relaxed, alone[job].relaxed))
          << "thread " << t << " job " << job;
    }
  }
}

// Pools that hand tasks to threads in the ways a real pool may: each task on a
// thread of its own, nothing until the loop has returned (a pool whose threads
// are all busy), or at once on the calling thread (no pool).
struct Pool {
  enum Kind { kThreads, kLate, kInline };
  explicit Pool(Kind kind) : kind(kind) {}

  Kind kind;
  std::vector<std::thread> threads;
  std::vector<std::function<void()>> waiting;
  std::mutex mutex;

  Schedule schedule() {
    return [this](std::function<void()> task) {
      switch (kind) {
        case kThreads:
          threads.emplace_back(std::move(task));
          break;
        case kLate: {
          std::lock_guard<std::mutex> lock(mutex);
          waiting.push_back(std::move(task));
          break;
        }
        case kInline:
          task();
          break;
      }
    };
  }
  // Runs what the pool still holds; the loop that scheduled it has returned.
  void drain() {
    for (std::thread& t : threads) t.join();
    for (std::function<void()>& task : waiting) task();
  }
};

class ParallelForTest : public ::testing::TestWithParam<Pool::Kind> {};

TEST_P(ParallelForTest, SolvesEachPieceOnceAsItWouldAlone) {
  const std::vector<Job> jobs = Jobs();
  const std::vector<Result> alone = Alone(jobs);

  // Each job three times over, as one batch.
  const int64_t count = 3 * static_cast<int64_t>(jobs.size());
  std::vector<Result> results(count);
  std::vector<std::atomic<int>> runs(count);
  Pool pool(GetParam());
  ParallelFor(count, 3, pool.schedule(), [&](int64_t i) {
    ++runs[i];
    results[i] = RunJob(jobs[i % jobs.size()]);
  });
  // Every piece has finished when the loop returns, whatever the pool did.
  for (int64_t i = 0; i < count; ++i) {
    EXPECT_EQ(runs[i].load(), 1) << "piece " << i;
    EXPECT_TRUE(SameBits(results[i].nominal, alone[i % jobs.size()].nominal)) << "piece " << i;
    EXPECT_TRUE(SameBits(results[i].relaxed, alone[i % jobs.size()].relaxed)) << "piece " << i;
  }
  // Tasks that start late find nothing left and touch nothing that is gone.
  pool.drain();
  for (int64_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "piece " << i;
}

TEST_P(ParallelForTest, EmptyAndSingleLoops) {
  Pool pool(GetParam());
  int calls = 0;
  ParallelFor(0, 4, pool.schedule(), [&](int64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  ParallelFor(1, 4, pool.schedule(), [&](int64_t i) { calls += 1 + static_cast<int>(i); });
  EXPECT_EQ(calls, 1);
  pool.drain();
}

// A batch refused in several problems names the first of them in problem
// order, with that problem's own reason, whichever thread checked it.
TEST_P(ParallelForTest, BatchNamesItsFirstRefusedProblem) {
  // n = 1, no equality rows, one inequality row; problems 9, 30 and 63 give
  // it a negative weight, each its own.
  constexpr int64_t kCount = 64;
  std::vector<double> Q{1.0}, q(kCount, 1.0), A, b, G{1.0}, h(kCount, 1.0), rho(kCount, 1.0);
  for (const int64_t i : {63, 30, 9}) rho[i] = -static_cast<double>(i);
  std::vector<double> out(kCount * (2 * 4 + 2 * kRecordStatistics), 0.0);
  const int64_t shared_matrix[] = {1, 1, 1}, no_rows[] = {1, 0, 1}, vector[] = {kCount, 1},
                empty[] = {kCount, 0}, statistics[] = {kCount, 2, kRecordStatistics};
  auto in = [](const int64_t* dims, size_t rank, std::vector<double>& data) {
    return BatchBuffer{{dims, rank}, data.data()};
  };
  // The results are never written: the call is refused.
  auto result = [&](const int64_t* dims, size_t rank) {
    return BatchBuffer{{dims, rank}, out.data()};
  };
  const RecordBuffers record{result(vector, 2), result(vector, 2), result(empty, 2),
                             result(vector, 2), result(vector, 2)};
  Options options;
  options.method = Method::Das;

  Pool pool(GetParam());
  const xla::ffi::Error error =
      SolveBatch({in(shared_matrix, 3, Q), in(vector, 2, q), in(no_rows, 3, A), in(empty, 2, b),
                  in(shared_matrix, 3, G), in(vector, 2, h), in(vector, 2, rho)},
                 options, record, record, result(statistics, 3), {3, pool.schedule()});
  pool.drain();
  ASSERT_TRUE(error.failure());
  EXPECT_EQ(error.message(),
            "rho must hold non-negative weights (+inf for a hard row), got rho[0] = -9 "
            "(problem 9 of the batch)");
}

// A loop that no task could help (no piece, one piece, or no helpers, as in a
// pool of one thread) schedules nothing and runs its pieces in order on the
// calling thread.
TEST(ParallelFor, LoopsNoTaskCouldHelpRunOnTheCallingThread) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 4}, {1, 4}, {6, 0}};  // (count, helpers)
  for (const auto& [count, helpers] : cases) {
    int scheduled = 0;
    std::vector<int64_t> pieces;
    bool elsewhere = false;
    const std::thread::id caller = std::this_thread::get_id();
    ParallelFor(
        count, helpers, [&](std::function<void()>) { ++scheduled; },
        [&](int64_t i) {
          pieces.push_back(i);
          elsewhere = elsewhere || std::this_thread::get_id() != caller;
        });
    std::vector<int64_t> in_order(count);
    std::iota(in_order.begin(), in_order.end(), 0);
    EXPECT_EQ(scheduled, 0) << "count " << count << ", helpers " << helpers;
    EXPECT_EQ(pieces, in_order) << "count " << count << ", helpers " << helpers;
    EXPECT_FALSE(elsewhere) << "count " << count << ", helpers " << helpers;
  }
}

INSTANTIATE_TEST_SUITE_P(Pools, ParallelForTest,
                         ::testing::Values(Pool::kThreads, Pool::kLate, Pool::kInline),
                         [](const ::testing::TestParamInfo<Pool::Kind>& info) {
                           switch (info.param) {
                             case Pool::kThreads:
                               return "Threads";
                             case Pool::kLate:
                               return "Late";
                             default:
                               return "Inline";
                           }
                         });

}  // namespace
}  // namespace cordavex
