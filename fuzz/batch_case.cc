/*
 * Turns fuzz bytes into a small batch of problems, runs the batched calls on it and requires each
 * problem's results to match, bit for bit, what the single call gives for that problem alone.
 * ReadControl takes the shape of the batch from the first bytes and Decode makes a base case from
 * the rest; Problems varies that case by index, and ProblemArrays lays the variants out both as
 * batch arrays and one by one. The cold solve, warm solve, backward pass and vectors-only backward
 * pass then run in that order, and the first mismatch Judge reports ends the run. Helper threads
 * are joined before results are read, and the last check reuses the gradients of the one before
 * it.
 */
#include "batch_case.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/problem.h"
#include "common/solution.h"
#include "dispatch/checks/record_figures.h"
#include "dispatch/derivatives/backward.h"
#include "dispatch/solve.h"
#include "ffi/batch_calls.h"
#include "ffi/encode.h"
#include "fuzz_case.h"

namespace cordavex {
namespace fuzz {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What the control bytes ask for.
struct Control {
  int64_t count;          // problems in the batch, 0 to 4
  bool unbatched;         // one problem and no batch dimension at all
  uint8_t shared;         // bit j: argument j of the problem is shared by the batch
  int method;             // 0, 1 or 2
  int bad;                // 0 none, 1 NaN in the last problem's q, 2 a refused weight there
  bool malformed;         // h has one piece too many
  int64_t linearisation;  // 0, 1, or 2 (refused)
};

// Bytes past the end read as 0, so an empty input still decodes, to a batch of count 0. Several
// fields overlap in byte 2 and are not independent: 53 gives method 53 % 3 = 2, bad 13 % 3 = 1,
// malformed because bit 16 is set, and linearisation 1.
Control ReadControl(const uint8_t* data, size_t size) {
  auto byte = [&](size_t i) { return i < size ? data[i] : uint8_t{0}; };
  Control c;
  c.count = byte(0) % 5;
  // Dropping the batch dimension only makes sense for one problem. Byte 11 gives it (11 % 5 = 1,
  // bit 8 set), while byte 6 gives a batch of one that keeps its leading dimension.
  c.unbatched = c.count == 1 && (byte(0) & 8);
  c.shared = byte(1);
  c.method = byte(2) % 3;
  c.bad = (byte(2) / 4) % 3;
  // An empty batch is never malformed; Judge therefore expects a refusal for layout only when
  // there is at least one problem.
  c.malformed = (byte(2) & 16) && c.count >= 1;
  c.linearisation = (byte(2) / 32) % 3;
  return c;
}
// The bytes ReadControl reads; the base case is decoded from what follows them, so this must grow
// with any control byte added.
constexpr size_t kControlBytes = 3;

// A batched buffer and the dimensions that describe it.
struct Array {
  std::vector<int64_t> dims;
  std::vector<double> data;

  // Points into this array's own storage, so the array must outlive the call the buffer is passed
  // to and must not be resized meanwhile.
  BatchBuffer buffer() { return {dims, data.data()}; }
};

// A batch of `pieces` copies of `core`-shaped pieces, piece k made by
// make(k); no leading dimension when `unbatched`.
Array Batch(int64_t pieces, bool unbatched, std::vector<int64_t> core,
            const std::function<std::vector<double>(int64_t)>& make) {
  Array a;
  // The dimension is pushed even for zero pieces: the dims then start with 0 and data stays empty.
  if (!unbatched) a.dims.push_back(pieces);
  a.dims.insert(a.dims.end(), core.begin(), core.end());
  for (int64_t k = 0; k < pieces; ++k) {
    const std::vector<double> piece = make(k);
    a.data.insert(a.data.end(), piece.begin(), piece.end());
  }
  return a;
}

// A result batch filled with the sentinel, so that an unwritten entry shows.
Array Results(const Control& c, std::vector<int64_t> core) {
  // Entries in one piece, the product of the core dimensions; a zero dimension makes the piece,
  // and so the whole result, empty.
  int64_t size = 1;
  for (const int64_t d : core) size *= d;
  return Batch(c.count, c.unbatched, core,
               [size](int64_t) { return std::vector<double>(size, Sentinel()); });
}

// The batch's problem k: the case's problem with problem-dependent changes,
// so that the pieces differ and a mix-up of pieces shows.
struct Problems {
  // Both members are references: the case and the control must outlive this struct.
  const FuzzCase& base;
  const Control& control;

