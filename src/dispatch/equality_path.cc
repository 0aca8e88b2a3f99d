#include "dispatch/equality_path.h"

#include "common/norms.h"
#include "dispatch/checks/solved_check.h"
#include "equality/equality_kkt.h"
#include "equality/equality_qp.h"

namespace cordavex {
namespace {

// Q + kEqualityReg I is what the range-space solve factors; refinement against
// the unregularised system removes the shift from the answer. The value is the
// first proximal weight of the iterative methods, whose p = 0 case this is.
constexpr double kEqualityReg = 1e-6;

}  // namespace

Solution SolveEqualityOnly(const ProblemView& problem, const Options& options,
                           const StartPoint* start, const EqCertificate& certificate) {
  Matrix S;
  symmetric_part(problem.Q, S);
  const Matrix A = problem.A;
  Solution s;
  if (start != nullptr) {
    s.x = start->x;
    s.y = start->y;
  } else {
    s.x = Vector::Zero(problem.n);
    s.y = Vector::Zero(problem.m);
  }

  const bool inconsistent = ProvedInconsistency(certificate, problem.b, options.tolerance()) > 0.0;
  if (!inconsistent)
    SolveEqualityQP(S, problem.q, A, problem.b, kEqualityReg, certificate.rank_deficient, s.x, s.y);
  const EqualityKKT kkt = ComputeEqualityKKT(S, problem.q, A, problem.b, s.x, s.y);
  // The direct solve is judged by the rule every solved claim is judged by.
  s.status = Status::Solved;
  const bool converged = SolvedViolation(problem, options.tolerance(), s, true) <= 1.0;
  s.status = inconsistent ? Status::PrimalInfeasible
             : converged  ? Status::Solved
                          : Status::NumericalError;
  s.objective = kkt.objective;
  s.primal_residual = kkt.primal_res;
  s.dual_residual = kkt.dual_res;
  s.gap = kkt.gap;
  if (inconsistent) AttachEqualityCertificate(certificate, problem.b, s);
  return s;
}

double ProvedInconsistency(const EqCertificate& certificate, ConstVectorRef b,
                           const Tolerance& tol) {
  const double bound = certificate.bound(b);
  return bound > tol.allowance(inf_norm(b)) ? bound : 0.0;
}

void AttachEqualityCertificate(const EqCertificate& certificate, ConstVectorRef b, Solution& s) {
  s.y = certificate.farkas(b);
  s.z.setZero();
}

}  // namespace cordavex
