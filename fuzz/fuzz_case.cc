/*
 * Turns a byte string into one small quadratic-program call, then runs that call through the
 * library and reports the first property that fails. Decode consumes the bytes strictly in
 * sequence, so each field's position depends on the sizes read before it. RunAndCheck first tries
 * the backward pass at the decoded point, then solves cold and warm per method, repeats each solve
 * with prepared data, and feeds the cold records back into the backward pass. Buffers are
 * prefilled with a marker NaN that is recognised by its bits, so entries left unwritten show up.
 * An empty string means success throughout, and the first nonempty one ends the run.
 */
#include "fuzz_case.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "common/problem.h"
#include "common/solution.h"
#include "dispatch/checks/solved_check.h"
#include "dispatch/derivatives/backward.h"
#include "dispatch/prepared.h"
#include "dispatch/solve.h"

namespace cordavex {
namespace fuzz {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A forward-only cursor over bytes it does not own, so the buffer must outlive it. Each value or
// weight costs exactly one byte.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Past the end this yields 0 without advancing. An exhausted input therefore decodes further
  // values as -4.0, since (0 - 120) / 30 = -4, and further weights as 0.0.
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // Mostly ordinary values in [-4, 4], sometimes the values that break naive
  // arithmetic.
  double value() {
    // Bytes 0 to 239 map linearly: 120 gives 0.0, 135 gives 0.5 and 239 gives about 3.97. The top
    // 16 bytes index the table, so 241 gives NaN; the table must keep 16 entries for that index to
    // stay in bounds.
    const uint8_t b = byte();
    static const double kSpecial[] = {
        0.0, kNaN, kInf, -kInf, 1e300, -1e300, 1e-300, 1e-12,
        1e8, -1e8, 1.0,  -1.0,  0.5,   2.0,    1e-6,   std::numeric_limits<double>::min()};
    if (b >= 240) return kSpecial[b - 240];
    return (static_cast<int>(b) - 120) / 30.0;
  }

