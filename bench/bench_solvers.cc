// Times one solve per problem, called directly through the dispatcher
// exactly as the FFI handler calls it (row-major buffers in, records out).
//
//   bench_solvers <method> <problem file>...
//   bench_solvers equality <n>...
//   bench_solvers memory <method> <n>
//
// A problem file holds three int64 (n, m, p) followed by Q, q, A, b, G, h, rho as
// row-major float64. For every file one line is printed:
//   file method median_us iterations outer_iterations solved full_factors rank_one_updates
//   cholesky_us
// (full_factors and rank_one_updates for pdal only, 0 otherwise; cholesky_us is
// the median time of one n x n Cholesky factorisation, measured in the same run). The equality mode
// times SolveEqualityQP on a random strictly convex problem with m = n/4 next to one n x n Cholesky
// factorisation, its floor:
//   equality n m median_us cholesky_median_us
// The memory mode solves one random problem with m = n/4, p = 2n and prints
// the growth of the peak resident set during the solve next to the size of the
// input buffers:
//   memory method n m p input_bytes peak_growth_bytes solved
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/problem.h"
#include "common/solution.h"
#include "dispatch/solve.h"
#include "equality/equality_qp.h"
#include "pdal/solver.h"

namespace {

struct Problem {
  int64_t n = 0, m = 0, p = 0;
  std::vector<double> Q, q, A, b, G, h, rho;

  cordavex::ProblemView view() const {
    return cordavex::ProblemView(n, m, p, Q.data(), q.data(), A.data(), b.data(), G.data(),
                                 h.data(), rho.data());
  }
};

// A cold solve through the dispatcher, as the handler makes it; exits on a
// rejected call.
cordavex::Result SolveCold(const Problem& pr, int64_t method, int32_t max_iter) {
  cordavex::Options options;
  options.method = static_cast<cordavex::Method>(method);
  options.max_iter = max_iter;
  const std::string rejection = cordavex::CheckCall(pr.view(), options);
  if (!rejection.empty()) {
    std::fprintf(stderr, "%s\n", rejection.c_str());
    std::exit(1);
  }
  return cordavex::Solve(pr.view(), options, nullptr);
}

// Median seconds of `fn` over at least 15 runs and about half a second, after
// three warm-up runs.
template <typename Fn>
double MedianSeconds(Fn&& fn) {
  for (int i = 0; i < 3; ++i) fn();
  std::vector<double> times;
  double total = 0.0;
  while (times.size() < 15 || (total < 0.5 && times.size() < 2000)) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    times.push_back(dt);
    total += dt;
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// A field of /proc/self/status in bytes (VmRSS: resident now, VmHWM: peak).
long StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size()) * 1024L;
  return -1;
}

int BenchMemory(int64_t method, int64_t n) {
  const int64_t m = n / 4, p = 2 * n;
  Problem pr;
  pr.n = n, pr.m = m, pr.p = p;
  {
    std::srand(static_cast<unsigned>(n));
    const cordavex::Matrix M = cordavex::Matrix::Random(n, n);
    const cordavex::Matrix Q = M * M.transpose() / n + 0.1 * cordavex::Matrix::Identity(n, n);
    const cordavex::Vector x_star = cordavex::Vector::Random(n);
    const cordavex::Matrix A = cordavex::Matrix::Random(m, n), G = cordavex::Matrix::Random(p, n);
    auto row_major = [](const cordavex::Matrix& X) {
      std::vector<double> out(X.size());
      for (Eigen::Index i = 0; i < X.rows(); ++i)
        for (Eigen::Index j = 0; j < X.cols(); ++j) out[i * X.cols() + j] = X(i, j);
      return out;
    };
    pr.Q = row_major(Q);
    pr.A = row_major(A);
    pr.G = row_major(G);
    const cordavex::Vector q = 10.0 * cordavex::Vector::Random(n), b = A * x_star;
    const cordavex::Vector h = G * x_star + cordavex::Vector::Constant(p, 0.5);
    pr.q.assign(q.data(), q.data() + n);
    pr.b.assign(b.data(), b.data() + m);
    pr.h.assign(h.data(), h.data() + p);
    pr.rho.assign(p, 1e4);
  }
  const long input_bytes =
      static_cast<long>(sizeof(double)) * (n * n + n + m * n + m + p * n + 2 * p);
  // Reset the peak to the current resident set, so that the peak read after
  // the solve is the solve's own.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusBytes("VmRSS");
  const cordavex::Result result = SolveCold(pr, method, 100000);
  std::printf("memory %lld %lld %lld %lld %ld %ld %d\n", static_cast<long long>(method),
              static_cast<long long>(n), static_cast<long long>(m), static_cast<long long>(p),
              input_bytes, StatusBytes("VmHWM") - before, result.nominal.solved() ? 1 : 0);
  return 0;
}

