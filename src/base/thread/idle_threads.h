// IdleThreads: the threads of a pool that wait for work, and the wake-ups given to them, kept
// under the pool's own lock. Every member but release() is called with that lock held.
#pragma once

#include <cstddef>
#include <semaphore>

namespace vrel::base::thread {

// A thread is woken by a semaphore's permit, not a condition variable's signal: glibc's signal may
// wait until the threads signalled before have been scheduled, and whoever wakes one (a serve
// controller's turn queueing jobs, a task's post, a timer making hundreds of controllers ready at
// one instant) must not wait for that on a loaded machine. At most one permit is given per idle
// thread, so the count of permits never passes the pool's threads.
class IdleThreads {
 public:
  // The calling thread waits, the pool's lock `lock` (held) let go meanwhile, until it is woken.
  template <class Lock>
  void wait(Lock& lock) {
    ++idle_;
    lock.unlock();
    wakeups_.acquire();
    lock.lock();
    --idle_;
    --woken_;
  }

  // Threads waiting, woken or not.
  std::size_t idle() const { return idle_; }
  // Claims the wake-up of one waiting thread not yet woken, if there is one: how many were claimed
  // (0 or 1), for release().
  std::size_t claim_one() {
    if (idle_ == woken_) return 0;
    ++woken_;
    return 1;
  }
  // Claims the wake-up of every waiting thread not yet woken (to end, say): how many, for
  // release().
  std::size_t claim_all() {
    const std::size_t claimed = idle_ - woken_;
    woken_ = idle_;
    return claimed;
  }
  // Wakes the threads claimed. It never waits, so it may be called with the lock held or not.
  void release(std::size_t claimed) {
    if (claimed > 0) wakeups_.release(static_cast<std::ptrdiff_t>(claimed));
  }

 private:
  std::counting_semaphore<> wakeups_{0};
  std::size_t idle_ = 0;
  // Wake-ups given and not yet taken; never more than `idle_`.
  std::size_t woken_ = 0;
};

}  // namespace vrel::base::thread
