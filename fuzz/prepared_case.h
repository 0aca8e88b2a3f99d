// Prepared data that come back changed: the bytes of a prepared array,
// mutated, sealed again with a fingerprint anyone can compute or not, and
// handed to a solve of their own problem or of another of the same sizes.
#ifndef CORDAVEX_FUZZ_PREPARED_CASE_H_
#define CORDAVEX_FUZZ_PREPARED_CASE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace cordavex {
namespace fuzz {

// Decodes the input as a count of changes (at most 7), each a position in the
// prepared data (two bytes, taken modulo their length) and a byte that picks
// the new value (special values, counts beyond the space they count in,
// shifted integers); a byte of flags (bit 0: hand the data to another
// problem of the same sizes, whose Q, or else h, differs; bit 1: seal the
// changed data for the problem they are handed to; bit 2: solve warm from
// the case's start); then a fuzz case (Decode) for the problem. For each
// method (`method`, or all three for -1) whose call is accepted, prepares the
// problem, changes and hands on the data, and returns an empty string or a
// description of the first broken promise:
// - data that CheckPrepared accepts give a completely written record;
// - a record that claims a solution meets the conditions of the problem it
//   was solved for, judged from that problem's own matrices, and one that
//   claims infeasibility carries a certificate that proves it there.
// Under AddressSanitizer, no read leaves the arrays whatever the data say.
std::string RunPreparedAndCheck(const uint8_t* data, size_t size, int method);

}  // namespace fuzz
}  // namespace cordavex

#endif  // CORDAVEX_FUZZ_PREPARED_CASE_H_
