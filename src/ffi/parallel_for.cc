#include "ffi/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace cordavex {
namespace {

// What the caller and its tasks share. A task may start after the loop has
// returned (the pool ran it late): it then finds no piece left and touches
// nothing but this block, which it keeps alive.
struct Loop {
  Loop(int64_t count, LoopBody body) : count(count), body(body) {}

  // Takes and runs pieces until none is left.
  void work() {
    int64_t finished = 0;
    for (int64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      body(i);
      ++finished;
    }
    if (finished == 0) return;
    if (done.fetch_add(finished) + finished == count) {
      std::lock_guard<std::mutex> lock(mutex);
      all_done.notify_all();
    }
  }

  const int64_t count;
  // Valid while pieces remain: the caller does not return before every piece
  // has finished, and no piece starts after that.
  const LoopBody body;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  std::mutex mutex;
  std::condition_variable all_done;
};

}  // namespace

void ParallelFor(int64_t count, int64_t helpers, const Schedule& schedule, LoopBody body) {
  // More tasks than pieces beyond the caller's own would find nothing to do.
  const int64_t tasks = std::min(helpers, count - 1);
  if (tasks <= 0) {
    for (int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  auto loop = std::make_shared<Loop>(count, body);
  for (int64_t k = 0; k < tasks; ++k) schedule([loop] { loop->work(); });
  loop->work();
  std::unique_lock<std::mutex> lock(loop->mutex);
  loop->all_done.wait(lock, [&] { return loop->done.load() == count; });
}

}  // namespace cordavex
