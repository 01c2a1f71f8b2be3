#include "runtime/serve/controller/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

namespace vrel::runtime::serve::controller {
namespace {

struct Run {
  std::size_t count = 0;
  std::stop_token stop;
  std::function<void(std::size_t)> item;
  std::function<void(std::size_t)> finished;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> queued{0};
  // The jobs queued and not yet ended, and the caller's own hold while it queues them, so that
  // `finished` never runs before the last job is queued.
  std::atomic<std::size_t> holds{1};

  void work() {
    while (!stop.stop_requested()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) break;
      item(i);
    }
  }
  void release() {
    if (holds.fetch_sub(1) == 1) finished(queued.load());
  }
};

}  // namespace

void run_side_by_side(base::thread::WorkerPool& pool, std::size_t count, std::size_t jobs,
                      std::stop_token stop, std::function<void(std::size_t)> item,
                      std::function<void(std::size_t queued)> finished) {
  auto run = std::make_shared<Run>();
  run->count = count;
  run->stop = std::move(stop);
  run->item = std::move(item);
  run->finished = std::move(finished);
  const std::size_t wanted = std::min(count, jobs);
  for (std::size_t n = 0; n < wanted; ++n) {
    run->holds.fetch_add(1);
    bool taken = false;
    // A job the pool refuses (closed, full, no thread, or no memory to queue it) leaves the items
    // to the jobs already queued.
    try {
      taken = pool.submit([run] {
        run->work();
        run->release();
      });
    } catch (const std::exception&) {
      taken = false;
    }
    if (!taken) {
      run->holds.fetch_sub(1);
      break;
    }
    run->queued.fetch_add(1);
  }
  run->release();
}

}  // namespace vrel::runtime::serve::controller
