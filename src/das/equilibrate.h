// Ruiz equilibration of the das solver's KKT matrix [H C; C' 0] with cost
// scaling: H_s = c D H D, Cs = D C E and rho_s = c rho ./ E (inequality part
// of E), with diagonal D > 0 by variable, E > 0 by row of C' and a cost
// factor 0 < c <= 1.
#ifndef CORDAVEX_DAS_EQUILIBRATE_H_
#define CORDAVEX_DAS_EQUILIBRATE_H_

#include "common/dense.h"

namespace cordavex {
namespace das {

struct KktScaling {
  Vector col;         // D
  Vector row;         // E, the equality rows first
  double cost = 1.0;  // c
};

// Scales H (n x n, symmetric) and C (n x (m + p), the equality rows' columns
// first, p = rho.size()) in place and writes their scalings and rho_s. With
// `ruiz` false, D = E = 1, c = 1 and H and C are left as they are.
void EquilibrateKkt(bool ruiz, ConstVectorRef rho, Matrix& H, Matrix& C, KktScaling& scaling,
                    Vector& rho_s);

}  // namespace das
}  // namespace cordavex

#endif  // CORDAVEX_DAS_EQUILIBRATE_H_
