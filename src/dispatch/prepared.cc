#include "dispatch/prepared.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "common/problem_products.h"
#include "dispatch/methods.h"

namespace cordavex {
namespace {

// "cdvx" read as a number: what the first double of prepared data holds.
constexpr double kPreparedTag = 1668511352.0;

// The refusal of data that do not belong to the problem, or were changed.
constexpr char kChangedSince[] =
    "prepared data were made from other Q, A, G or rho than this call's, or changed since: "
    "prepare the problem again";

enum HeaderSlot { kTag, kMethod, kRuiz, kN, kM, kP, kFingerprintHigh, kFingerprintLow, kFullRank };

// One step of a multiplicative hash.
inline uint64_t Mix(uint64_t hash, uint64_t word) {
  hash ^= word;
  hash *= 0x9E3779B97F4A7C15ull;
  return hash ^ (hash >> 29);
}

// A fingerprint of the bits of every entry of Q, A, G and rho, of the
// scalars and vectors of the method's part (what steers a solve: flags,
// counts, bounds, weights, scalings), of the entries of the indexes of Q, A
// and G (which the check of a solve's result reads them by), the sizes, the
// settings and the rank flag. Data changed after prepare() in those places
// are refused, not trusted. The part's matrices (scaled matrices and
// factors, most of its length) are left out: a solve only computes with them, and a record made
// from changed ones meets the check of its result like any other. It is a
// check against handing a solve the wrong data, not a cryptographic digest,
// and runs on every prepared solve, so it is cheap: the entries' bit patterns
// feed four interleaved Fletcher-style sums (a running sum and the sum of the
// running sums, which also sees where a change lies), wrapping in 64 bits,
// one addition each per entry; the sums and the header then pass through a
// multiplicative hash.
uint64_t Fingerprint(const ProblemView& problem, const Options& options, const double* data,
                     const PreparedLayout& layout) {
  uint64_t sum[4] = {0, 0, 0, 0}, sum_of_sums[4] = {0, 0, 0, 0};
  auto add_all = [&](const double* values, Eigen::Index count) {
    uint64_t bits[4];
    Eigen::Index i = 0;
    for (; i + 4 <= count; i += 4) {
      std::memcpy(bits, values + i, sizeof bits);
      for (int k = 0; k < 4; ++k) {
        sum[k] += bits[k];
        sum_of_sums[k] += sum[k];
      }
    }
    for (; i < count; ++i) {
      std::memcpy(bits, values + i, sizeof bits[0]);
      sum[0] += bits[0];
      sum_of_sums[0] += sum[0];
    }
  };
  add_all(problem.Q.data(), problem.Q.size());
  add_all(problem.A.data(), problem.A.size());
  add_all(problem.G.data(), problem.G.size());
  add_all(problem.rho.data(), problem.rho.size());
  const double* part = PreparedPart(data);
  for (const PreparedSpan& span : layout.vectors) add_all(part + span.offset, span.size);
  ProblemProducts::for_each_used_index(PreparedProblemIndex(data), problem.n, problem.m, problem.p,
                                       add_all);
  add_all(data + kFullRank, 1);
  uint64_t hash = 0x243F6A8885A308D3ull;
  for (int64_t word : {static_cast<int64_t>(problem.n), static_cast<int64_t>(problem.m),
                       static_cast<int64_t>(problem.p), static_cast<int64_t>(options.method),
                       static_cast<int64_t>(options.ruiz)})
    hash = Mix(hash, static_cast<uint64_t>(word));
  for (int k = 0; k < 4; ++k) hash = Mix(Mix(hash, sum[k]), sum_of_sums[k]);
  return hash;
}

std::string SizesText(double n, double m, double p) {
  std::ostringstream os;
  os << "(n, m, p) = (" << n << ", " << m << ", " << p << ")";
  return os.str();
}

}  // namespace

PreparedLayout PreparedPartLayout(Method method, int64_t n, int64_t m, int64_t p) {
  const MethodEntry* entry = MethodOf(method);
  if (entry != nullptr) return entry->prepared_layout(n, m, p);
  PreparedLayout none;
  none.length = -1;
  return none;
}

int64_t PreparedLength(Method method, int64_t n, int64_t m, int64_t p) {
  const int64_t part = PreparedPartLayout(method, n, m, p).length;
  return part < 0 ? -1 : kPreparedHeader + ProblemProducts::index_length(n, m, p) + part;
}

const double* PreparedPart(const double* data) {
  if (data == nullptr) return nullptr;
  const auto size = [data](int slot) { return static_cast<Eigen::Index>(data[slot]); };
  return data + kPreparedHeader + ProblemProducts::index_length(size(kN), size(kM), size(kP));
}

void Prepare(const ProblemView& problem, const Options& options, double* data) {
  // Parts of the buffer no member takes (the unused tail of an index, storage
  // a working set does not fill) are zeros: the result is written whole and
  // depends on the problem alone, never on what the buffer held.
  const int64_t length = PreparedLength(options.method, problem.n, problem.m, problem.p);
  std::fill_n(data, length, 0.0);
  data[kTag] = kPreparedTag;
  data[kMethod] = static_cast<double>(options.method);
  data[kRuiz] = options.ruiz ? 1.0 : 0.0;
  data[kN] = static_cast<double>(problem.n);
  data[kM] = static_cast<double>(problem.m);
  data[kP] = static_cast<double>(problem.p);
  ProblemProducts(problem).write_index(data + kPreparedHeader);
  double* part =
      data + kPreparedHeader + ProblemProducts::index_length(problem.n, problem.m, problem.p);
  const bool full_rank = MethodOf(options.method)->prepare(problem, options, part);
  data[kFullRank] = full_rank ? 1.0 : 0.0;
  SealPrepared(problem, data, length);
}

namespace {

// Why the header of `data`, of `length` doubles, does not describe prepared
// data of `problem`'s sizes (an empty string when it does); `layout` is then
// the layout of the method's part.
std::string HeaderRejection(const ProblemView& problem, const double* data, int64_t length,
                            PreparedLayout& layout) {
  if (length < kPreparedHeader || data[kTag] != kPreparedTag)
    return "prepared data must be an array that prepare returned; this one does not start "
           "with its header";
  if (data[kN] != problem.n || data[kM] != problem.m || data[kP] != problem.p)
    return "prepared data were made for a problem of sizes " +
           SizesText(data[kN], data[kM], data[kP]) + ", not " +
           SizesText(problem.n, problem.m, problem.p);
  // Only a whole number well inside 64 bits is converted (converting anything
  // else is undefined), and only one that names a method is one.
  const double value = data[kMethod];
  const bool whole = value == std::trunc(value) && std::abs(value) < 0x1p62;
  const Method method = static_cast<Method>(whole ? static_cast<int64_t>(value) : -1);
  const bool known = MethodOf(method) != nullptr;
  layout = known ? PreparedPartLayout(method, problem.n, problem.m, problem.p) : PreparedLayout{};
  if (!known ||
      kPreparedHeader + ProblemProducts::index_length(problem.n, problem.m, problem.p) +
              layout.length !=
          length ||
      (data[kRuiz] != 0.0 && data[kRuiz] != 1.0) ||
      (data[kFullRank] != 0.0 && data[kFullRank] != 1.0))
    return "prepared data must be an array that prepare returned; its header does not match "
           "its length";
  return {};
}

// The settings a header records (which HeaderRejection accepted).
Options HeaderOptions(const double* data) {
  Options options;
  options.method = static_cast<Method>(data[kMethod]);
  options.ruiz = data[kRuiz] != 0.0;
  return options;
}

}  // namespace

bool SealPrepared(const ProblemView& problem, double* data, int64_t length) {
  PreparedLayout layout;
  if (!HeaderRejection(problem, data, length, layout).empty()) return false;
  const uint64_t fingerprint = Fingerprint(problem, HeaderOptions(data), data, layout);
  data[kFingerprintHigh] = static_cast<double>(fingerprint >> 32);
  data[kFingerprintLow] = static_cast<double>(fingerprint & 0xFFFFFFFFull);
  return true;
}

bool PreparedFullRowRank(const double* data) { return data != nullptr && data[kFullRank] == 1.0; }

std::string CheckPrepared(const ProblemView& problem, const double* data, int64_t length,
                          Options& options) {
  PreparedLayout layout;
  const std::string rejection = HeaderRejection(problem, data, length, layout);
  if (!rejection.empty()) return rejection;
  const Options recorded = HeaderOptions(data);
  options.method = recorded.method;
  options.ruiz = recorded.ruiz;
  const uint64_t fingerprint = Fingerprint(problem, options, data, layout);
  if (data[kFingerprintHigh] != static_cast<double>(fingerprint >> 32) ||
      data[kFingerprintLow] != static_cast<double>(fingerprint & 0xFFFFFFFFull))
    return kChangedSince;
  // The fingerprint is no seal: anyone can compute it for data of their own.
  // What a solve uses as a count is checked against the space it counts in.
  if (!MethodOf(options.method)->counts_valid(PreparedPart(data))) return kChangedSince;
  return {};
}

}  // namespace cordavex
