#include "base/thread/worker_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace vrel::base::thread {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t max_queued, ThreadStart start)
    : max_threads_(max_threads == 0 ? 1 : max_threads), max_queued_(max_queued), start_(start) {}

WorkerPool::~WorkerPool() {
  (void)close(Queued::kRun);
  join();
}

bool WorkerPool::start_first(std::string& error) {
  const std::size_t wanted = start_ == ThreadStart::kAllAtFirst ? max_threads_ : 1;
  try {
    threads_.reserve(wanted);
    while (threads_.size() < wanted) {
      threads_.emplace_back([this] { work(); });
      ++live_;
      ++starting_;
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

std::size_t WorkerPool::claim_starts() {
  // Closed with kRun, the jobs queued still get the threads they need: each may wait for
  // another (one that holds a database for a job behind it), as it could before the close.
  if (dropping_) return 0;
  const std::size_t made = threads_.size() + unlisted_;
  const std::size_t takers = idle_.idle() + starting_;
  if (made >= max_threads_ || jobs_.size() <= takers) return 0;
  const std::size_t count = std::min(max_threads_ - made, jobs_.size() - takers);
  try {
    threads_.reserve(made + count);
  } catch (const std::exception&) {
    // The threads there are still run every job.
    return 0;
  }
  unlisted_ += count;
  starting_ += count;
  live_ += count;
  return count;
}

void WorkerPool::start_needed() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const std::size_t claimed = claim_starts();
    if (claimed == 0) {
      // Closed, with no start left to make: a job queued from now on runs on the threads there
      // are.
      if (closed_) return;
      starter_asleep_ = true;
      lock.unlock();
      start_wanted_.acquire();
      lock.lock();
      continue;
    }
    lock.unlock();
    for (std::size_t i = 0; i < claimed; ++i) {
      std::thread thread;
      try {
        thread = std::thread([this] { work(); });
      } catch (const std::system_error&) {
        // Fewer threads still run everything; the next job that finds too few asks again.
      }
      std::lock_guard listing(mutex_);
      --unlisted_;
      if (thread.joinable()) {
        // Within the capacity claimed: never reallocates, never throws.
        threads_.push_back(std::move(thread));
      } else {
        --starting_;
        --live_;
      }
    }
    lock.lock();
  }
}

Result<void, SubmitRefused> WorkerPool::try_submit(Job job) {
  std::size_t wake = 0;
  bool wanted = false;
  {
    std::lock_guard lock(mutex_);
    const bool has_starter = start_ == ThreadStart::kAsNeeded && max_threads_ > 1;
    if (closed_) {
      // Only a thread already listed is sure to run it: one still being started may fail to.
      if (dropping_ || live_ <= unlisted_) {
        return Err{SubmitRefused{SubmitRefused::Kind::kClosed, 0, {}}};
      }
    } else {
      if (threads_.empty()) {
        std::string error;
        if (!start_first(error)) {
          return Err{SubmitRefused{SubmitRefused::Kind::kNoThread, 0, std::move(error)}};
        }
      }
      // With the first thread, or after a start that failed then.
      if (has_starter && !starter_.joinable()) {
        try {
          starter_ = std::thread([this] { start_needed(); });
        } catch (const std::system_error&) {
          // The threads there are still run every job; a later submit tries again.
        }
      }
    }
    if (jobs_.size() >= max_queued_) {
      return Err{SubmitRefused{SubmitRefused::Kind::kFull, jobs_.size(), {}}};
    }
    jobs_.push_back(std::move(job));
    wake = idle_.claim_one();
    wanted = starter_asleep_ && jobs_.size() > idle_.idle() + starting_;
    if (wanted) starter_asleep_ = false;
  }
  idle_.release(wake);
  if (wanted) start_wanted_.release();
  return {};
}

std::optional<std::size_t> WorkerPool::close(Queued queued) {
  std::deque<Job> dropped;
  std::size_t wakes = 0;
  bool wake_starter = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    closed_ = true;
    if (queued == Queued::kDrop) {
      dropping_ = true;
      dropped.swap(jobs_);
    }
    // Every idle thread, to end or to run what is still queued, and the starter, to end.
    wakes = idle_.claim_all();
    wake_starter = std::exchange(starter_asleep_, false);
  }
  idle_.release(wakes);
  if (wake_starter) start_wanted_.release();
  idle_cv_.notify_all();
  return dropped.size();
}

bool WorkerPool::wait_idle_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_cv_.wait_for(lock, limit, [this] { return running_ == 0 && jobs_.empty(); });
}

void WorkerPool::join() {
  // Once closed, the starter ends when it has started what the jobs queued need; then `threads_`
  // no longer changes: submit starts none once the pool is closed.
  if (starter_.joinable()) starter_.join();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    if (jobs_.empty()) {
      if (closed_) {
        --live_;
        return;
      }
      idle_.wait(lock);
      continue;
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
