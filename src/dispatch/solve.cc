#include "dispatch/solve.h"

#include <cmath>
#include <sstream>

#include "das/solver.h"
#include "dispatch/certificate_check.h"
#include "dispatch/equality_path.h"
#include "dispatch/solved_check.h"
#include "equality/eq_certificate.h"
#include "ipm/solver.h"
#include "pdal/solver.h"

namespace cordavex {
namespace {

std::string WeightText(Eigen::Index i, double value) {
  std::ostringstream os;
  os << "rho[" << i << "] = " << value;
  return os.str();
}

Result SolveDas(const ProblemView& problem, const Options& options, const StartPoint* start) {
  das::Solver solver;
  solver.setup(problem, options);
  Result result;
  result.nominal = solver.solve(start);
  result.relaxed = result.nominal;
  return result;
}

// pdal and ipm: a direct solve without inequality rows; otherwise the method,
// then its relaxation from the point it reached, when one is asked for and
// that point is usable.
template <typename Solver>
Result SolveRelaxable(const ProblemView& problem, const Options& options, const StartPoint* start) {
  // Whether A x = b is consistent is judged once, on the caller's data.
  EqCertificate certificate;
  if (problem.m > 0) certificate.set_A(problem.A);
  Result result;
  if (problem.p == 0) {
    result.nominal = SolveEqualityOnly(problem, options, start, certificate);
    result.relaxed = result.nominal;
    return result;
  }
  Solver solver;
  const double equality_bound = certificate.bound(problem.b);
  solver.setup(problem, options, equality_bound);
  result.nominal = solver.solve(start);
  // The solver stops at once on equality rows proved inconsistent; the proof
  // is the certificate's.
  if (equality_bound > options.eps_abs && result.nominal.status == Status::PrimalInfeasible)
    AttachEqualityCertificate(certificate, problem.b, result.nominal);
  const Status status = result.nominal.status;
  // Only a point the method reached as an iterate is relaxed; an
  // infeasibility record holds a certificate instead.
  const bool usable = status != Status::NumericalError && status != Status::PrimalInfeasible &&
                      status != Status::DualInfeasible;
  // A NaN target fails the comparison and asks for nothing.
  if (options.target_kappa > 0.0 && usable) {
    result.relaxed = solver.relax(options.target_kappa);
  } else {
    result.relaxed = result.nominal;
  }
  return result;
}

}  // namespace

std::string CheckCall(const ProblemView& problem, const Options& options) {
  const Method method = options.method;
  if (method != Method::Das && method != Method::Pdal && method != Method::Ipm)
    return "method must be 0 (das), 1 (pdal) or 2 (ipm)";
  if (method == Method::Das && options.target_kappa > 0.0 && problem.p > 0)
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

Result Solve(const ProblemView& problem, const Options& options, const StartPoint* start) {
  Result result;
  switch (options.method) {
    case Method::Das:
      result = SolveDas(problem, options, start);
      break;
    case Method::Pdal:
      result = SolveRelaxable<pdal::Solver>(problem, options, start);
      break;
    case Method::Ipm:
      result = SolveRelaxable<ipm::Solver>(problem, options, start);
      break;
  }
  // A record only leaves claiming success, or infeasibility, if its own
  // vectors bear it out.
  for (Solution* s : {&result.nominal, &result.relaxed}) {
    DemoteUnverified(problem, options.eps_abs, *s);
    DemoteUncertified(problem, options.eps_abs, *s);
  }
  return result;
}

}  // namespace cordavex
