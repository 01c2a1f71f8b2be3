#include "base/thread/fair_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace vrel::base::thread {
namespace {

std::size_t reserve_of(std::size_t max_threads) {
  if (max_threads < 2) return 0;
  return std::max<std::size_t>(1, max_threads / 8);
}

}  // namespace

// One submitted job. Whoever sets `claimed` first (the grant of a thread, the stop, a closing)
// takes `job` and `refused`; the entry may stay in its queue after that until it is passed.
struct FairPool::Waiter {
  Job job;
  Refused refused;
  std::atomic<bool> claimed = false;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  // For whoever claimed it: drops the job (outside every lock of the pool: dropping it may give
  // back what it held, which may submit again) and says why.
  void refuse(Refusal why) {
    Job dropped = std::move(job);
    Refused say = std::move(refused);
    dropped = nullptr;
    if (say) say(why);
  }
};

// One client's jobs. Under the core's mutex.
struct FairPool::Queue {
  using Key = std::tuple<std::size_t, std::uint64_t, std::uint64_t>;

  std::uint64_t id = 0;
  std::deque<std::shared_ptr<Waiter>> waiting;
  std::size_t running = 0;
  // When its last job was given a thread (a count of grants; 0: never).
  std::uint64_t served = 0;
  // Its place among the clients with waiting jobs, when it has one.
  std::optional<Key> key;
  bool closed = false;
};

struct FairPool::Core : std::enable_shared_from_this<FairPool::Core> {
  struct Admitted {
    std::shared_ptr<Queue> queue;
    std::shared_ptr<Waiter> waiter;
  };

  Core(std::size_t max_threads, std::size_t reserve, WorkerPool& threads)
      : max_threads(max_threads), reserve(reserve), free(max_threads), threads(&threads) {}

  // Under the mutex: puts `queue` in its place among the clients with waiting jobs (fewest
  // running first, then the one served longest ago), or takes it out when it has none.
  void place(const std::shared_ptr<Queue>& queue) {
    if (queue->key) {
      ready.erase(*queue->key);
      queue->key.reset();
    }
    if (queue->waiting.empty() || queue->closed) return;
    queue->key = Queue::Key{queue->running, queue->served, queue->id};
    ready.emplace(*queue->key, queue);
  }

  // Under the mutex: gives the free threads to waiting jobs. Entries of jobs that were stopped
  // meanwhile go to `passed`, to be dropped outside the mutex.
  void admit(std::vector<Admitted>& admitted, std::vector<std::shared_ptr<Waiter>>& passed) {
    while (!closed && free > 0 && !ready.empty()) {
      std::shared_ptr<Queue> queue = ready.begin()->second;
      while (!queue->waiting.empty() && queue->waiting.front()->claimed) {
        passed.push_back(std::move(queue->waiting.front()));
        queue->waiting.pop_front();
      }
      if (queue->waiting.empty()) {
        place(queue);
        continue;
      }
      // The kept threads go only to a client that runs nothing; the first in line runs the
      // fewest, so when it may not start, no one may.
      if (free <= reserve && queue->running > 0) break;
      std::shared_ptr<Waiter> waiter = std::move(queue->waiting.front());
      queue->waiting.pop_front();
      if (waiter->claimed.exchange(true)) {
        passed.push_back(std::move(waiter));
        continue;
      }
      --free;
      ++queue->running;
      queue->served = ++grants;
      place(queue);
      admitted.push_back({std::move(queue), std::move(waiter)});
    }
  }

  // Outside the mutex: the admitted jobs onto the threads. A job the pool refuses gives its
  // thread back to the next in line and is refused.
  void launch(std::vector<Admitted> admitted) {
    std::deque<Admitted> todo(std::make_move_iterator(admitted.begin()),
                              std::make_move_iterator(admitted.end()));
    while (!todo.empty()) {
      Admitted next = std::move(todo.front());
      todo.pop_front();
      Job job = std::move(next.waiter->job);
      Refused refused = std::move(next.waiter->refused);
      // Its stop no longer concerns it.
      next.waiter.reset();
      bool queued = false;
      try {
        queued = threads->submit(
            [core = shared_from_this(), queue = next.queue, job = std::move(job)]() mutable {
              job();
              job = nullptr;
              core->finished(queue);
            });
      } catch (const std::exception&) {
        queued = false;
      }
      if (queued) continue;
      std::vector<Admitted> more;
      std::vector<std::shared_ptr<Waiter>> passed;
      {
        std::lock_guard lock(mutex);
        give_back(next.queue);
        admit(more, passed);
      }
      passed.clear();
      for (auto& entry : more) todo.push_back(std::move(entry));
      if (refused) refused(Refusal::kNoThread);
    }
  }

