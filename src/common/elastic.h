// The price of violated rows in the elastic objective.
#ifndef CORDAVEX_COMMON_ELASTIC_H_
#define CORDAVEX_COMMON_ELASTIC_H_

#include <cmath>

#include "common/dense.h"

namespace cordavex {

// sum_i rho_i v_i over the rows with a finite weight. A hard row (rho_i = +inf)
// is a constraint, not a priced row, and adds nothing: the plain product would
// be inf * 0 = NaN for a row that holds and +inf for one violated at rounding
// level; how far a hard row is violated shows in its violation and the status.
inline double elastic_cost(ConstVectorRef rho, ConstVectorRef v) {
  double cost = 0.0;
  for (Eigen::Index i = 0; i < rho.size(); ++i)
    if (!std::isinf(rho[i])) cost += rho[i] * v[i];
  return cost;
}

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_ELASTIC_H_
