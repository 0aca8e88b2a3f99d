#include "dispatch/equality_path.h"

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

  const double eps = options.eps_abs;
  const bool inconsistent = certificate.bound(problem.b) > eps;
  if (!inconsistent)
    SolveEqualityQP(S, problem.q, A, problem.b, kEqualityReg, certificate.rank_deficient, s.x, s.y);
  const EqualityKKT kkt = ComputeEqualityKKT(S, problem.q, A, problem.b, s.x, s.y);
  // Strict comparisons: NaN never passes.
  const bool converged = eps > kkt.primal_res && eps > kkt.dual_res && eps > kkt.gap;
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

void AttachEqualityCertificate(const EqCertificate& certificate, ConstVectorRef b, Solution& s) {
  s.y = certificate.farkas(b);
  s.z.setZero();
}

}  // namespace cordavex
