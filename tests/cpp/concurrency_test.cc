// Calls on different threads share nothing: each gives bit-for-bit the result
// it gives alone.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ffi/run_method.h"
#include "test_problems.h"

namespace cordavex {
namespace {

struct Job {
  int64_t method;
  double target_kappa;
  bool warm;
  testing::QP qp;
  std::vector<double> Q, A, G;
  Vector x0, y0, z0;
};

struct Result {
  Solution first, second;
};

Result RunJob(const Job& j) {
  Result r;
  const xla::ffi::Error err =
      RunMethod(j.method, 200, 1, j.qp.n(), j.qp.m(), 1e-9, j.target_kappa, j.qp.p(), j.Q.data(),
                j.qp.q.data(), j.A.data(), j.qp.b.data(), j.G.data(), j.qp.h.data(),
                j.qp.rho.data(), j.warm ? j.x0.data() : nullptr, j.warm ? j.y0.data() : nullptr,
                j.warm ? j.z0.data() : nullptr, r.first, r.second);
  EXPECT_TRUE(err.success()) << err.message();
  return r;
}

bool SameBits(const Vector& a, const Vector& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<size_t>(a.size())) == 0;
}

bool SameBits(const Solution& a, const Solution& b) {
  return SameBits(a.x, b.x) && SameBits(a.y, b.y) && SameBits(a.z, b.z) &&
         SameBits(a.violation, b.violation) && SameBits(a.violation_dual, b.violation_dual) &&
         a.status == b.status && a.iterations == b.iterations &&
         std::memcmp(&a.objective, &b.objective, sizeof(double)) == 0;
}

std::vector<Job> Jobs() {
  std::vector<Job> jobs;
  uint32_t seed = 40;
  for (int64_t method : {0, 1, 2}) {
    for (bool warm : {false, true}) {
      Job j;
      j.method = method;
      j.warm = warm;
      j.target_kappa = method > 0 && !warm ? 1e-3 : 0.0;
      j.qp = method == 0 ? testing::RandomFeasible(seed, 24, 5, 40)
                         : testing::RandomElastic(seed, 24, 5, 40);
      j.Q = testing::RowMajor(j.qp.Q);
      j.A = testing::RowMajor(j.qp.A);
      j.G = testing::RowMajor(j.qp.G);
      j.x0 = Vector::Constant(24, 0.1);
      j.y0 = Vector::Zero(5);
      j.z0 = Vector::Constant(40, 0.5);
      jobs.push_back(std::move(j));
      ++seed;
    }
  }
  return jobs;
}

TEST(Concurrency, ThreadsReproduceSequentialResultsBitForBit) {
  const std::vector<Job> jobs = Jobs();
  std::vector<Result> alone;
  for (const Job& j : jobs) alone.push_back(RunJob(j));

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
      EXPECT_TRUE(SameBits(seen[t][i].first, alone[job].first)) << "thread " << t << " job " << job;
      EXPECT_TRUE(SameBits(seen[t][i].second, alone[job].second))
          << "thread " << t << " job " << job;
    }
  }
}

}  // namespace
}  // namespace cordavex
