// The local sync lock's cost per operation: acquire and release of one lock in a lock directory
// where 0 or 5,000 other locks are held, on one thread and on several threads that each take
// their own lock, and with a new lock object for every operation. The time per acquire+release
// grows with the locks held, as every lookup, link and rename works in a larger directory (22 us
// with none, 37 us with 5,000, measured on an idle machine), but no operation lists the
// directory: a new lock object costs what the same object does, where a listing of the 5,000 at
// each new object's first operation would cost about a millisecond. Nor should the time rise
// with the threads: locks of different names must not wait for each other.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/storage/local_sync_lock.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
using vrel::runtime::storage::LocalSyncLock;

constexpr auto kTtl = std::chrono::hours(1);

// A lock directory of its own, removed at exit.
struct LockDir {
  fs::path root = vrel::bench::fresh_dir();
  LocalSyncLock lock{root / "locks"};
  ~LockDir() { fs::remove_all(root); }
};

// One lock directory per count of held locks, filled once and kept for the whole program (the
// threads of one run share it).
LocalSyncLock& lock_with_held(int held) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<LockDir>> dirs;
  std::lock_guard guard(mutex);
  auto& dir = dirs[held];
  if (!dir) {
    dir = std::make_unique<LockDir>();
    for (int i = 0; i < held; ++i) {
      auto got = dir->lock.acquire("held-" + std::to_string(i), kTtl, "holder");
      if (!got.ok() || !*got) std::abort();
    }
  }
  return dir->lock;
}

void BM_AcquireRelease(benchmark::State& state) {
  LocalSyncLock& lock = lock_with_held(static_cast<int>(state.range(0)));
  const std::string name = "orders-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto got = lock.acquire(name, kTtl, "me");
    if (!got.ok() || !*got) std::abort();
    if (!lock.release(name).ok()) std::abort();
  }
  state.counters["ops_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AcquireRelease)
    ->ArgName("held")
    ->Arg(0)
    ->Arg(5000)
    ->Threads(1)
    ->Threads(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The holder's own release, as a HeldLock ends.
void BM_AcquireReleaseIfHeld(benchmark::State& state) {
  LocalSyncLock& lock = lock_with_held(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto got = lock.acquire("orders", kTtl, "me");
    if (!got.ok() || !*got) std::abort();
    auto released = lock.release_if_held("orders", "me");
    if (!released.ok() || !*released) std::abort();
  }
}
BENCHMARK(BM_AcquireReleaseIfHeld)
    ->ArgName("held")
    ->Arg(0)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A new lock object for every operation, as each execute_sync_proposal builds its own: the
// directory was swept lately by this process, so the object's first operation lists nothing.
void BM_NewLockPerOperation(benchmark::State& state) {
  const fs::path dir = lock_with_held(static_cast<int>(state.range(0))).dir();
  for (auto _ : state) {
    LocalSyncLock lock(dir);
    auto got = lock.acquire("orders", kTtl, "me");
    if (!got.ok() || !*got) std::abort();
    if (!lock.release("orders").ok()) std::abort();
  }
}
BENCHMARK(BM_NewLockPerOperation)
    ->ArgName("held")
    ->Arg(0)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
