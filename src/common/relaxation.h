// Limits shared by the kappa relaxations of pdal and ipm.
#ifndef CORDAVEX_COMMON_RELAXATION_H_
#define CORDAVEX_COMMON_RELAXATION_H_

#include <cstdint>

namespace cordavex {

// The relaxed point is solved to min(eps_abs, kRelaxTolCap): it serves
// differentiation, and kappa itself moves the point by far more than 1e-6.
inline constexpr double kRelaxTolCap = 1e-6;
// Newton steps allowed to a relaxation. From the nominal solution, which is
// close to the relaxed point for a small kappa, a few steps usually suffice.
inline constexpr int32_t kRelaxMaxIter = 50;

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_RELAXATION_H_
