#include "dispatch/methods.h"

#include "common/prepared_scaled.h"
#include "das/solver.h"
#include "dispatch/equality_path.h"
#include "dispatch/prepared.h"
#include "equality/eq_certificate.h"
#include "ipm/solver.h"
#include "pdal/solver.h"

namespace cordavex {
namespace {

// The most doubles in n (n + m + p) for which a thread keeps its solver
// between problems: about 1 MB of a das solver's matrices; pdal's and ipm's
// hold a few n x n and p x n work matrices more, a few MB at most.
constexpr int64_t kKeptSolverSize = int64_t{1} << 16;

// run(solver) with a solver of type S. Each thread keeps one solver of the
// type for the small problems it solves, so that a batch of them reuses its
// storage rather than allocating it anew for every problem (the solver's
// setup sizes and fills every member, so that what a problem leaves behind
// is never read); a larger problem has a solver of its own, which it
// releases.
template <typename S, typename Run>
Result WithSolver(const ProblemView& problem, Run&& run) {
  if (problem.n * (problem.n + problem.m + problem.p) <= kKeptSolverSize) {
    thread_local S kept;
    return run(kept);
  }
  S solver;
  return run(solver);
}

Result RunDas(const ProblemView& problem, const ProblemProducts& matrices, const Options& options,
              const StartPoint* start, const double* prepared) {
  return WithSolver<das::Solver>(problem, [&](das::Solver& solver) {
    solver.setup(problem, options, PreparedPart(prepared), &matrices);
    Result result;
    result.nominal = solver.solve(start);
    return result;
  });
}

bool PrepareDas(const ProblemView& problem, const Options& options, double* part) {
  das::Solver solver;
  solver.setup(problem, options);
  solver.prepare(part);
  return false;
}

bool DasCountsValid(const double*) { return true; }

// pdal and ipm: a direct solve without inequality rows; otherwise the method,
// then its relaxation from the point it reached, when one is asked for and
// that point is usable. Their solvers share one interface:
//   setup(problem, options, equality_bound, prepared)  copies the problem into
//       the solver's storage, takes its settings from the options and
//       equilibrates; equality_bound is how far b lies from the range of A (0
//       when A has full row rank), judged once on the caller's data;
//       `prepared`, when not null, is what prepare() wrote for the same Q, A,
//       G, rho and ruiz setting, from which the equilibration is read;
//   prepare(out)  writes, after setup, the parts that depend on Q, A, G and
//       rho alone (prepared_layout(n, m, p) gives their layout);
//   solve(start)  solves a problem with inequality rows from `start` (in the
//       caller's units), or cold when it is null;
//   relax(target_kappa)  the kappa-relaxed point (every complementarity
//       product target_kappa, in the caller's units) from the point the
//       solve reached.
template <typename Solver>
Result RunRelaxable(const ProblemView& problem, const ProblemProducts&, const Options& options,
                    const StartPoint* start, const double* prepared) {
  // Whether A x = b is consistent is judged once, on the caller's data;
  // prepared data may already know that it is for every b.
  const bool full_rank = problem.p > 0 && PreparedFullRowRank(prepared);
  EqCertificate certificate;
  if (problem.m > 0 && !full_rank) certificate.set_A(problem.A);
  if (problem.p == 0) {
    Result result;
    result.nominal = SolveEqualityOnly(problem, options, start, certificate);
    return result;
  }
  const double equality_bound =
      full_rank ? 0.0 : ProvedInconsistency(certificate, problem.b, options.tolerance());
  return WithSolver<Solver>(problem, [&](Solver& solver) {
    solver.setup(problem, options, equality_bound, PreparedPart(prepared));
    Result result;
    result.nominal = solver.solve(start);
    // The solver stops at once on equality rows proved inconsistent; the
    // proof is the certificate's. With prepared data of a full-rank A the
    // rank test was skipped, but a bound of 0 still exceeds a negative
    // eps_abs: the certificate is made here, as the same call without
    // prepared data makes it.
    if (equality_bound > options.eps_abs && result.nominal.status == Status::PrimalInfeasible) {
      if (full_rank) certificate.set_A(problem.A);
      AttachEqualityCertificate(certificate, problem.b, result.nominal);
    }
    // A NaN target fails the comparison and asks for nothing.
    if (options.target_kappa > 0.0 && Relaxable(result.nominal.status))
      result.relaxed = solver.relax(options.target_kappa);
    return result;
  });
}

// The part of pdal or ipm, and whether A has full row rank: the test their
// solves otherwise make of A on every call.
template <typename Solver>
bool PrepareScaled(const ProblemView& problem, const Options& options, double* part) {
  Solver solver;
  solver.setup(problem, options, 0.0);
  solver.prepare(part);
  if (problem.m == 0) return true;
  EqCertificate certificate;
  certificate.set_A(problem.A);
  return !certificate.rank_deficient;
}

constexpr MethodEntry kDas{false, RunDas, das::Solver::prepared_layout, PrepareDas, DasCountsValid};
constexpr MethodEntry kPdal{true, RunRelaxable<pdal::Solver>, pdal::Solver::prepared_layout,
                            PrepareScaled<pdal::Solver>, ScaledPreparedCountsValid};
constexpr MethodEntry kIpm{true, RunRelaxable<ipm::Solver>, ipm::Solver::prepared_layout,
                           PrepareScaled<ipm::Solver>, ScaledPreparedCountsValid};

}  // namespace

bool Relaxable(Status status) {
  return status != Status::NumericalError && status != Status::PrimalInfeasible &&
         status != Status::DualInfeasible;
}

const MethodEntry* MethodOf(Method method) {
  switch (method) {
    case Method::Das:
      return &kDas;
    case Method::Pdal:
      return &kPdal;
    case Method::Ipm:
      return &kIpm;
  }
  return nullptr;
}

}  // namespace cordavex
