// The check of the counts in a scaled problem's prepared data, which is
// made before any solver reads them (the data themselves are laid out,
// written and read by ScaledProblem, common/scaled_problem.h).
#ifndef CORDAVEX_COMMON_PREPARED_SCALED_H_
#define CORDAVEX_COMMON_PREPARED_SCALED_H_

namespace cordavex {

// Whether the counts in such data (the number of logged passes, the bound of
// the log's replay) lie within the space that holds them.
bool ScaledPreparedCountsValid(const double* in);

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_PREPARED_SCALED_H_
