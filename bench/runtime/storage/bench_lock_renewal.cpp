// Lock renewal at serve's scale: 512 held locks (one per sync that serve runs at once), TTL
// 60 s, on a store that answers each renewal in 200 ms, all falling due at the same moment (the
// worst case: serve took them all together). Measured: the time from the renewals falling due to
// the last one landing (`round_s`, well under the 20 s renewal interval; 1.6 s from the pool's 64
// threads), the leases lost (`lost`, 0) and the process's peak threads during the round
// (`peak_threads`, at most the pool's 64 and the timer thread above the start).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "runtime/storage/held_lock.h"
#include "runtime/storage/lock_renewal.h"

namespace {

namespace base = vrel::base;
namespace storage = vrel::runtime::storage;
using namespace std::chrono_literals;

constexpr std::size_t kLocks = 512;
constexpr auto kTtl = 60s;
constexpr auto kAnswer = 200ms;

// A store whose every renewal takes 200 ms to answer.
class SlowLock : public storage::SyncLock {
 public:
  storage::StorageResult<bool> do_acquire(std::string_view, std::chrono::nanoseconds,
                                          std::string_view, const base::Bound&) override {
    return true;
  }
  storage::StorageResult<void> do_release(std::string_view, const base::Bound&) override {
    return {};
  }
  storage::StorageResult<bool> do_release_if_held(std::string_view, std::string_view,
                                                  const base::Bound&) override {
    return true;
  }
  storage::StorageResult<bool> do_renew(std::string_view, std::chrono::nanoseconds,
                                        std::string_view, const base::Bound&) override {
    std::this_thread::sleep_for(kAnswer);
    ++renewed;
    return true;
  }
  std::atomic<std::size_t> renewed{0};
};

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

void BM_RenewalRoundOfServesLocks(benchmark::State& state) {
  double round_s = 0;
  std::size_t lost = 0;
  std::size_t peak_threads = 0;
  for (auto _ : state) {
    const std::size_t threads_before = thread_count();
    vrel::base::ManualClock clock;
    auto lock = std::make_shared<SlowLock>();
    storage::LockRenewer renewer(clock);
    std::vector<std::unique_ptr<storage::HeldLock>> held;
    for (std::size_t i = 0; i < kLocks; ++i) {
      held.push_back(std::make_unique<storage::HeldLock>(
          lock, "asset-" + std::to_string(i), "holder", kTtl, "bench", std::nullopt, &renewer));
    }
    const auto start = std::chrono::steady_clock::now();
    clock.advance(kTtl / 3);
    while (lock->renewed < kLocks) {
      peak_threads = std::max(peak_threads, thread_count() - threads_before);
      std::this_thread::sleep_for(10ms);
    }
    round_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(round_s);
    for (const auto& h : held) lost += h->lease()->lost() ? 1 : 0;
  }
  state.counters["round_s"] = round_s;
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["peak_threads"] = static_cast<double>(peak_threads);
}
BENCHMARK(BM_RenewalRoundOfServesLocks)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
