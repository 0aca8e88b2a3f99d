// Times one solve per problem, called directly through the dispatcher
// exactly as the FFI handler calls it (row-major buffers in, records out).
//
//   bench_solvers <method> <problem file>...
//   bench_solvers equality <n>...
//   bench_solvers memory <method> <n>
//   bench_solvers backward <n>...
//   bench_solvers iteration <problem file>...
//   bench_solvers batch <method> <batch file>...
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
// The backward mode times the backward pass of an ipm solve against its
// forward solve on the family of BackwardProblem (m = n/4, p = 2n, weights 1,
// a quarter of the rows binding and a quarter violated at the solution). The
// forward solve is cold, with target_kappa = 1e-3, so that it returns both
// records; the backward pass runs with a random cotangent on all five vectors,
// Nominal on the nominal record and Relaxed on the relaxed one. The forward
// solve, the two backward passes and the two references below are timed in
// turn, so that their ratios survive a change of the machine's load. One line
// per n:
//   backward n m p forward_us iterations relax_steps iteration_us newton_us cholesky_us
//   nominal_us relaxed_us system_rows violated_rows solved finite
//   nominal/cholesky nominal/iteration nominal/forward
//   relaxed/cholesky relaxed/iteration relaxed/forward
// iterations counts the ipm iterations, relax_steps the Newton steps of the
// relaxation that followed; iteration_us is the forward time divided by their
// sum (every one of them forms and factors the reduced matrix once), so it
// carries a share of the set-up too. newton_us is the floor of one such step
// alone: forming the reduced matrix over all p rows, factoring it and two
// solves with the factor (predictor and corrector). system_rows is the number
// of inequality rows the nominal adjoint system holds (the binding ones; the
// relaxed system holds all p), violated_rows the rows the nominal
// linearisation pins at their weight. solved: both records are solved;
// finite: both backward passes returned finite gradients.
//
// The iteration mode times ipm's iterations on problem files against the
// floor of one: forming its reduced matrix and factoring it with ipm's own
// Newton system (rows entering by their structure, sparse or dense as the
// solver's), in turn with cold solves of an ipm solver set up once. One line
// per file:
//   iteration file n m p dense_rows iterations solved solve_us iteration_us floor_us ratio
// iteration_us is the solve time over the iterations (the cold start's
// factorisation included), ratio = iteration_us / floor_us.
//
// A batch file holds four int64 (n, m, p, count), then for each of Q, q, A,
// b, G, h, rho one int64, 1 when the array differs per problem and 0 when the
// batch shares it, then the seven arrays in that order as row-major float64,
// a shared one once and the others `count` times in a row. The batch mode
// makes the batched handler's cold call (SolveBatch: the checks of the
// batch, each problem's solve and the writing of its records and
// statistics) over each file's problems on one thread, and prints one line
// per file:
//   batch method n m p count per_problem_us mean_iterations solved_count
// per_problem_us is the median over repeated sweeps through the batch of the
// sweep's time divided by count.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/build_tag.h"
#include "common/cholesky.h"
#include "common/problem.h"
#include "common/reduced_matrix.h"
#include "common/solution.h"
#include "dispatch/derivatives/backward.h"
#include "dispatch/solve.h"
#include "equality/equality_qp.h"
#include "ffi/batch_calls.h"
#include "ipm/solver.h"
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
cordavex::Result SolveCold(const Problem& pr, int64_t method, int32_t max_iter,
                           double target_kappa = 0.0) {
  cordavex::Options options;
  options.method = static_cast<cordavex::Method>(method);
  options.max_iter = max_iter;
  options.target_kappa = target_kappa;
  const std::string rejection = cordavex::CheckCall(pr.view(), options);
  if (!rejection.empty()) {
    std::fprintf(stderr, "%s\n", rejection.c_str());
    std::exit(1);
  }
  return cordavex::Solve(pr.view(), options, nullptr);
}

