// Batches of hostile problems for the batched calls: a fuzz case and a few
// control bytes make a batch of 0 to 4 problems, some arguments shared by the
// whole batch, sometimes one bad problem or a malformed layout.
#ifndef CORDAVEX_FUZZ_BATCH_CASE_H_
#define CORDAVEX_FUZZ_BATCH_CASE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace cordavex {
namespace fuzz {

// Decodes the batch from `data` and runs the batched cold solve, warm solve
// and backward pass on it, with two helper threads. Returns an empty string
// or a description of the first broken promise:
// - a call is refused exactly when its layout is malformed or one of its
//   problems would be refused alone, and a refused call writes nothing;
// - an accepted call writes for every problem, bit for bit, what the
//   dispatcher writes for that problem alone.
std::string RunBatchAndCheck(const uint8_t* data, size_t size);

}  // namespace fuzz
}  // namespace cordavex

#endif  // CORDAVEX_FUZZ_BATCH_CASE_H_
