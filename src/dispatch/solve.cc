#include "dispatch/solve.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>

#include "dispatch/checks/certificate_check.h"
#include "dispatch/checks/record_figures.h"
#include "dispatch/checks/solved_check.h"
#include "dispatch/methods.h"
#include "dispatch/prepared.h"

namespace cordavex {
namespace {

std::string WeightText(Eigen::Index i, double value) {
  std::ostringstream os;
  os << "rho[" << i << "] = " << value;
  return os.str();
}

// `with`: the products of the problem's matrices; the method is one MethodOf
// knows (CheckCall).
Result RunMethod(const ProblemView& problem, const ProblemProducts& matrices,
                 const Options& options, const StartPoint* start, const double* prepared) {
  return MethodOf(options.method)->run(problem, matrices, options, start, prepared);
}

// A method's own convergence test measures its scaled iterates; in the
// caller's units, with the duality gap, its solved record may fall short of
// its tolerances. Such a record is the start of another solve by the same
// method with tolerances kTighterFactor tighter, at most kMaxTighterSolves times and
// for as long as each brings the record closer to them; each may take as
// many iterations as the solves before it together (where rounding alone
// keeps a residual above the tighter tolerance, a method may never meet its
// own test, and the re-solve ends at its iteration limit with a point that
// may well meet the caller's).
// None is tried when the rounding of the gap's own terms exceeds the gap's
// allowance: no point near the record can pass. The record kept is the closest, with the
// iterations of every solve. Returns whether it passed the check; a record
// that is not solved, or still fails, is left for DemoteUnverified.
// `products` receives the products (ProductsOf) of the record it leaves when
// that record claims success.
constexpr int kMaxTighterSolves = 2;
constexpr double kTighterFactor = 0.1;

bool SolveTighter(const ProblemView& problem, const ProblemProducts& matrices,
                  const Options& options, const double* prepared, Solution& nominal,
                  std::optional<RecordProducts>& products) {
  if (!nominal.solved()) return false;
  products = ProductsOf(problem, matrices, nominal);
  const Tolerance tol = options.tolerance();
  double worst = SolvedViolation(problem, tol, nominal, products, true);
  Options tighter = options;
  tighter.target_kappa = 0.0;
  // Summed wide: the solves together may count more than 2^31 - 1
  // iterations; the record saturates.
  int64_t iterations = nominal.iterations;
  // NaN compares false: a record with non-finite entries is not solved again.
  const bool worth_trying = worst > 1.0 && !(GapRounding(problem, nominal, *products) >
                                             tol.allowance(products->gap_size));
  for (int k = 0; worth_trying && k < kMaxTighterSolves && worst > 1.0; ++k) {
    tighter.eps_abs *= kTighterFactor;
    tighter.eps_rel *= kTighterFactor;
    tighter.max_iter =
        static_cast<int32_t>(std::min<int64_t>(options.max_iter, std::max<int64_t>(iterations, 1)));
    const StartPoint from(problem.n, problem.m, problem.p, nominal.x.data(), nominal.y.data(),
                          nominal.z.data());
    Solution again = RunMethod(problem, matrices, tighter, &from, prepared).nominal;
    iterations += again.iterations;
    // The tighter test may lie below what rounding lets the method reach: a
    // re-solve that ran out of iterations before meeting it still holds a
    // point, judged like a solved one against the caller's tolerances.
    if (again.status == Status::MaxIterations) again.status = Status::Solved;
    if (!again.solved()) break;
    std::optional<RecordProducts> again_products = ProductsOf(problem, matrices, again);
    const double again_worst = SolvedViolation(problem, tol, again, again_products, true);
    if (!(again_worst < worst)) break;
    nominal = std::move(again);
    products = std::move(again_products);
    worst = again_worst;
  }
  nominal.iterations =
      static_cast<int32_t>(std::min<int64_t>(iterations, std::numeric_limits<int32_t>::max()));
  return worst <= 1.0;
}

}  // namespace

std::string CheckCall(const ProblemView& problem, const Options& options) {
  const MethodEntry* method = MethodOf(options.method);
  if (method == nullptr) return "method must be 0 (das), 1 (pdal) or 2 (ipm)";
  if (!method->relaxes && options.target_kappa > 0.0 && problem.p > 0)
    return "method='das' has no kappa relaxation (not differentiable); use method='pdal' or 'ipm'";
  // Weights price a violation: they must be non-negative numbers. +inf makes a
  // row hard, which every method accepts.
  for (Eigen::Index i = 0; i < problem.p; ++i) {
    const double weight = problem.rho[i];
    if (std::isnan(weight) || weight < 0.0)
      return "rho must hold non-negative weights (+inf for a hard row), got " +
             WeightText(i, weight);
  }
  return {};
}

Result Solve(const ProblemView& problem, const Options& options, const StartPoint* start,
             const double* prepared, ResultFigures* figures) {
  // Prepared data hold the indexes of Q, A and G, checked with them.
  const ProblemProducts matrices = prepared != nullptr
                                       ? ProblemProducts(problem, PreparedProblemIndex(prepared))
                                       : ProblemProducts(problem);
  Result result = RunMethod(problem, matrices, options, start, prepared);
  // Whether the method made a relaxation, as its run decides it; without
  // one the relaxed record is a copy of the nominal one.
  const bool relaxed = MethodOf(options.method)->relaxes && options.target_kappa > 0.0 &&
                       problem.p > 0 && Relaxable(result.nominal.status);
  // A record only leaves claiming success, or infeasibility, if its own
  // vectors bear it out; a relaxed record has the gap of its relaxation. The
  // figures are measured from the products the checks formed.
  // The check of a certificate scales the record's vectors to a unit gain:
  // the figures of such a record are measured from the vectors it leaves matrices.
  const auto certified = [](const Solution& s) {
    return s.status == Status::PrimalInfeasible || s.status == Status::DualInfeasible;
  };
  std::optional<RecordProducts> products;
  const bool verified =
      SolveTighter(problem, matrices, options, prepared, result.nominal, products);
  const Tolerance tol = options.tolerance();
  if (!verified) DemoteUnverified(problem, tol, result.nominal, products, true);
  DemoteUncertified(problem, tol, result.nominal);
  if (figures != nullptr) {
    if (!products || certified(result.nominal))
      products = ProductsOf(problem, matrices, result.nominal);
    figures->nominal = MeasureRecord(problem, result.nominal, products);
  }
  if (relaxed) {
    products =
        result.relaxed.solved() ? ProductsOf(problem, matrices, result.relaxed) : std::nullopt;
    DemoteUnverified(problem, tol, result.relaxed, products, false);
    DemoteUncertified(problem, tol, result.relaxed);
    if (figures != nullptr) {
      if (!products || certified(result.relaxed))
        products = ProductsOf(problem, matrices, result.relaxed);
      figures->relaxed = MeasureRecord(problem, result.relaxed, products);
    }
  } else {
    result.relaxed = result.nominal;
    if (figures != nullptr) figures->relaxed = figures->nominal;
  }
  return result;
}

}  // namespace cordavex
