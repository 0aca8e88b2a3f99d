// Calls on different threads share nothing: each gives bit-for-bit the result
// it gives alone.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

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
  for (Method method : {Method::Das, Method::Pdal, Method::Ipm}) {
    for (bool warm : {false, true}) {
      Job j;
      j.method = method;
      j.warm = warm;
      j.target_kappa = method != Method::Das && !warm ? 1e-3 : 0.0;
      j.qp = method == Method::Das ? testing::RandomFeasible(seed, 24, 5, 40)
                                   : testing::RandomElastic(seed, 24, 5, 40);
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
      EXPECT_TRUE(SameBits(seen[t][i].nominal, alone[job].nominal))
          << "thread " << t << " job " << job;
      EXPECT_TRUE(SameBits(seen[t][i].relaxed, alone[job].relaxed))
          << "thread " << t << " job " << job;
    }
  }
}

}  // namespace
}  // namespace cordavex
