// run_side_by_side: many store calls of one kind (a group's readiness flags and suspension records
// at start-up, its flags at shutdown) spread over a few jobs of the readiness pool, so they go to
// the store side by side rather than one request after another. Threads: none of its own; the
// jobs run on the pool given, at most as many as asked. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

#include "base/thread/worker_pool.h"

namespace vrel::runtime::serve::controller {

// Calls `item(i)` once for each i in [0, count), from at most `jobs` jobs queued on `pool`: each
// job takes the next i that no job has taken, until none is left or `stop` is requested (the items
// not taken then are never called). `finished(queued)` is called once, after every queued job has
// ended: on the thread of the last one, or on the caller's when none was queued or every one ended
// before the call returned. `queued` is how many jobs the pool took; 0 means no item ran (the pool
// refused the first job, or there was no item). Items and `finished` own what they use: the jobs
// may run after the caller has gone.
void run_side_by_side(base::thread::WorkerPool& pool, std::size_t count, std::size_t jobs,
                      std::stop_token stop, std::function<void(std::size_t)> item,
                      std::function<void(std::size_t queued)> finished);

}  // namespace vrel::runtime::serve::controller
