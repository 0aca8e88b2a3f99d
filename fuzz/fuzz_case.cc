#include "fuzz_case.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "common/problem.h"
#include "common/solution.h"
#include "dispatch/solve.h"
#include "dispatch/solved_check.h"

namespace cordavex {
namespace fuzz {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // Mostly ordinary values in [-4, 4], sometimes the values that break naive
  // arithmetic.
  double value() {
    const uint8_t b = byte();
    static const double kSpecial[] = {
        0.0, kNaN, kInf, -kInf, 1e300, -1e300, 1e-300, 1e-12,
        1e8, -1e8, 1.0,  -1.0,  0.5,   2.0,    1e-6,   std::numeric_limits<double>::min()};
    if (b >= 240) return kSpecial[b - 240];
    return (static_cast<int>(b) - 120) / 30.0;
  }

  // Weights: ordinary, zero, hard, or invalid.
  double weight() {
    const uint8_t b = byte();
    switch (b % 16) {
      case 0:
        return 0.0;
      case 1:
      case 2:
      case 3:
        return kInf;
      case 4:
        return -1.0;
      case 5:
        return kNaN;
      case 6:
        return 1e300;
      default:
        return (b / 16) * 0.5 + 0.1;
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

FuzzCase Decode(const uint8_t* data, size_t size) {
  Reader r(data, size);
  FuzzCase c;
  c.n = r.byte() % 9;
  c.m = r.byte() % 5;
  c.p = r.byte() % 9;
  const uint8_t shape = r.byte();
  static const double kEps[] = {1e-9, 1e-6, 1e-3, 0.0, -1.0, kNaN, kInf, 1e-12};
  static const int64_t kMaxIter[] = {30, 1, 2, 5, 0, -1, (int64_t{1} << 32) + 5, 100};
  static const double kKappa[] = {0.0, 1e-3, 1e-2, kNaN, -1.0, kInf, 1e300, 1e-8};
  const uint8_t attrs = r.byte();
  c.eps_abs = kEps[attrs % 8];
  c.max_iter = kMaxIter[(attrs / 8) % 8];
  c.ruiz = (attrs / 64) % 2;
  c.target_kappa = kKappa[r.byte() % 8];

  const int64_t n = c.n, m = c.m, p = c.p;
  c.Q.resize(n * n);
  for (double& v : c.Q) v = r.value();
  if (shape & 1) {  // symmetric positive semidefinite instead of arbitrary
    std::vector<double> M = c.Q;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (int64_t k = 0; k < n; ++k) s += M[i * n + k] * M[j * n + k];
        c.Q[i * n + j] = s;
      }
  }
  auto fill = [&r](std::vector<double>& v, int64_t count) {
    v.resize(count);
    for (double& x : v) x = r.value();
  };
  fill(c.q, n);
  fill(c.A, m * n);
  fill(c.b, m);
  fill(c.G, p * n);
  fill(c.h, p);
  c.rho.resize(p);
  for (double& w : c.rho) w = r.weight();
  if ((shape & 2) && m > 1) {  // duplicated equality row, maybe inconsistent
    for (int64_t j = 0; j < n; ++j) c.A[n + j] = c.A[j];
    if (shape & 4) c.b[1] = c.b[0];
  }
  if ((shape & 8) && p > 1) {  // duplicated inequality row
    for (int64_t j = 0; j < n; ++j) c.G[n + j] = c.G[j];
  }
  if ((shape & 16) && p > 0) {  // a zero inequality row
    for (int64_t j = 0; j < n; ++j) c.G[j] = 0.0;
  }
  if (shape & 32) {  // finite, valid weights only
    for (double& w : c.rho) w = std::isnan(w) || w < 0.0 || std::isinf(w) ? 1.0 : w;
  }
  fill(c.x0, n);
  fill(c.y0, m);
  fill(c.z0, p);
  return c;
}

namespace {

std::string Describe(const char* what, int64_t method, bool warm) {
  std::ostringstream os;
  os << what << " (method " << method << (warm ? ", warm" : ", cold") << ")";
  return os.str();
}

bool Complete(const Solution& s, const FuzzCase& c) {
  return s.x.size() == c.n && s.y.size() == c.m && s.z.size() == c.p && s.violation.size() == c.p &&
         s.violation_dual.size() == c.p;
}

}  // namespace

std::string RunAndCheck(const FuzzCase& c, int only_method) {
  for (int64_t method = 0; method <= 2; ++method) {
    if (only_method >= 0 && method != only_method) continue;
    for (bool warm : {false, true}) {
      const ProblemView problem(c.n, c.m, c.p, c.Q.data(), c.q.data(), c.A.data(), c.b.data(),
                                c.G.data(), c.h.data(), c.rho.data());
      Options options;
      options.method = static_cast<Method>(method);
      options.eps_abs = c.eps_abs;
      options.max_iter = static_cast<int32_t>(c.max_iter);
      options.ruiz = c.ruiz != 0;
      options.target_kappa = warm ? 0.0 : c.target_kappa;
      // A rejected call never reaches a solver, so it has nothing to write.
      if (!CheckCall(problem, options).empty()) continue;
      const StartPoint start(c.n, c.m, c.p, c.x0.data(), c.y0.data(), c.z0.data());
      const Result result = Solve(problem, options, warm ? &start : nullptr);
      if (!Complete(result.nominal, c) || !Complete(result.relaxed, c))
        return Describe("a record was not completely written", method, warm);
      for (const Solution* s : {&result.nominal, &result.relaxed}) {
        if (!s->solved()) continue;
        if (!(SolvedViolation(problem, c.eps_abs, *s) <= 1.0))
          return Describe("a solved record fails its own residuals", method, warm);
      }
    }
  }
  return "";
}

}  // namespace fuzz
}  // namespace cordavex
