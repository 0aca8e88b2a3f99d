/*
 * Prepares a decoded problem for each method, overwrites a few entries of the result, and checks
 * that the data are either refused or lead to a record that holds for the problem solved. One
 * cursor reads the input front to back: the changes, the flags, then the rest as the problem.
 * Preparation uses the decoded problem, while the check, the solve and the judging use the target,
 * which may be its altered twin. Changes must come before sealing, and sealing before the check.
 * The first failure ends the run.
 */
#include "prepared_case.h"

#include <cmath>
#include <limits>
#include <vector>

#include "common/problem.h"
#include "common/solution.h"
#include "dispatch/checks/certificate_check.h"
#include "dispatch/checks/solved_check.h"
#include "dispatch/prepared.h"
#include "dispatch/solve.h"
#include "fuzz_case.h"

namespace cordavex {
namespace fuzz {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The value a change writes over `old`: a special value, a count beyond any
// space it could count in, an integer near the old one (an index or a count
// off by a little), or a small integer.
double ChangedValue(uint8_t pick, double old) {
  static const double kSpecial[] = {0.0,  kNaN,          kInf,   -kInf,        -1.0,         0.5,
                                    1.0,  11.0,          1e6,    2147483647.0, 4294967296.0, 1e300,
                                    -0.0, -2147483648.0, 1e-300, 2.0};
  if (pick < 16) return kSpecial[pick];
  // Offsets run from -56 (pick 16) to +55 (pick 127); pick 72 adds 0 and leaves the entry as it
  // was.
  if (pick < 128) return old + (static_cast<int>(pick) - 72);
  return static_cast<double>(pick - 128);
}

struct Change {
  size_t at;
  uint8_t pick;
};

std::string Broken(const char* what, int64_t method) {
  return std::string(what) + " (prepared data, method " + std::to_string(method) + ")";
}

}  // namespace

std::string RunPreparedAndCheck(const uint8_t* data, size_t size, int only_method) {
  size_t pos = 0;
  // Reads past the end give 0, so an empty input decodes to no changes and no flags.
  auto byte = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  std::vector<Change> changes(byte() % 8);
  for (Change& change : changes) {
    // The high byte gets its own statement because the operands of | are evaluated in no fixed
    // order; bytes 1 and 2 give 1 * 256 + 2 = 258.
    const size_t high = byte();
    change.at = high << 8 | byte();
    change.pick = byte();
  }
  const uint8_t flags = byte();
  const FuzzCase c = Decode(data + pos, size - pos);

  // Another problem of the same sizes: Q moved, or h where there is no Q.
  FuzzCase other = c;
  if (c.n > 0) {
    // A diagonal entry, so a symmetric Q stays symmetric.
    other.Q[0] += 1.0;
  } else if (c.p > 0) {
    other.h[0] += 1.0;
  }
  const FuzzCase& target = (flags & 1) ? other : c;
  const ProblemView own(c.n, c.m, c.p, c.Q.data(), c.q.data(), c.A.data(), c.b.data(), c.G.data(),
                        c.h.data(), c.rho.data());
  const ProblemView problem(target.n, target.m, target.p, target.Q.data(), target.q.data(),
                            target.A.data(), target.b.data(), target.G.data(), target.h.data(),
                            target.rho.data());
  const StartPoint start(c.n, c.m, c.p, c.x0.data(), c.y0.data(), c.z0.data());
  const Tolerance tol{c.eps_abs, c.eps_rel};

  for (int64_t method = 0; method <= 2; ++method) {
    if (only_method >= 0 && method != only_method) continue;
    const Options options = OptionsOf(c, method);
    if (!CheckCall(own, options).empty() || !CheckCall(problem, options).empty()) continue;

    const int64_t length = PreparedLength(options.method, c.n, c.m, c.p);
    std::vector<double> prepared(static_cast<size_t>(length));
    Prepare(own, options, prepared.data());
    for (const Change& change : changes) {
      // A second change to the same position starts from the value the first one wrote.
      double& entry = prepared[change.at % prepared.size()];
      entry = ChangedValue(change.pick, entry);
    }
    if (flags & 2) SealPrepared(problem, prepared.data(), length);
    Options settings = options;
    // A refusal keeps the promise, so it is passed over and not reported.
    if (!CheckPrepared(problem, prepared.data(), length, settings).empty()) continue;

    const Solution s =
        Solve(problem, settings, (flags & 4) ? &start : nullptr, prepared.data()).nominal;
    if (!Complete(s, target)) return Broken("a record was not completely written", method);
    // Written as !(x <= 1.0) so that a NaN violation counts as broken; x > 1.0 would let it
    // through.
    if (s.solved() && !(SolvedViolation(problem, tol, s, true) <= 1.0))
      return Broken("a solved record fails the problem's own conditions", method);
    if (s.status == Status::PrimalInfeasible &&
        !(PrimalCertificateViolation(problem, tol, s.y, s.z) <= 1.0))
      return Broken("a primal infeasibility certificate fails on the problem", method);
    if (s.status == Status::DualInfeasible && !(DualCertificateViolation(problem, tol, s.x) <= 1.0))
      return Broken("a dual infeasibility certificate fails on the problem", method);
  }
  return "";
}

}  // namespace fuzz
}  // namespace cordavex
