// The dispatcher: below the FFI handlers, above the solvers. It checks that a
// call can be served, runs the chosen method, and hosts the stages every
// method shares: the direct solve of problems without inequality rows, the
// hand-off to a relaxation, and the checks of every solved or infeasibility
// claim.
#ifndef CORDAVEX_DISPATCH_SOLVE_H_
#define CORDAVEX_DISPATCH_SOLVE_H_

#include <string>

#include "common/problem.h"
#include "common/solution.h"
#include "dispatch/checks/record_figures.h"

namespace cordavex {

// Why the call cannot be served (an unknown method, a relaxation that das
// cannot make, a weight that is not a price), or an empty string.
std::string CheckCall(const ProblemView& problem, const Options& options);

// Solves a call that CheckCall accepted, cold or from `start` (null: cold),
// with the prepared data of its matrices when `prepared` is not null (data
// that CheckPrepared accepted for this problem and these options).
// Every record that leaves claiming Solved has passed DemoteUnverified, and
// every one that claims PrimalInfeasible or DualInfeasible has passed
// DemoteUncertified. `figures`, when not null, receives the figures
// MeasureRecord gives each record, from the products its check formed.
Result Solve(const ProblemView& problem, const Options& options, const StartPoint* start,
             const double* prepared = nullptr, ResultFigures* figures = nullptr);

}  // namespace cordavex

#endif  // CORDAVEX_DISPATCH_SOLVE_H_
