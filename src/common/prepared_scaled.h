// The prepared data of the solvers that keep a scaled problem (pdal, ipm):
// the members of the equilibrated problem that depend on Q, A, G and rho
// alone, the lower triangle of A'A of its equality rows, and the log of the
// equilibration's passes (see common/prepared_archive.h). A solve that reads
// them back and replays the log on its own q, b and h holds, bit for bit,
// the problem its own set-up would have made; it views the matrices in the
// data, which must outlive it, and copies them only to change them.
#ifndef CORDAVEX_COMMON_PREPARED_SCALED_H_
#define CORDAVEX_COMMON_PREPARED_SCALED_H_

#include <cstdint>

#include "common/dense.h"
#include "common/prepared_archive.h"
#include "common/ruiz.h"
#include "common/scaled_problem.h"

namespace cordavex {

PreparedLayout scaled_prepared_layout(Eigen::Index n, Eigen::Index m, Eigen::Index p);
// The log's factors give the sizes n, m and p. Both return the position just
// past their part, where a solver's own prepared data may follow.
double* write_scaled_prepared(const ScaledProblem& s, const RuizLog& log, double* out);
// `s` holds the caller's q, b and h, which are scaled as the log says.
// The data must pass ScaledPreparedCountsValid.
const double* read_scaled_prepared(const ScaledProblem& s, RuizLog& log, const double* in);
// Whether the counts in such data (the number of logged passes, the bound of
// the log's replay) lie within the space that holds them.
bool ScaledPreparedCountsValid(const double* in);

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_PREPARED_SCALED_H_
