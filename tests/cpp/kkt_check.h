// An independent check of the KKT conditions of the elastic QP at a returned
// point, in the caller's units.
#ifndef CORDAVEX_TESTS_KKT_CHECK_H_
#define CORDAVEX_TESTS_KKT_CHECK_H_

#include <string>

#include "common/solution.h"
#include "test_problems.h"

namespace cordavex {
namespace testing {

struct KktReport {
  double stationarity = 0;     // max |S x + q + A'y + G'z|, S = (Q + Q')/2
  double equality = 0;         // max |A x - b|
  double multiplier_box = 0;   // how far z leaves [0, rho]
  double violation = 0;        // max |violation - max(0, G x - h)| over rows with rho > 0
  double violation_dual = 0;   // max |violation_dual - (rho - z)| over finite rho
  double complementarity = 0;  // max of |z| slack and |rho - z| violation (finite rho)
  double hard_violation = 0;   // largest violation of a row with rho = +inf
  double max() const;
  std::string describe() const;
};

KktReport CheckKkt(const QP& qp, const Solution& s);

// An independent look at an infeasibility certificate, in the caller's units
// and at the scale it was returned with.
struct CertificateReport {
  // Farkas (y, z): -(b'y + h'z). Direction d: -(q'd + sum rho_i max(0, G_i d))
  // over the rows with a finite weight.
  double gain = 0;
  // Farkas: max |A'y + G'z|. Direction: the largest of |S d|, |A d| and
  // G_i d on the hard rows.
  double residual = 0;
  // Farkas: how far z leaves z >= 0, and the largest |z_i| on a row with a
  // finite weight (0 for a certificate). Direction: 0.
  double sign = 0;
  std::string describe() const;
};

CertificateReport CheckFarkas(const QP& qp, const Vector& y, const Vector& z);
CertificateReport CheckDescent(const QP& qp, const Vector& d);

}  // namespace testing
}  // namespace cordavex

#endif  // CORDAVEX_TESTS_KKT_CHECK_H_