  // Under the mutex: a job of `queue` has given its thread back.
  void give_back(const std::shared_ptr<Queue>& queue) {
    --queue->running;
    if (++free == max_threads) idle.notify_all();
    place(queue);
  }

  // On the job's thread, after the job.
  void finished(const std::shared_ptr<Queue>& queue) {
    std::vector<Admitted> admitted;
    std::vector<std::shared_ptr<Waiter>> passed;
    {
      std::lock_guard lock(mutex);
      give_back(queue);
      admit(admitted, passed);
    }
    passed.clear();
    launch(std::move(admitted));
  }

  const std::size_t max_threads;
  const std::size_t reserve;
  mutable std::mutex mutex;
  // Signalled when the last job holding a thread ends.
  std::condition_variable idle;
  // The rest under the mutex.
  std::size_t free;
  std::uint64_t next_id = 1;
  std::uint64_t grants = 0;
  bool closed = false;
  // The clients with waiting jobs, the next to serve first.
  std::map<Queue::Key, std::shared_ptr<Queue>> ready;
  // Not used once `closed` is set.
  WorkerPool* threads;
};

FairPool::FairPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      reserve_(reserve_of(max_threads_)),
      core_(nullptr),
      threads_(max_threads_) {
  core_ = std::make_shared<Core>(max_threads_, reserve_, threads_);
}

FairPool::~FairPool() {
  std::vector<std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    for (auto& [key, queue] : core_->ready) {
      queue->key.reset();
      for (auto& waiter : queue->waiting) taken.push_back(std::move(waiter));
      queue->waiting.clear();
    }
    core_->ready.clear();
  }
  for (auto& waiter : taken) {
    if (!waiter->claimed.exchange(true)) waiter->refuse(Refusal::kClosed);
  }
  taken.clear();
  // `threads_` goes next: the jobs given a thread end, and its threads are joined.
}

std::shared_ptr<FairPool::Client> FairPool::add_client() {
  auto queue = std::make_shared<Queue>();
  {
    std::lock_guard lock(core_->mutex);
    queue->id = core_->next_id++;
  }
  return std::shared_ptr<Client>(new Client(core_, std::move(queue)));
}

std::size_t FairPool::waiting() const {
  std::lock_guard lock(core_->mutex);
  std::size_t count = 0;
  for (const auto& [key, queue] : core_->ready) {
    count += static_cast<std::size_t>(
        std::count_if(queue->waiting.begin(), queue->waiting.end(),
                      [](const auto& waiter) { return !waiter->claimed; }));
  }
  return count;
}

std::size_t FairPool::running() const {
  std::lock_guard lock(core_->mutex);
  return max_threads_ - core_->free;
}

bool FairPool::wait_idle_for(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(core_->mutex);
  return core_->idle.wait_for(lock, limit, [this] { return core_->free == max_threads_; });
}

FairPool::Client::~Client() {
  std::deque<std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lock(core_->mutex);
    queue_->closed = true;
    taken.swap(queue_->waiting);
    core_->place(queue_);
  }
  for (auto& waiter : taken) {
    if (!waiter->claimed.exchange(true)) waiter->refuse(Refusal::kClosed);
  }
}

void FairPool::Client::submit(std::stop_token stop, Job job, Refused refused) {
  auto waiter = std::make_shared<Waiter>();
  waiter->job = std::move(job);
  waiter->refused = std::move(refused);
  if (stop.stop_requested()) {
    waiter->claimed = true;
    waiter->refuse(Refusal::kStopped);
    return;
  }
  std::vector<Core::Admitted> admitted;
  std::vector<std::shared_ptr<Waiter>> passed;
  bool closed = false;
  {
    std::lock_guard lock(core_->mutex);
    closed = core_->closed || queue_->closed;
    if (!closed) {
      queue_->waiting.push_back(waiter);
      core_->place(queue_);
      core_->admit(admitted, passed);
    }
  }
  if (closed) {
    waiter->claimed = true;
    waiter->refuse(Refusal::kClosed);
    return;
  }
  // Registered outside the mutex: the callback runs at once when the stop came meanwhile, and it
  // drops the job, which may submit again.
  Waiter* raw = waiter.get();
  waiter->on_stop.emplace(std::move(stop), std::function<void()>([raw] {
                            if (raw->claimed.exchange(true)) return;
                            raw->refuse(Refusal::kStopped);
                          }));
  passed.clear();
  core_->launch(std::move(admitted));
}

}  // namespace vrel::base::thread