  // Only the diagonal grows, by 0.5 k (1.0 for problem 2), which keeps a symmetric Q symmetric.
  // Problem 0 is the base case unchanged.
  std::vector<double> Q(int64_t k) const {
    std::vector<double> v = base.Q;
    for (int64_t i = 0; i < base.n; ++i) v[i * base.n + i] += 0.5 * k;
    return v;
  }
  std::vector<double> q(int64_t k) const {
    std::vector<double> v = base.q;
    for (double& x : v) x *= 1.0 + 0.25 * k;
    // A shared q is made with k = 0 for every problem, so the NaN then appears only in a batch of
    // one. The expected refusal is computed from the pieces actually made, so it follows either
    // way.
    if (control.bad == 1 && k == control.count - 1 && !v.empty()) v[0] = kNaN;
    return v;
  }
  // The same for every problem, so sharing A changes the layout of the call but not its numbers.
  std::vector<double> A(int64_t) const { return base.A; }
  std::vector<double> b(int64_t k) const {
    std::vector<double> v = base.b;
    for (double& x : v) x += 0.125 * k;
    return v;
  }
  std::vector<double> G(int64_t k) const {
    std::vector<double> v = base.G;
    // Moves a single coefficient, enough to tell the pieces apart; an empty G is left alone.
    if (!v.empty()) v[0] -= 0.5 * k;
    return v;
  }
  std::vector<double> h(int64_t k) const {
    std::vector<double> v = base.h;
    for (double& x : v) x -= 0.25 * k;
    return v;
  }
  std::vector<double> rho(int64_t k) const {
    std::vector<double> v = base.rho;
    // A negative weight, placed under the same rule as the NaN in q: in the last problem, and in a
    // shared array only when the batch has one problem.
    if (control.bad == 2 && k == control.count - 1 && !v.empty()) v[0] = -1.0;
    return v;
  }
};

// The problem's seven arrays as the batch holds them: argument j is shared
// (one piece, a batch dimension of 1: piece 0 for every problem) when bit j
// of control.shared is set; h has a piece too many when the batch is
// malformed.
struct ProblemArrays {
  ProblemArrays(const Problems& p, const Control& c) {
    // Here q is the number of inequality rows, since p already names the Problems argument; the
    // linear term is stored in qv for the same reason of clashing names.
    const int64_t n = p.base.n, m = p.base.m, q = p.base.p;
    int bit = 0;
    auto make = [&](std::vector<int64_t> core,
                    std::vector<double> (Problems::*piece)(int64_t) const) {
      // Each call of make consumes the next bit, so the order of the calls below fixes which
      // argument a bit shares. It must stay Q, q, A, b, G, h, rho to agree with the indices used
      // for singles.
      const bool shared = (c.shared >> bit++) & 1;
      // A shared array has one piece even when the count is 0, so an empty batch can mix leading
      // dimensions of 1 and 0.
      int64_t pieces = shared && !c.unbatched ? 1 : c.count;
      // The extra piece overrides sharing: with three problems h gets four pieces, shared or not.
      // An unbatched h regains its leading dimension here, as two pieces cannot be described
      // without one.
      if (piece == &Problems::h && c.malformed) pieces = c.count + 1;
      return Batch(pieces, c.unbatched && !(piece == &Problems::h && c.malformed), std::move(core),
                   [&](int64_t k) { return (p.*piece)(shared ? 0 : k); });
    };
    Q = make({n, n}, &Problems::Q);
    qv = make({n}, &Problems::q);
    A = make({m, n}, &Problems::A);
    b = make({m}, &Problems::b);
    G = make({q, n}, &Problems::G);
    h = make({q}, &Problems::h);
    rho = make({q}, &Problems::rho);
    // singles[k][j] is argument j of problem k, with piece 0 standing in where the batch shares
    // it. The malformed h does not show here, so a layout refusal has to be tracked apart from
    // what CheckCall says of the singles.
    for (int64_t k = 0; k < c.count; ++k) {
      auto at = [&](int j, std::vector<double> (Problems::*piece)(int64_t) const) {
        return (p.*piece)((c.shared >> j) & 1 ? 0 : k);
      };
      singles.push_back({at(0, &Problems::Q), at(1, &Problems::q), at(2, &Problems::A),
                         at(3, &Problems::b), at(4, &Problems::G), at(5, &Problems::h),
                         at(6, &Problems::rho)});
    }
  }