  // Weights: ordinary, zero, hard, or invalid.
  double weight() {
    // The low four bits choose the kind and the high four bits the size of an ordinary weight.
    // Byte 55 has 55 % 16 = 7 and 55 / 16 = 3, giving 3 * 0.5 + 0.1 = 1.6; ordinary weights run
    // from 0.1 to 7.6.
    const uint8_t b = byte();
    switch (b % 16) {
      case 0:
        return 0.0;
      case 1:
      case 2:
      case 3:
        return kInf;
      case 4:
        return -1.0;
      case 5:
        return kNaN;
      case 6:
        return 1e300;
      default:
        return (b / 16) * 0.5 + 0.1;
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

// The number of bytes consumed depends only on n, m and p: the shape, zero and tolerance flags
// change values after they have been read, never how many are read. Flipping a flag thus leaves
// the rest of the input aligned. With n = 1 and m = p = 0 a full case takes 12 bytes.
FuzzCase Decode(const uint8_t* data, size_t size) {
  Reader r(data, size);
  FuzzCase c;
  c.n = r.byte() % 9;
  c.m = r.byte() % 5;
  c.p = r.byte() % 9;
  const uint8_t shape = r.byte();
  static const double kEps[] = {1e-9, 1e-6, 1e-3, 0.0, -1.0, kNaN, kInf, 1e-12};
  static const int64_t kMaxIter[] = {30, 1, 2, 5, 0, -1, (int64_t{1} << 32) + 5, 100};
  static const double kKappa[] = {0.0, 1e-3, 1e-2, kNaN, -1.0, kInf, 1e300, 1e-8};
  const uint8_t attrs = r.byte();
  // One byte carries three settings: bits 0 to 2 pick eps_abs, bits 3 to 5 pick max_iter and bit 6
  // is ruiz. For 83 that is entry 3 (0.0), entry 2 (2 iterations) and ruiz 1.
  c.eps_abs = kEps[attrs % 8];
  c.max_iter = kMaxIter[(attrs / 8) % 8];
  c.ruiz = (attrs / 64) % 2;
  c.target_kappa = kKappa[r.byte() % 8];

  const int64_t n = c.n, m = c.m, p = c.p;
  c.Q.resize(n * n);
  for (double& v : c.Q) v = r.value();
  if (shape & 1) {  // symmetric positive semidefinite instead of arbitrary
    // Q becomes M times its transpose, which for finite entries without overflow is semidefinite
    // up to rounding. The copy is needed because Q is overwritten while every row of the old
    // values is still being read.
    std::vector<double> M = c.Q;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (int64_t k = 0; k < n; ++k) s += M[i * n + k] * M[j * n + k];
        c.Q[i * n + j] = s;
      }
  }
  auto fill = [&r](std::vector<double>& v, int64_t count) {
    v.resize(count);
    for (double& x : v) x = r.value();
  };
  fill(c.q, n);
  fill(c.A, m * n);
  fill(c.b, m);
  fill(c.G, p * n);
  fill(c.h, p);
  c.rho.resize(p);
  for (double& w : c.rho) w = r.weight();
  // Row 1 becomes a copy of row 0, so at least two rows are required. Without bit 2 of the shape,
  // b[1] keeps its own value and the two equalities may contradict each other.
  if ((shape & 2) && m > 1) {  // duplicated equality row, maybe inconsistent
    for (int64_t j = 0; j < n; ++j) c.A[n + j] = c.A[j];
    if (shape & 4) c.b[1] = c.b[0];
  }
  // Only the coefficients are copied; h[1] and the weight of row 1 stay as decoded, so the twin
  // rows can differ in bound and in weight.
  if ((shape & 8) && p > 1) {  // duplicated inequality row
    for (int64_t j = 0; j < n; ++j) c.G[n + j] = c.G[j];
  }
  // Runs after the duplication, so with both bits set row 0 is zero while row 1 still holds the
  // former row 0.
  if ((shape & 16) && p > 0) {  // a zero inequality row
    for (int64_t j = 0; j < n; ++j) c.G[j] = 0.0;
  }
  if (shape & 32) {  // finite, valid weights only
    // Infinite, negative and NaN weights become 1.0, while 0.0 and 1e300 pass through unchanged.
    for (double& w : c.rho) w = std::isnan(w) || w < 0.0 || std::isinf(w) ? 1.0 : w;
  }
  fill(c.x0, n);
  fill(c.y0, m);
  fill(c.z0, p);
  // The backward arguments; bit k of `zeros` zeroes the k-th cotangent vector.
  const uint8_t zeros = r.byte();
  fill(c.violation0, p);
  fill(c.violation_dual0, p);
  fill(c.cotangent_x, n);
  fill(c.cotangent_violation, p);
  fill(c.cotangent_y, m);
  fill(c.cotangent_violation_dual, p);
  fill(c.cotangent_z, p);
  int bit = 0;
  // The order of this list fixes the meaning of the bits: bit 0 is cotangent_x and bit 4 is
  // cotangent_z. A byte of 31 clears all five, which leads CheckBackward to its zero-cotangent
  // rule.
  for (std::vector<double>* v : {&c.cotangent_x, &c.cotangent_violation, &c.cotangent_y,
                                 &c.cotangent_violation_dual, &c.cotangent_z}) {
    if (zeros & (1 << bit++)) std::fill(v->begin(), v->end(), 0.0);
  }
  // The relative tolerance, and sometimes the extremes of the other two.
  static const double kEpsRel[] = {0.0, 1e-9, -1e-9, kNaN, kInf, -kInf, 1e-3, 1e300};
  // Bits 0 to 2 pick eps_rel, and bits 3 to 5 override what was decoded earlier. If bits 4 and 5
  // are both set the minimum wins, as it is assigned last. A missing byte reads as 0, which means
  // eps_rel 0.0 and no override.
  const uint8_t tolerance = r.byte();
  c.eps_rel = kEpsRel[tolerance % 8];
  if (tolerance & 8) c.eps_abs = -kInf;
  if (tolerance & 16) c.max_iter = std::numeric_limits<int64_t>::max();
  if (tolerance & 32) c.max_iter = std::numeric_limits<int64_t>::min();
  return c;
}

// Compares lengths only; the entries themselves are not inspected here.
bool Complete(const Solution& s, const FuzzCase& c) {
  return s.x.size() == c.n && s.y.size() == c.m && s.z.size() == c.p && s.violation.size() == c.p &&
         s.violation_dual.size() == c.p;
}

// target_kappa is left to the caller, which sets it differently for cold and warm solves. The cast
// narrows max_iter to 32 bits, so 2^32 + 5 arrives as 5.
Options OptionsOf(const FuzzCase& c, int64_t method) {
  Options options;
  options.method = static_cast<Method>(method);
  options.eps_abs = c.eps_abs;
  options.eps_rel = c.eps_rel;
  options.max_iter = static_cast<int32_t>(c.max_iter);
  options.ruiz = c.ruiz != 0;
  return options;
}

// Built from its bit pattern with memcpy, so the payload is exact. Anything that looks for it has
// to compare bits.
double Sentinel() {
  const uint64_t bits = 0x7ff8dead0000beefULL;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Bytes are compared because a NaN is unequal even to itself under ==. Other NaNs do not match, so
// a NaN that was computed and stored counts as written.
bool IsSentinel(double v) {
  const double sentinel = Sentinel();
  return std::memcmp(&v, &sentinel, sizeof v) == 0;
}

namespace {

std::string Describe(const char* what, int64_t method, bool warm) {
  std::ostringstream os;
  os << what << " (method " << method << (warm ? ", warm" : ", cold") << ")";
  return os.str();
}

template <typename Range>
bool AnyNaN(const Range& values) {
  for (const double v : values)
    if (std::isnan(v)) return true;
  return false;
}

// Zero or of a magnitude within [lo, hi]: within the ranges below, no
// quotient or product that Backward forms overflows, so that a gradient that
// is neither finite nor NaN throughout is garbage rather than overflow. (Data
// of 1e-308 make a gradient of 1e308 that is right, and overflows.)
bool InRange(double v, double lo, double hi) {
  // NaN fails every comparison here and so is out of range, as are infinities under the finite
  // limits used below. Both signed zeros pass.
  return v == 0.0 || (std::abs(v) >= lo && std::abs(v) <= hi);
}
template <typename Range>
bool InRange(const Range& values, double lo, double hi) {
  for (const double v : values)
    if (!InRange(v, lo, hi)) return false;
  return true;
}
// The data and the cotangent are ordinary numbers; the record may span more.
constexpr double kDataLo = 1e-8, kDataHi = 1e8;
constexpr double kPointLo = 1e-30, kPointHi = 1e30;

bool DataHoldNaN(const FuzzCase& c) {
  return AnyNaN(c.Q) || AnyNaN(c.q) || AnyNaN(c.A) || AnyNaN(c.b) || AnyNaN(c.G) || AnyNaN(c.h) ||
         AnyNaN(c.rho);
}

// Data in range; a weight may also be +inf (a hard row).
bool DataInRange(const FuzzCase& c) {
  for (const double w : c.rho)
    if (!(w == kInf || InRange(w, kDataLo, kDataHi))) return false;
  for (const std::vector<double>* v : {&c.Q, &c.q, &c.A, &c.b, &c.G, &c.h})
    if (!InRange(*v, kDataLo, kDataHi)) return false;
  return true;
}

bool CotangentInRange(const FuzzCase& c) {
  for (const std::vector<double>* v : {&c.cotangent_x, &c.cotangent_violation, &c.cotangent_y,
                                       &c.cotangent_violation_dual, &c.cotangent_z})
    if (!InRange(*v, kDataLo, kDataHi)) return false;
  return true;
}

bool PointHoldsNaN(const RecordView& r) {
  return r.x.hasNaN() || r.violation.hasNaN() || r.y.hasNaN() || r.violation_dual.hasNaN() ||
         r.z.hasNaN();
}

// A point in range, except a hard row's violation_dual, which is +inf.
bool PointInRange(const RecordView& r, const FuzzCase& c) {
  // An infinite violation_dual is accepted only where the weight of the same row is infinite too;
  // on any other row it takes the point out of range.
  for (int64_t i = 0; i < c.p; ++i)
    if (!(InRange(r.violation_dual[i], kPointLo, kPointHi) ||
          (c.rho[i] == kInf && r.violation_dual[i] == kInf)))
      return false;
  return InRange(r.x, kPointLo, kPointHi) && InRange(r.violation, kPointLo, kPointHi) &&
         InRange(r.y, kPointLo, kPointHi) && InRange(r.z, kPointLo, kPointHi);
}

// Negative zero counts as zero, and empty vectors count as all zero, so a case with n = m = p = 0
// has a zero cotangent.
bool IsZero(const RecordView& r) {
  auto zero = [](const ConstVectorMap& v) { return (v.array() == 0.0).all(); };
  return zero(r.x) && zero(r.violation) && zero(r.y) && zero(r.violation_dual) && zero(r.z);
}

const char* Name(Linearisation linearisation) {
  return linearisation == Linearisation::Nominal ? "nominal" : "relaxed";
}

// Runs Backward into sentinel-filled buffers and checks what it wrote (see
// RunAndCheck). `verified`: the point is a record the dispatcher passed as
// solved.
std::string CheckBackward(const FuzzCase& c, const ProblemView& problem, const RecordView& point,
                          Linearisation linearisation, bool verified, const std::string& where) {
  const RecordView cotangent(c.n, c.m, c.p, c.cotangent_x.data(), c.cotangent_violation.data(),
                             c.cotangent_y.data(), c.cotangent_violation_dual.data(),
                             c.cotangent_z.data());
  const int64_t n = c.n, m = c.m, p = c.p;
  // One block holds all seven gradients, and its length must equal the sum of the take calls
  // below, or the last parts would run past the end. For n = 2, m = 1, p = 3 that is 4 + 2 + 2 + 1
  // + 6 + 3 + 3 = 21 entries.
  std::vector<double> g(n * n + n + m * n + m + p * n + p + p, Sentinel());
  double* next = g.data();
  auto take = [&next](int64_t count) {
    double* part = next;
    next += count;
    return part;
  };
  // Taken in this order: the arguments of a braced list are evaluated left to right.
  const DataGradients out{take(n * n), take(n), take(m * n), take(m),
                          take(p * n), take(p), take(p)};
  Backward(problem, point, cotangent, linearisation, out);

  auto broken = [&](const char* what) {
    std::ostringstream os;
    os << what << " (backward, " << Name(linearisation) << ", " << where << ")";
    return os.str();
  };
  // This has to come before the NaN rule: the marker is itself a NaN, so an unwritten entry would
  // otherwise pass as a proper NaN gradient.
  for (const double v : g)
    if (IsSentinel(v)) return broken("a gradient entry was not written");
  // Tested ahead of the NaN rule, so a zero cotangent demands zeros even when the data hold NaN. A
  // NaN gradient fails here because NaN != 0.0 is true.
  if (IsZero(cotangent)) {
    for (const double v : g)
      if (v != 0.0) return broken("a zero cotangent gave a nonzero gradient");
    return "";
  }
  if (DataHoldNaN(c) || PointHoldsNaN(point)) {
    for (const double v : g)
      if (!std::isnan(v)) return broken("NaN in the data or the point gave a number");
    return "";
  }
  // The hostile point never gets this far, since it is passed with verified false. A NaN or
  // infinity in the cotangent also skips the rule, because CotangentInRange rejects it.
  if (verified && DataInRange(c) && PointInRange(point, c) && CotangentInRange(c)) {
    size_t finite = 0;
    for (const double v : g) finite += std::isfinite(v) ? 1 : 0;
    // Either no entry or every entry may be finite; with 21 entries, a count of 20 is a failure.
    if (finite != 0 && finite != g.size())
      return broken("a verified record gave gradients partly finite and partly not");
  }
  return "";
}

std::string MethodText(int64_t method) { return "method " + std::to_string(method); }

// Compares bits so that identical NaNs agree while 0.0 and -0.0 differ. The size test keeps memcmp
// away from the pointers of empty vectors, which may be null.
bool SameBits(const Vector& a, const Vector& b) {
  return a.size() == b.size() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Every field of two records, bit for bit.
bool SameRecord(const Solution& a, const Solution& b) {
  return SameBits(a.x, b.x) && SameBits(a.violation, b.violation) && SameBits(a.y, b.y) &&
         SameBits(a.z, b.z) && SameBits(a.violation_dual, b.violation_dual) &&
         a.status == b.status && a.iterations == b.iterations &&
         a.outer_iterations == b.outer_iterations && a.active_count == b.active_count &&
         a.violated_count == b.violated_count && SameBits(a.objective, b.objective) &&
         SameBits(a.primal_residual, b.primal_residual) &&
         SameBits(a.dual_residual, b.dual_residual) && SameBits(a.gap, b.gap);
}

}  // namespace

// A negative only_method runs all three methods, and any other value just the one that matches.
// The backward pass at the decoded point comes first whatever the method, and does not depend on
// CheckCall accepting the call.
std::string RunAndCheck(const FuzzCase& c, int only_method) {
  const ProblemView data(c.n, c.m, c.p, c.Q.data(), c.q.data(), c.A.data(), c.b.data(), c.G.data(),
                         c.h.data(), c.rho.data());
  const RecordView hostile(c.n, c.m, c.p, c.x0.data(), c.violation0.data(), c.y0.data(),
                           c.violation_dual0.data(), c.z0.data());
  for (const Linearisation linearisation : {Linearisation::Nominal, Linearisation::Relaxed}) {
    const std::string broken =
        CheckBackward(c, data, hostile, linearisation, false, "hostile point");
    if (!broken.empty()) return broken;
  }
  for (int64_t method = 0; method <= 2; ++method) {
    if (only_method >= 0 && method != only_method) continue;
    for (bool warm : {false, true}) {
      const ProblemView problem(c.n, c.m, c.p, c.Q.data(), c.q.data(), c.A.data(), c.b.data(),
                                c.G.data(), c.h.data(), c.rho.data());
      Options options = OptionsOf(c, method);
      // Warm solves are run without a relaxation, so the relaxed flag below is false for them.
      options.target_kappa = warm ? 0.0 : c.target_kappa;
      // A rejected call never reaches a solver, so it has nothing to write.
      if (!CheckCall(problem, options).empty()) continue;
      const StartPoint start(c.n, c.m, c.p, c.x0.data(), c.y0.data(), c.z0.data());
      const Result result = Solve(problem, options, warm ? &start : nullptr);
      if (!Complete(result.nominal, c) || !Complete(result.relaxed, c))
        return Describe("a record was not completely written", method, warm);
      // Prepared data of the call's own matrices serve it, and change nothing.
      std::vector<double> prepared(
          static_cast<size_t>(PreparedLength(options.method, c.n, c.m, c.p)), Sentinel());
      Prepare(problem, options, prepared.data());
      // CheckPrepared gets its own copy of the options, so the second Solve below runs with
      // exactly the options of the first and differs only in the prepared data.
      Options from_data = options;
      if (!CheckPrepared(problem, prepared.data(), static_cast<int64_t>(prepared.size()), from_data)
               .empty())
        return Describe("prepared data were refused for their own problem", method, warm);
      const Result again = Solve(problem, options, warm ? &start : nullptr, prepared.data());
      if (!SameRecord(result.nominal, again.nominal) || !SameRecord(result.relaxed, again.relaxed))
        return Describe("a prepared solve differs from the same solve without", method, warm);
      // Method 0 never counts as relaxed, nor does a problem without inequality rows. When this is
      // false, the relaxed record is held to the duality gap as well, just like the nominal one.
      const bool relaxed = method != 0 && options.target_kappa > 0.0 && c.p > 0;
      const Tolerance tol{c.eps_abs, c.eps_rel};
      for (const Solution* s : {&result.nominal, &result.relaxed}) {
        // Any status other than these two counts as a claim, so claims of infeasibility are caught
        // here along with solved records.
        if (tol.refusal() != 0.0 && s->status != Status::MaxIterations &&
            s->status != Status::NumericalError)
          return Describe("a claim at a tolerance no point meets", method, warm);
        if (!s->solved()) continue;
        // A relaxed record has the duality gap of its relaxation.
        const bool gap = s == &result.nominal || !relaxed;
        // Written as a negated <= so that a NaN violation fails too; a plain > 1.0 would let it
        // through.
        if (!(SolvedViolation(problem, tol, *s, gap) <= 1.0))
          return Describe("a solved record fails its own residuals", method, warm);
      }
      if (warm) continue;
      for (const Linearisation linearisation : {Linearisation::Nominal, Linearisation::Relaxed}) {
        // Without a relaxation in effect only the nominal record goes through the backward pass.
        if (linearisation == Linearisation::Relaxed && !relaxed) continue;
        const Solution& s =
            linearisation == Linearisation::Nominal ? result.nominal : result.relaxed;
        const RecordView point(c.n, c.m, c.p, s.x.data(), s.violation.data(), s.y.data(),
                               s.violation_dual.data(), s.z.data());
        // Records that are not solved are checked too, but with verified false, so only the rules
        // on unwritten entries, zero cotangents and NaN apply to them.
        const std::string broken =
            CheckBackward(c, problem, point, linearisation, s.solved(), MethodText(method));
        if (!broken.empty()) return broken;
      }
    }
  }
  return "";
}

}  // namespace fuzz
}  // namespace cordavex
