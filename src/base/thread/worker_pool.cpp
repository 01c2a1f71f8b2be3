#include "base/thread/worker_pool.h"

#include <system_error>
#include <utility>

namespace vrel::base::thread {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t max_queued, ThreadStart start)
    : max_threads_(max_threads == 0 ? 1 : max_threads), max_queued_(max_queued), start_(start) {}

WorkerPool::~WorkerPool() {
  (void)close(Queued::kRun);
  join();
}

bool WorkerPool::start_threads(std::string& error) {
  try {
    if (start_ == ThreadStart::kAllAtFirst) {
      while (threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
        ++live_;
      }
    } else if (idle_ <= jobs_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { work(); });
      ++live_;
    }
  } catch (const std::system_error& e) {
    // Fewer threads still run everything; with none the job cannot run.
    if (threads_.empty()) {
      error = e.what();
      return false;
    }
  }
  return true;
}

Result<void, SubmitRefused> WorkerPool::try_submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      if (dropping_ || live_ == 0) return Err{SubmitRefused{SubmitRefused::Kind::kClosed, 0, {}}};
    } else {
      std::string error;
      if (!start_threads(error)) {
        return Err{SubmitRefused{SubmitRefused::Kind::kNoThread, 0, std::move(error)}};
      }
    }
    if (jobs_.size() >= max_queued_) {
      return Err{SubmitRefused{SubmitRefused::Kind::kFull, jobs_.size(), {}}};
    }
    jobs_.push_back(std::move(job));
  }
  queued_.notify_one();
  return {};
}

std::optional<std::size_t> WorkerPool::close(Queued queued) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    closed_ = true;
    if (queued == Queued::kDrop) {
      dropping_ = true;
      dropped.swap(jobs_);
    }
  }
  queued_.notify_all();
  idle_cv_.notify_all();
  return dropped.size();
}

bool WorkerPool::wait_idle_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_cv_.wait_for(lock, limit, [this] { return running_ == 0 && jobs_.empty(); });
}

void WorkerPool::join() {
  // `threads_` no longer changes: submit starts none once the pool is closed.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) {
      --live_;
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && jobs_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace vrel::base::thread
