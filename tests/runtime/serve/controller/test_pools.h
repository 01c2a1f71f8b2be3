// The pools a serve run gives its controllers, for tests. Declare it after the task bodies and
// the clock the controllers use (its threads may still run their jobs) and before the
// controllers' handles, which must go first.
#pragma once

#include <algorithm>
#include <cstddef>

#include "base/clock.h"
#include "base/thread/fair_pool.h"
#include "base/thread/worker_pool.h"
#include "runtime/serve/controller/controller_pool.h"
#include "runtime/serve/controller/task_launcher.h"

namespace vrel::testing {

struct TestPools {
  using FairPool = base::thread::FairPool;
  using WorkerPool = base::thread::WorkerPool;

  // `sync_queue`: the sync jobs that may wait for a thread; one more is refused.
  explicit TestPools(std::size_t controller_threads = 4,
                     const base::Clock& clock = base::system_clock(),
                     std::size_t task_threads = base::thread::kMaxWorkerThreads,
                     std::size_t sync_threads = base::thread::kMaxWorkerThreads,
                     std::size_t sync_queue = base::thread::kUnboundedQueue)
      : evaluations(task_threads),
        syncs(std::min(task_threads, sync_threads), sync_queue),
        controllers(controller_threads, clock) {}

  runtime::serve::controller::TaskPools handles() { return {&evaluations, &syncs, &readiness}; }

  FairPool evaluations;
  WorkerPool syncs;
  WorkerPool readiness{runtime::serve::controller::kReadinessThreads};
  runtime::serve::controller::ControllerPool controllers;
};

}  // namespace vrel::testing
