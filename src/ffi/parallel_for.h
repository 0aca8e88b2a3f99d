// Spreading independent pieces of work over a thread pool that the caller
// lends, with the calling thread working too.
#ifndef CORDAVEX_FFI_PARALLEL_FOR_H_
#define CORDAVEX_FFI_PARALLEL_FOR_H_

#include <cstdint>
#include <functional>

namespace cordavex {

// Hands one task to a pool; the pool runs it on one of its threads at some
// later time, or (when it has none) at once on the calling thread.
using Schedule = std::function<void(std::function<void()>)>;

// Runs body(i) exactly once for every i in [0, count) and returns when all
// have finished. The calling thread takes pieces itself and schedules at most
// `helpers` tasks that take pieces too, so that a pool whose threads are all
// busy (or absent) only slows the loop down: it never waits for a task that
// has not started. Pieces are taken in increasing order from a shared
// counter; which thread runs a piece is not fixed, so body(i) must depend on
// i alone.
void ParallelFor(int64_t count, int64_t helpers, const Schedule& schedule,
                 const std::function<void(int64_t)>& body);

}  // namespace cordavex

#endif  // CORDAVEX_FFI_PARALLEL_FOR_H_