// Median seconds of `fn` over at least `min_runs` runs and about half a
// second, after `warmups` warm-up runs.
template <typename Fn>
double MedianSeconds(Fn&& fn, size_t min_runs = 15, int warmups = 3) {
  for (int i = 0; i < warmups; ++i) fn();
  std::vector<double> times;
  double total = 0.0;
  while (times.size() < min_runs || (total < 0.5 && times.size() < 2000)) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    times.push_back(dt);
    total += dt;
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// Median seconds of each of `calls`, made in turn: three warm-up rounds, then
// at least 15 rounds and about a second in all. A change of the machine's load
// then falls on every call alike, and the ratios of their times stay
// meaningful.
std::vector<double> InterleavedMedianSeconds(const std::vector<std::function<void()>>& calls,
                                             size_t min_rounds = 15) {
  for (int i = 0; i < 3; ++i)
    for (const auto& call : calls) call();
  std::vector<std::vector<double>> times(calls.size());
  double total = 0.0;
  while (times[0].size() < min_rounds || (total < 1.0 && times[0].size() < 2000)) {
    for (size_t k = 0; k < calls.size(); ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      calls[k]();
      const double dt =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      times[k].push_back(dt);
      total += dt;
    }
  }
  std::vector<double> medians;
  for (auto& t : times) {
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    medians.push_back(t[t.size() / 2]);
  }
  return medians;
}

// The entries of X in row-major order, as the problem buffers hold them.
std::vector<double> RowMajor(const cordavex::Matrix& X) {
  std::vector<double> out(X.size());
  for (Eigen::Index i = 0; i < X.rows(); ++i)
    for (Eigen::Index j = 0; j < X.cols(); ++j) out[i * X.cols() + j] = X(i, j);
  return out;
}

// One Cholesky factorisation of the n x n matrix Q Q' + I, the unit the solver
// times are compared against.
struct CholeskyCall {
  explicit CholeskyCall(const cordavex::Matrix& Q)
      : spd(Q * Q.transpose() + cordavex::Matrix::Identity(Q.rows(), Q.rows())), llt(Q.rows()) {}
  void operator()() { llt.compute(spd); }

  cordavex::Matrix spd;
  Eigen::LLT<cordavex::Matrix> llt;
};

double CholeskySeconds(const cordavex::Matrix& Q) {
  CholeskyCall call(Q);
  return MedianSeconds(call);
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
    pr.Q = RowMajor(Q);
    pr.A = RowMajor(A);
    pr.G = RowMajor(G);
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

// A strictly convex problem built around a chosen solution, so that the row
// classes at the solution are known and strictly complementary: m = n/4
// equality rows, p = 2n inequality rows of weight 1. Row i binds (h_i = G_i x*,
// 0 < z_i < 1) when i % 4 == 0, is violated (h_i below G_i x*, z_i = 1) when
// i % 4 == 1, and is slack (h_i above G_i x*, z_i = 0) otherwise; q makes
// Q x* + q + A'y* + G'z* = 0. The binding and equality rows, 3n/4 in all,
// are independent, so both adjoint systems are nonsingular.
Problem BackwardProblem(int64_t n) {
  const int64_t m = n / 4, p = 2 * n;
  std::srand(static_cast<unsigned>(n));
  const cordavex::Matrix M = cordavex::Matrix::Random(n, n);
  const cordavex::Matrix Q = M * M.transpose() / n + 0.1 * cordavex::Matrix::Identity(n, n);
  const cordavex::Matrix A = cordavex::Matrix::Random(m, n), G = cordavex::Matrix::Random(p, n);
  const cordavex::Vector x_star = cordavex::Vector::Random(n), y_star = cordavex::Vector::Random(m);
  // Uniform in [0.1, 0.9]: margins of the rows off their bounds, and
  // multipliers of the binding rows strictly inside (0, 1).
  const cordavex::Vector margin =
      0.5 * cordavex::Vector::Ones(p) + 0.4 * cordavex::Vector::Random(p);
  cordavex::Vector z_star(p), h = G * x_star;
  for (int64_t i = 0; i < p; ++i) {
    switch (i % 4) {
      case 0:
        z_star[i] = margin[i];
        break;
      case 1:
        z_star[i] = 1.0;
        h[i] -= margin[i];
        break;
      default:
        z_star[i] = 0.0;
        h[i] += margin[i];
    }
  }
  const cordavex::Vector q = -(Q * x_star + A.transpose() * y_star + G.transpose() * z_star);
  const cordavex::Vector b = A * x_star;
  Problem pr;
  pr.n = n, pr.m = m, pr.p = p;
  pr.Q = RowMajor(Q);
  pr.A = RowMajor(A);
  pr.G = RowMajor(G);
  pr.q.assign(q.data(), q.data() + n);
  pr.b.assign(b.data(), b.data() + m);
  pr.h.assign(h.data(), h.data() + p);
  pr.rho.assign(p, 1.0);
  return pr;
}

// The inequality rows the nominal linearisation keeps in its adjoint system,
// and those it pins at their weight, by the rule of Backward: each member of a
// row's pairs is measured against the largest finite one of its kind (at least
// 1); a row is slack when z_i / unit_z <= s_i / unit_s, violated when
// w_i / unit_w < t_i / unit_t, and in the system otherwise.
void CountNominalRows(const Problem& pr, const cordavex::Solution& point, int& in_system,
                      int& violated) {
  const cordavex::ProblemView view = pr.view();
  const cordavex::Vector slack = (point.violation - (view.G * point.x - view.h)).cwiseMax(0.0);
  auto unit = [](const cordavex::Vector& v) {
    double u = 1.0;
    for (const double value : v)
      if (std::isfinite(value)) u = std::max(u, std::abs(value));
    return u;
  };
  const double unit_z = unit(point.z), unit_s = unit(slack);
  const double unit_w = unit(point.violation_dual), unit_t = unit(point.violation);
  in_system = violated = 0;
  for (Eigen::Index i = 0; i < view.p; ++i) {
    if (point.z[i] / unit_z <= slack[i] / unit_s) continue;
    if (point.violation_dual[i] / unit_w < point.violation[i] / unit_t)
      ++violated;
    else
      ++in_system;
  }
}

// One backward pass of `point` under `linearisation` with the cotangent
// `bar`, into gradient buffers of its own. Keeps references to its arguments.
class BackwardCall {
 public:
  BackwardCall(const Problem& pr, const cordavex::Solution& point, const cordavex::Solution& bar,
               cordavex::Linearisation linearisation)
      : pr_(pr),
        point_(pr.n, pr.m, pr.p, point.x.data(), point.violation.data(), point.y.data(),
               point.violation_dual.data(), point.z.data()),
        bar_(pr.n, pr.m, pr.p, bar.x.data(), bar.violation.data(), bar.y.data(),
             bar.violation_dual.data(), bar.z.data()),
        linearisation_(linearisation),
        grad_(pr.n * pr.n + pr.n + pr.m * pr.n + pr.m + pr.p * pr.n + 2 * pr.p) {
    double* at = grad_.data();
    auto take = [&at](int64_t count) {
      double* start = at;
      at += count;
      return start;
    };
    out_.Q = take(pr.n * pr.n);
    out_.q = take(pr.n);
    out_.A = take(pr.m * pr.n);
    out_.b = take(pr.m);
    out_.G = take(pr.p * pr.n);
    out_.h = take(pr.p);
    out_.rho = take(pr.p);
  }

  void operator()() { cordavex::Backward(pr_.view(), point_, bar_, linearisation_, out_); }

  bool finite() const {
    return std::all_of(grad_.begin(), grad_.end(), [](double g) { return std::isfinite(g); });
  }

 private:
  const Problem& pr_;
  cordavex::RecordView point_, bar_;
  cordavex::Linearisation linearisation_;
  std::vector<double> grad_;
  cordavex::DataGradients out_;
};

// The linear algebra of one ipm Newton step on a problem: the reduced matrix
// over all p rows (A'A formed beforehand, as the solver keeps it from set-up),
// its factorisation and two solves with the factor (predictor and corrector).
// The row weights are arbitrary positive numbers; the cost does not depend on
// them.
struct NewtonStepCall {
  explicit NewtonStepCall(const Problem& pr)
      : Q(pr.view().Q),
        G(pr.view().G),
        weight(cordavex::Vector::Random(pr.p).cwiseAbs()),
        weighted(pr.p, pr.n),
        K(pr.n, pr.n),
        rhs(cordavex::Vector::Random(pr.n)),
        sol(pr.n) {
    cordavex::form_gram_lower(cordavex::Matrix(pr.view().A), AtA);
  }

  void operator()() {
    weighted = weight.cwiseSqrt().asDiagonal() * G;
    cordavex::form_reduced_matrix(Q, 1e-8, AtA, 1e-8, weighted, K);
    cordavex::factor_reduced_matrix(K, llt);
    for (int k = 0; k < 2; ++k) {
      sol = rhs;
      llt.solveInPlace(sol);
    }
  }

  cordavex::Matrix Q, G;
  cordavex::Vector weight;
  cordavex::Matrix AtA, weighted, K;
  cordavex::Cholesky llt;
  cordavex::Vector rhs, sol;
};

int BenchBackward(int argc, char** argv) {
  constexpr double kTargetKappa = 1e-3;
  for (int f = 2; f < argc; ++f) {
    const int64_t n = std::atoll(argv[f]);
    const Problem pr = BackwardProblem(n);
    const int64_t m = pr.m, p = pr.p;
    constexpr int64_t kIpm = static_cast<int64_t>(cordavex::Method::Ipm);
    // The records the backward passes start from.
    const cordavex::Result result = SolveCold(pr, kIpm, 1000, kTargetKappa);
    const cordavex::Solution &nominal = result.nominal, &relaxed = result.relaxed;
    const int newton_steps = nominal.iterations + relaxed.iterations;

    // A random cotangent on all five vectors of each record.
    std::srand(static_cast<unsigned>(n) + 1u);
    cordavex::Solution bar;
    bar.x = cordavex::Vector::Random(n);
    bar.violation = cordavex::Vector::Random(p);
    bar.y = cordavex::Vector::Random(m);
    bar.violation_dual = cordavex::Vector::Random(p);
    bar.z = cordavex::Vector::Random(p);
    BackwardCall nominal_call(pr, nominal, bar, cordavex::Linearisation::Nominal);
    BackwardCall relaxed_call(pr, relaxed, bar, cordavex::Linearisation::Relaxed);
    NewtonStepCall newton_call(pr);
    CholeskyCall cholesky_call(pr.view().Q);
    const std::vector<double> t = InterleavedMedianSeconds({
        [&] { SolveCold(pr, kIpm, 1000, kTargetKappa); },
        std::ref(nominal_call),
        std::ref(relaxed_call),
        std::ref(newton_call),
        std::ref(cholesky_call),
    });
    const double t_forward = t[0], t_nominal = t[1], t_relaxed = t[2], t_newton = t[3],
                 t_chol = t[4];
    const double t_iteration = t_forward / std::max(newton_steps, 1);
    const bool nominal_finite = nominal_call.finite(), relaxed_finite = relaxed_call.finite();
    int in_system = 0, violated = 0;
    CountNominalRows(pr, nominal, in_system, violated);

    std::printf(
        "backward %lld %lld %lld %.3f %d %d %.3f %.3f %.3f %.3f %.3f %d %d %d %d"
        " %.3f %.3f %.4f %.3f %.3f %.4f\n",
        static_cast<long long>(n), static_cast<long long>(m), static_cast<long long>(p),
        1e6 * t_forward, nominal.iterations, relaxed.iterations, 1e6 * t_iteration, 1e6 * t_newton,
        1e6 * t_chol, 1e6 * t_nominal, 1e6 * t_relaxed, in_system, violated,
        nominal.solved() && relaxed.solved() ? 1 : 0, nominal_finite && relaxed_finite ? 1 : 0,
        t_nominal / t_chol, t_nominal / t_iteration, t_nominal / t_forward, t_relaxed / t_chol,
        t_relaxed / t_iteration, t_relaxed / t_forward);
  }
  return 0;
}

// An array of a batched call: `pieces` pieces of a core shape behind a
// leading batch dimension (one piece for an array the batch shares).
struct BatchArray {
  std::vector<int64_t> dims;
  std::vector<double> data;

  BatchArray() = default;
  BatchArray(int64_t pieces, const std::vector<int64_t>& core) : dims{pieces} {
    int64_t elements = pieces;
    for (const int64_t d : core) dims.push_back(d), elements *= d;
    data.resize(elements);
  }
  cordavex::BatchBuffer buffer() {
    return {xla::ffi::AnyBuffer::Dimensions(dims.data(), dims.size()), data.data()};
  }
};

// A batch of problems of one size whose arrays are either shared or given
// per problem, as a batch file holds them: Q, q, A, b, G, h, rho.
struct Batch {
  int64_t n = 0, m = 0, p = 0, count = 0;
  BatchArray arrays[7];

  cordavex::ProblemBuffers buffers() {
    return {arrays[0].buffer(), arrays[1].buffer(), arrays[2].buffer(), arrays[3].buffer(),
            arrays[4].buffer(), arrays[5].buffer(), arrays[6].buffer()};
  }
};

bool ReadBatch(const char* path, Batch& batch) {
  std::ifstream in(path, std::ios::binary);
  int64_t head[11];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  batch.n = head[0], batch.m = head[1], batch.p = head[2], batch.count = head[3];
  const int64_t n = batch.n, m = batch.m, p = batch.p;
  const std::vector<int64_t> core[7] = {{n, n}, {n}, {m, n}, {m}, {p, n}, {p}, {p}};
  for (int k = 0; k < 7; ++k) {
    BatchArray& array = batch.arrays[k] = BatchArray(head[4 + k] ? batch.count : 1, core[k]);
    if (!in.read(reinterpret_cast<char*>(array.data.data()),
                 static_cast<std::streamsize>(array.data.size() * sizeof(double))))
      return false;
  }
  return true;
}

int BenchBatch(int argc, char** argv) {
  const int64_t method = std::atoll(argv[2]);
  cordavex::Options options;
  options.method = static_cast<cordavex::Method>(method);
  // The calling thread alone.
  const cordavex::Workers workers{0, [](std::function<void()>) {}};
  for (int f = 3; f < argc; ++f) {
    Batch batch;
    if (!ReadBatch(argv[f], batch) || batch.count < 1) {
      std::fprintf(stderr, "cannot read %s\n", argv[f]);
      return 1;
    }
    const int64_t count = batch.count, n = batch.n, m = batch.m, p = batch.p;
    BatchArray records[10] = {{count, {n}}, {count, {p}}, {count, {m}}, {count, {p}}, {count, {p}},
                              {count, {n}}, {count, {p}}, {count, {m}}, {count, {p}}, {count, {p}}};
    BatchArray statistics(count, {2, cordavex::kRecordStatistics});
    auto call = [&] {
      return cordavex::SolveBatch(batch.buffers(), options,
                                  {records[0].buffer(), records[1].buffer(), records[2].buffer(),
                                   records[3].buffer(), records[4].buffer()},
                                  {records[5].buffer(), records[6].buffer(), records[7].buffer(),
                                   records[8].buffer(), records[9].buffer()},
                                  statistics.buffer(), workers);
    };
    const xla::ffi::Error error = call();
    if (error.failure()) {
      std::fprintf(stderr, "%s: %s\n", argv[f], error.message().c_str());
      return 1;
    }
    long iterations = 0, solved = 0;
    for (int64_t i = 0; i < count; ++i) {
      const double* record = statistics.data.data() + 2 * cordavex::kRecordStatistics * i;
      iterations += static_cast<long>(record[1]);
      solved += record[0] == static_cast<double>(cordavex::Status::Solved) ? 1 : 0;
    }
    // The call above was the warm-up; a call over a large batch is long
    // enough on its own, so a few suffice.
    const double sweep = MedianSeconds([&] { call(); }, 3, 0);
    std::printf("batch %lld %lld %lld %lld %lld %.4f %.2f %ld\n", static_cast<long long>(method),
                static_cast<long long>(n), static_cast<long long>(m), static_cast<long long>(p),
                static_cast<long long>(count), 1e6 * sweep / count,
                static_cast<double>(iterations) / count, solved);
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

// The reduced matrix of a problem in ipm's form, Q + I + A'A + G' D G with
// positive weights D, formed and factored by the Newton system an ipm
// iteration uses (sparse or dense, as the solver's own would be).
struct ReducedMatrixCall {
  explicit ReducedMatrixCall(const Problem& pr) {
    const cordavex::ProblemView view = pr.view();
    Q = view.Q;
    A = view.A;
    G = view.G;
    cordavex::form_gram_lower(A, AtA);
    newton.resize(pr.n, pr.m, pr.p);
    newton.set_structure(G, A);
    const cordavex::Vector ones = cordavex::Vector::Ones(pr.p);
    newton.update_scalings(ones, ones, ones, ones, 1.0, 1.0);
  }
  void operator()() { ok = newton.factor(Q, AtA); }
  size_t dense_terms() { return newton.rows().structure().dense_terms().size(); }

  cordavex::Matrix Q, A, G, AtA;
  cordavex::ipm::NewtonSystem newton;
  bool ok = false;
};

int BenchIteration(int argc, char** argv) {
  for (int f = 2; f < argc; ++f) {
    Problem pr;
    if (!Read(argv[f], pr)) {
      std::fprintf(stderr, "cannot read %s\n", argv[f]);
      return 1;
    }
    cordavex::Options options;
    options.method = cordavex::Method::Ipm;
    options.max_iter = 100000;
    cordavex::ipm::Solver solver;
    solver.setup(pr.view(), options, 0.0);
    cordavex::Solution first = solver.solve(nullptr);
    ReducedMatrixCall floor(pr);
    const std::vector<double> medians =
        InterleavedMedianSeconds({[&] { solver.solve(nullptr); }, [&] { floor(); }}, 5);
    const int iterations = std::max(first.iterations, 1);
    const double per_iteration = medians[0] / iterations;
    std::printf("iteration %s %lld %lld %lld %zu %d %d %.1f %.1f %.1f %.3f\n", argv[f],
                static_cast<long long>(pr.n), static_cast<long long>(pr.m),
                static_cast<long long>(pr.p), floor.dense_terms(), first.iterations,
                first.solved() ? 1 : 0, 1e6 * medians[0], 1e6 * per_iteration, 1e6 * medians[1],
                per_iteration / medians[1]);
    std::fflush(stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <method> <problem file>...\n", argv[0]);
    return 2;
  }
  // Every run names the build it measures (see common/build_tag.h).
  std::fprintf(stderr, "%s\n", cordavex::kBuildTag);
  if (std::string(argv[1]) == "equality") return BenchEquality(argc, argv);
  if (std::string(argv[1]) == "backward") return BenchBackward(argc, argv);
  if (std::string(argv[1]) == "iteration") return BenchIteration(argc, argv);
  if (std::string(argv[1]) == "batch" && argc >= 4) return BenchBatch(argc, argv);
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
    const double cholesky = CholeskySeconds(pr.view().Q);
    std::printf("%s %lld %.3f %d %d %d %d %d %.3f\n", argv[f], static_cast<long long>(method),
                1e6 * median, first.iterations, first.outer_iterations, first.solved() ? 1 : 0,
                full, updates, 1e6 * cholesky);
  }
  return 0;
}
