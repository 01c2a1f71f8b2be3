#include "runtime/serve/controller/task_pool.h"

#include <system_error>
#include <utility>

namespace vrel::runtime::serve::controller {
TaskPool::TaskPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool TaskPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // A thread more only when every one there is busy with an earlier job.
    if (idle_ <= jobs_.size() && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // The threads there are take the job in their turn.
        if (threads_.empty()) return false;
      }
    }
    jobs_.push_back(std::move(job));
  }
  queued_.notify_one();
  return true;
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace vrel::runtime::serve::controller