  ProblemBuffers buffers() {
    return {Q.buffer(), qv.buffer(), A.buffer(), b.buffer(), G.buffer(), h.buffer(), rho.buffer()};
  }

  Array Q, qv, A, b, G, h, rho;
  // Each problem on its own, as a single call would pass it.
  std::vector<std::vector<std::vector<double>>> singles;
};

// Expects the seven arrays of s in the order Q, q, A, b, G, h, rho, as singles stores them.
ProblemView View(const FuzzCase& c, const std::vector<std::vector<double>>& s) {
  return ProblemView(c.n, c.m, c.p, s[0].data(), s[1].data(), s[2].data(), s[3].data(), s[4].data(),
                     s[5].data(), s[6].data());
}

// Helpers on threads of their own, joined when it goes.
class Threads {
 public:
  // Offers two helpers, each task getting a new thread. The lock keeps threads_ consistent should
  // tasks be handed over from more than one thread. The callback captures this object, which must
  // outlive the call using it.
  Workers workers() {
    return {2, [this](std::function<void()> task) {
              std::lock_guard<std::mutex> lock(mutex_);
              threads_.emplace_back(std::move(task));
            }};
  }
  // Destroying a thread that is still joinable would terminate the process. The loop takes no
  // lock, so no task may be handed over once destruction has begun.
  ~Threads() {
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

bool Untouched(const std::vector<Array*>& results) {
  for (const Array* a : results)
    for (const double v : a->data)
      if (!IsSentinel(v)) return false;
  return true;
}

bool SameBits(const double* a, const double* b, int64_t count) {
  // Comparing bytes lets a NaN match the same NaN and tells 0.0 from -0.0, which == would not. The
  // count is tested first because an empty vector may hand over a null pointer, which memcmp does
  // not allow.
  return count == 0 || std::memcmp(a, b, count * sizeof(double)) == 0;
}

// Record k of five result arrays equals `s` written alone.
bool SameRecord(const Solution& s, const FuzzCase& c, Array* const (&r)[5], int64_t k) {
  // The single solution goes through WriteSolution as well, so both sides are compared in their
  // written form. Record k starts at k times the vector's length: with n = 3, the x of problem 2
  // starts at entry 6.
  std::vector<double> x(c.n), v(c.p), y(c.m), vd(c.p), z(c.p);
  WriteSolution(s, c.n, c.m, c.p, {x.data(), v.data(), y.data(), vd.data(), z.data()});
  return SameBits(r[0]->data.data() + k * c.n, x.data(), c.n) &&
         SameBits(r[1]->data.data() + k * c.p, v.data(), c.p) &&
         SameBits(r[2]->data.data() + k * c.m, y.data(), c.m) &&
         SameBits(r[3]->data.data() + k * c.p, vd.data(), c.p) &&
         SameBits(r[4]->data.data() + k * c.p, z.data(), c.p);
}

// A record's statistics as the batched calls write them: status, iterations
// and the figures MeasureRecord gives.
bool SameStatistics(const ProblemView& problem, const Solution& s, const double* written) {
  const RecordFigures f = MeasureRecord(problem, s);
  // The order here is the layout being checked. Fewer than six slots would not compile; more would
  // be expected to hold zero.
  const double expected[kRecordStatistics] = {static_cast<double>(s.status),
                                              static_cast<double>(s.iterations),
                                              f.primal_residual,
                                              f.dual_residual,
                                              f.gap,
                                              f.objective};
  return SameBits(written, expected, kRecordStatistics);
}

// Checks a call's outcome against what each problem alone would do: refused
// exactly when `refused`, writing nothing then, and otherwise passing
// `same(k)` for every problem.
std::string Judge(const char* call, const xla::ffi::Error& error, bool refused,
                  const std::vector<Array*>& results, const Control& c,
                  const std::function<bool(int64_t)>& same) {
  const std::string where = std::string(" (batched ") + call + ")";
  // Catches both directions, a wrong acceptance and a wrong refusal, before any result is looked
  // at.
  if (error.failure() != refused)
    return (refused ? "a call that must be refused was accepted"
                    : "a call that must be accepted was refused") +
           where;
  // Returning here means same(k) runs only for accepted calls, so the callbacks may assume valid
  // arguments and written results.
  if (refused) return Untouched(results) ? "" : "a refused call wrote a result" + where;
  for (int64_t k = 0; k < c.count; ++k)
    if (!same(k)) return "a problem's results differ from its single call's" + where;
  return "";
}

}  // namespace

// Returns the description of the first disagreement found; the later calls are not made after one.
std::string RunBatchAndCheck(const uint8_t* data, size_t size) {
  const Control c = ReadControl(data, size);
  const FuzzCase base = size > kControlBytes ? Decode(data + kControlBytes, size - kControlBytes)
                                             : Decode(nullptr, 0);
  const Problems problems{base, c};
  ProblemArrays arrays(problems, c);
  const int64_t n = base.n, m = base.m, p = base.p;
  Options options;
  options.method = static_cast<Method>(c.method);
  options.eps_abs = base.eps_abs;
  options.max_iter = static_cast<int32_t>(base.max_iter);
  options.ruiz = base.ruiz != 0;
  options.target_kappa = base.target_kappa;
  // One refused problem refuses the whole batch: with three problems and a NaN in the last, the
  // first two must not be written either.
  bool any_refused = false;
  for (const auto& single : arrays.singles)
    any_refused = any_refused || !CheckCall(View(base, single), options).empty();
  const bool refused = c.malformed || any_refused;

  {  // Cold solves.
    Array x = Results(c, {n}), v = Results(c, {p}), y = Results(c, {m}), vd = Results(c, {p}),
          z = Results(c, {p});
    Array rx = Results(c, {n}), rv = Results(c, {p}), ry = Results(c, {m}), rvd = Results(c, {p}),
          rz = Results(c, {p});
    // Two rows per problem, the nominal record's statistics followed by the relaxed one's, so
    // problem k starts at 2 * kRecordStatistics * k.
    Array stats = Results(c, {2, kRecordStatistics});
    xla::ffi::Error error = xla::ffi::Error::Success();
    {
      // The inner scope joins the helpers before Judge reads the arrays; without it a helper still
      // running could race with the comparison.
      Threads threads;
      error = SolveBatch(arrays.buffers(), options,
                         {x.buffer(), v.buffer(), y.buffer(), vd.buffer(), z.buffer()},
                         {rx.buffer(), rv.buffer(), ry.buffer(), rvd.buffer(), rz.buffer()},
                         stats.buffer(), threads.workers());
    }
    Array* const nominal[5] = {&x, &v, &y, &vd, &z};
    Array* const relaxed[5] = {&rx, &rv, &ry, &rvd, &rz};
    const std::string broken =
        Judge("cold solve", error, refused, {&x, &v, &y, &vd, &z, &rx, &rv, &ry, &rvd, &rz, &stats},
              c, [&](int64_t k) {
                const ProblemView view = View(base, arrays.singles[k]);
                const Result alone = Solve(view, options, nullptr);
                const double* figures = stats.data.data() + 2 * kRecordStatistics * k;
                return SameRecord(alone.nominal, base, nominal, k) &&
                       SameRecord(alone.relaxed, base, relaxed, k) &&
                       SameStatistics(view, alone.nominal, figures) &&
                       SameStatistics(view, alone.relaxed, figures + kRecordStatistics);
              });
    if (!broken.empty()) return broken;
  }

  {  // Warm solves from the case's start point, shared by the batch.
    Options warm = options;
    // Warm calls return a single record, so no relaxation is asked for. The options differ from
    // the cold ones, hence the refusal is worked out again rather than reused.
    warm.target_kappa = 0.0;
    bool warm_refused = c.malformed;
    for (const auto& single : arrays.singles)
      warm_refused = warm_refused || !CheckCall(View(base, single), warm).empty();
    auto shared = [&](const std::vector<double>& v) {
      return Batch(1, c.unbatched, {static_cast<int64_t>(v.size())}, [&](int64_t) { return v; });
    };
    Array x0 = shared(base.x0), y0 = shared(base.y0), z0 = shared(base.z0);
    Array x = Results(c, {n}), v = Results(c, {p}), y = Results(c, {m}), vd = Results(c, {p}),
          z = Results(c, {p});
    Array stats = Results(c, {kRecordStatistics});
    xla::ffi::Error error = xla::ffi::Error::Success();
    {
      Threads threads;
      error = SolveWarmBatch(arrays.buffers(), warm, x0.buffer(), y0.buffer(), z0.buffer(),
                             {x.buffer(), v.buffer(), y.buffer(), vd.buffer(), z.buffer()},
                             stats.buffer(), threads.workers());
    }
    Array* const record[5] = {&x, &v, &y, &vd, &z};
    // The single solves start from the case's own vectors, not from the batch arrays, so a misread
    // shared start point shows as a difference.
    const StartPoint start(n, m, p, base.x0.data(), base.y0.data(), base.z0.data());
    const std::string broken =
        Judge("warm solve", error, warm_refused, {&x, &v, &y, &vd, &z, &stats}, c, [&](int64_t k) {
          const ProblemView view = View(base, arrays.singles[k]);
          const Result alone = Solve(view, warm, &start);
          return SameRecord(alone.nominal, base, record, k) &&
                 SameStatistics(view, alone.nominal, stats.data.data() + kRecordStatistics * k);
        });
    if (!broken.empty()) return broken;
  }

  // Backward passes at the case's hostile point, shared by the batch, with a
  // cotangent per problem. The weights are not checked here, so only a
  // malformed layout or an unknown linearisation is refused.
  auto per_problem = [&](const std::vector<double>& v) {
    return Batch(c.count, c.unbatched, {static_cast<int64_t>(v.size())}, [&](int64_t k) {
      std::vector<double> w = v;
      // Problem 0 keeps the cotangent and problem 2 gets three times it, so gradients computed
      // from another problem's cotangent differ unless they vanish.
      for (double& e : w) e *= 1.0 + k;
      return w;
    });
  };
  auto shared = [&](const std::vector<double>& v) {
    return Batch(1, c.unbatched, {static_cast<int64_t>(v.size())}, [&](int64_t) { return v; });
  };
  Array x = shared(base.x0), v = shared(base.violation0), y = shared(base.y0),
        vd = shared(base.violation_dual0), z = shared(base.z0);
  Array bx = per_problem(base.cotangent_x), bv = per_problem(base.cotangent_violation),
        by = per_problem(base.cotangent_y), bvd = per_problem(base.cotangent_violation_dual),
        bz = per_problem(base.cotangent_z);
  Array gQ = Results(c, {n, n}), gq = Results(c, {n}), gA = Results(c, {m, n}),
        gb = Results(c, {m}), gG = Results(c, {p, n}), gh = Results(c, {p}), grho = Results(c, {p});
  xla::ffi::Error error = xla::ffi::Error::Success();
  {
    Threads threads;
    error = SolveBackwardBatch(
        arrays.buffers(), {x.buffer(), v.buffer(), y.buffer(), vd.buffer(), z.buffer()},
        {bx.buffer(), bv.buffer(), by.buffer(), bvd.buffer(), bz.buffer()}, c.linearisation,
        {gQ.buffer(), gq.buffer(), gA.buffer(), gb.buffer(), gG.buffer(), gh.buffer(),
         grho.buffer()},
        threads.workers());
  }
  const RecordView point(n, m, p, base.x0.data(), base.violation0.data(), base.y0.data(),
                         base.violation_dual0.data(), base.z0.data());
  // A NaN in q or a negative weight does not count as a reason here, so such batches go on to the
  // comparison of gradients.
  const bool backward_refused = c.malformed || c.linearisation == 2;
  const std::string broken =
      Judge("backward", error, backward_refused, {&gQ, &gq, &gA, &gb, &gG, &gh, &grho}, c,
            [&](int64_t k) {
              const int64_t counts[7] = {n * n, n, m * n, m, p * n, p, p};
              std::vector<std::vector<double>> g;
              for (const int64_t count : counts) g.emplace_back(count);
              // Cuts problem k's cotangent out of the batched arrays, which hold one piece per
              // problem; the point, being shared, needs no offset.
              const RecordView cotangent(n, m, p, bx.data.data() + k * n, bv.data.data() + k * p,
                                         by.data.data() + k * m, bvd.data.data() + k * p,
                                         bz.data.data() + k * p);
              // The cast sees only 0 or 1, because Judge has already returned for the refused
              // value 2.
              Backward(View(base, arrays.singles[k]), point, cotangent,
                       static_cast<Linearisation>(c.linearisation),
                       {g[0].data(), g[1].data(), g[2].data(), g[3].data(), g[4].data(),
                        g[5].data(), g[6].data()});
              const Array* batched[7] = {&gQ, &gq, &gA, &gb, &gG, &gh, &grho};
              for (int j = 0; j < 7; ++j)
                if (!SameBits(batched[j]->data.data() + k * counts[j], g[j].data(), counts[j]))
                  return false;
              return true;
            });
  if (!broken.empty()) return broken;

  // The call writing the vectors alone: the same q, b, h and rho gradients.
  Array vq = Results(c, {n}), vb = Results(c, {m}), vh = Results(c, {p}), vrho = Results(c, {p});
  {
    Threads threads;
    error = SolveBackwardVectorsBatch(
        arrays.buffers(), {x.buffer(), v.buffer(), y.buffer(), vd.buffer(), z.buffer()},
        {bx.buffer(), bv.buffer(), by.buffer(), bvd.buffer(), bz.buffer()}, c.linearisation,
        {vq.buffer(), vb.buffer(), vh.buffer(), vrho.buffer()}, threads.workers());
  }
  // Compares with the gradients of the full call, which the check above has just matched against
  // the single passes. This makes the order of the two calls matter: gq, gb, gh and grho must be
  // filled and verified first.
  return Judge("backward vectors", error, backward_refused, {&vq, &vb, &vh, &vrho}, c,
               [&](int64_t k) {
                 return SameBits(vq.data.data() + k * n, gq.data.data() + k * n, n) &&
                        SameBits(vb.data.data() + k * m, gb.data.data() + k * m, m) &&
                        SameBits(vh.data.data() + k * p, gh.data.data() + k * p, p) &&
                        SameBits(vrho.data.data() + k * p, grho.data.data() + k * p, p);
               });
}

}  // namespace fuzz
}  // namespace cordavex
