// Spreading independent pieces of work over a thread pool that the caller
// lends, with the calling thread working too.
#ifndef CORDAVEX_FFI_PARALLEL_FOR_H_
#define CORDAVEX_FFI_PARALLEL_FOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

namespace cordavex {

// Hands one task to a pool; the pool runs it on one of its threads at some
// later time, or (when it has none) at once on the calling thread.
using Schedule = std::function<void(std::function<void()>)>;

// The body of a loop: a reference to a callable taking the piece's index,
// which the caller keeps alive until the loop returns. Unlike a
// std::function it never copies the callable, so a lambda that captures a
// whole call's state costs no allocation.
class LoopBody {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, LoopBody>>>
  LoopBody(const F& body)  // NOLINT(google-explicit-constructor): lambdas pass as they are
      : body_(std::addressof(body)),
        call_([](const void* body, int64_t i) { (*static_cast<const F*>(body))(i); }) {}

  void operator()(int64_t i) const { call_(body_, i); }

 private:
  const void* body_;
  void (*call_)(const void*, int64_t);
};

// Runs body(i) exactly once for every i in [0, count) and returns when all
// have finished. The calling thread takes pieces itself and schedules at most
// `helpers` tasks that take pieces too, so that a pool whose threads are all
// busy (or absent) only slows the loop down: it never waits for a task that
// has not started. Pieces are taken in increasing order from a shared
// counter; which thread runs a piece is not fixed, so body(i) must depend on
// i alone. A loop that no task could help (one piece, or no helpers) runs on
// the calling thread alone and schedules nothing.
void ParallelFor(int64_t count, int64_t helpers, const Schedule& schedule, LoopBody body);

}  // namespace cordavex

#endif  // CORDAVEX_FFI_PARALLEL_FOR_H_
