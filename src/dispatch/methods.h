// The methods as dispatch sees them: each is an entry of operations that
// das, pdal and ipm implement in their own way, and MethodOf is the one place
// that maps a Method to its entry. A new method is a new entry here.
#ifndef CORDAVEX_DISPATCH_METHODS_H_
#define CORDAVEX_DISPATCH_METHODS_H_

#include <cstdint>

#include "common/prepared_archive.h"
#include "common/problem.h"
#include "common/problem_products.h"
#include "common/solution.h"

namespace cordavex {

struct MethodEntry {
  // Whether the method makes a kappa relaxation of a problem with
  // inequality rows.
  bool relaxes;
  // Solves the problem cold or from `start` (null: cold) and, when the
  // options ask for one and the method makes it, its relaxation (else the
  // relaxed record is left empty: Solve copies the nominal one into it once
  // that one is checked). `matrices`: the products of
  // the problem's matrices; `prepared`: prepared data of the problem's
  // matrices (the whole array, header first) or null.
  Result (*run)(const ProblemView& problem, const ProblemProducts& matrices, const Options& options,
                const StartPoint* start, const double* prepared);
  // The layout of the method's part of prepared data for sizes n, m, p.
  PreparedLayout (*prepared_layout)(int64_t n, int64_t m, int64_t p);
  // Writes the method's part of the prepared data of the problem's Q, A, G
  // and rho into `part`; returns whether A has full row rank as far as the
  // method's solves are concerned (they then skip the test of A x = b).
  bool (*prepare)(const ProblemView& problem, const Options& options, double* part);
  // Whether the counts read from a part (written by prepare, perhaps changed
  // since) fit the space they count in.
  bool (*counts_valid)(const double* part);
};

// Whether a record of this status holds a point the method reached as an
// iterate, from which a relaxation may start (an infeasibility record holds
// a certificate instead).
bool Relaxable(Status status);

// The entry of `method`; null for a value that names no method.
const MethodEntry* MethodOf(Method method);

}  // namespace cordavex

#endif  // CORDAVEX_DISPATCH_METHODS_H_