int BenchEquality(int argc, char** argv) {
  for (int f = 2; f < argc; ++f) {
    const Eigen::Index n = std::atoll(argv[f]), m = n / 4;
    std::srand(static_cast<unsigned>(n));
    const cordavex::Matrix M = cordavex::Matrix::Random(n, n);
    const cordavex::Matrix Q = M * M.transpose() / n + 0.1 * cordavex::Matrix::Identity(n, n);
    const cordavex::Vector q = cordavex::Vector::Random(n);
    const cordavex::Matrix A = cordavex::Matrix::Random(m, n);
    const cordavex::Vector b = cordavex::Vector::Random(m);
    cordavex::Vector x, y;
    const double t_eq =
        MedianSeconds([&] { cordavex::SolveEqualityQP(Q, q, A, b, 1e-6, false, x, y); });
    Eigen::LLT<cordavex::Matrix> llt(n);
    const double t_chol = MedianSeconds([&] { llt.compute(Q); });
    std::printf("equality %lld %lld %.3f %.3f\n", static_cast<long long>(n),
                static_cast<long long>(m), 1e6 * t_eq, 1e6 * t_chol);
  }
  return 0;
}

bool Read(const char* path, Problem& pr) {
  std::ifstream in(path, std::ios::binary);
  int64_t dims[3];
  if (!in.read(reinterpret_cast<char*>(dims), sizeof dims)) return false;
  pr.n = dims[0], pr.m = dims[1], pr.p = dims[2];
  auto load = [&in](std::vector<double>& v, int64_t count) {
    v.resize(count);
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(v.data()), count * static_cast<int64_t>(sizeof(double))));
  };
  return load(pr.Q, pr.n * pr.n) && load(pr.q, pr.n) && load(pr.A, pr.m * pr.n) &&
         load(pr.b, pr.m) && load(pr.G, pr.p * pr.n) && load(pr.h, pr.p) && load(pr.rho, pr.p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <method> <problem file>...\n", argv[0]);
    return 2;
  }
  if (std::string(argv[1]) == "equality") return BenchEquality(argc, argv);
  if (std::string(argv[1]) == "memory" && argc == 4)
    return BenchMemory(std::atoll(argv[2]), std::atoll(argv[3]));
  const int64_t method = std::atoll(argv[1]);
  for (int f = 2; f < argc; ++f) {
    Problem pr;
    if (!Read(argv[f], pr)) {
      std::fprintf(stderr, "cannot read %s\n", argv[f]);
      return 1;
    }
    cordavex::Solution first;
    const double median = MedianSeconds([&] { first = SolveCold(pr, method, 1000).nominal; });
    int full = 0, updates = 0;
    if (method == 1) {
      // The record does not carry the factorisation counts; a solver set up
      // the same way does (the benchmark's equality rows are consistent).
      cordavex::pdal::Solver solver;
      solver.setup(pr.view(), cordavex::Options{}, 0.0);
      solver.solve(nullptr);
      full = solver.full_factorizations;
      updates = solver.rank_one_updates;
    }
    const cordavex::Matrix Q = pr.view().Q;
    const cordavex::Matrix spd = Q * Q.transpose() + cordavex::Matrix::Identity(pr.n, pr.n);
    Eigen::LLT<cordavex::Matrix> llt(pr.n);
    const double cholesky = MedianSeconds([&] { llt.compute(spd); });
    std::printf("%s %lld %.3f %d %d %d %d %d %.3f\n", argv[f], static_cast<long long>(method),
                1e6 * median, first.iterations, first.outer_iterations, first.solved() ? 1 : 0,
                full, updates, 1e6 * cholesky);
  }
  return 0;
}
