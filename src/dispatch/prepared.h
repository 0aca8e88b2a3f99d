// Prepared problems. Most of a solve's set-up depends on Q, A, G and rho
// alone: the equilibration of every method and, for das, the factor of the
// Hessian and the transformed rows. A sequence of solves that changes only
// q, b and h (a controller along its trajectory, a sweep) computes that
// part once with Prepare and hands it to each Solve. The prepared data are a
// flat array of doubles, so that they travel as an ordinary array: a header,
// the indexes of the non-zero entries of Q, A and G (what the check of each
// result would otherwise find by reading them), then the method's part,
// which its solver reads back bit for bit, so that a prepared solve returns
// exactly what the same solve would without it.
//
// The header holds a tag, the method, the ruiz setting, n, m, p, a
// fingerprint of Q, A, G, rho and of the scalars and vectors of the method's
// part (in two 32-bit halves, each exact in a double) and whether A has full
// row rank (pdal and ipm; then A x = b is consistent for every b, which their
// solves otherwise test on each call). A solve takes the method and the ruiz
// setting from the header and refuses data whose header does not match the
// problem it is given.
#ifndef CORDAVEX_DISPATCH_PREPARED_H_
#define CORDAVEX_DISPATCH_PREPARED_H_

#include <cstdint>
#include <string>

#include "common/prepared_archive.h"
#include "common/problem.h"

namespace cordavex {

inline constexpr int64_t kPreparedHeader = 9;

// The length of the prepared data of a problem of sizes n, m, p for
// `method`, header included; -1 for a value that names no method.
int64_t PreparedLength(Method method, int64_t n, int64_t m, int64_t p);
// The layout of the method's part, after the header (length -1 for a value
// that names no method); the fingerprint covers its scalars and vectors.
PreparedLayout PreparedPartLayout(Method method, int64_t n, int64_t m, int64_t p);

// Writes the prepared data of the problem's Q, A, G and rho (q, b and h are
// not read) for options.method and options.ruiz into `data`, of
// PreparedLength doubles. The method must be one the library knows.
void Prepare(const ProblemView& problem, const Options& options, double* data);

// Writes the fingerprint of prepared data for `problem` into their header,
// as Prepare does last: what anyone holding data and problem can do, so that
// the fingerprint tells accidents apart, not intent. Only data of `length`
// doubles whose header fits `problem` and that length are sealed (returns
// whether they were).
bool SealPrepared(const ProblemView& problem, double* data, int64_t length);

// The method's part of prepared data; null for null data.
const double* PreparedPart(const double* data);
// The indexes of Q, A and G in prepared data (ProblemProducts::write_index).
inline const double* PreparedProblemIndex(const double* data) { return data + kPreparedHeader; }

// Whether prepared data (null: none) record that A has full row rank.
bool PreparedFullRowRank(const double* data);

// Why `data`, of `length` doubles, cannot serve `problem` (it is not
// prepared data, or was made for other sizes or other matrices), or an empty
// string; then options.method and options.ruiz are set from its header.
std::string CheckPrepared(const ProblemView& problem, const double* data, int64_t length,
                          Options& options);

}  // namespace cordavex

#endif  // CORDAVEX_DISPATCH_PREPARED_H_
