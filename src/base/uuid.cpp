/*
 * Builds ids in the shape of a version-4 UUID from a nanosecond clock reading, a process-wide
 * counter and a per-thread hash. generate_uuid reads the clock, takes the next counter value, XORs
 * the counter, the reading and the thread hash into one mix, and hands the reading and the mix to
 * format_uuid, which lays out the five groups.
 */
#include "base/uuid.h"

#include <atomic>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

namespace vrel::base {
namespace {

std::atomic<std::uint64_t> uuid_counter{0};

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A small process-unique number per thread, handed out on the thread's first call.
std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1);
  return number;
}

}  // namespace

std::uint64_t clock_nanos(const Clock& clock) {
  auto since = clock.now().time_since_epoch();
  // Readings before the epoch give 0. Otherwise the result is whole seconds times 1e9 plus the
  // leftover nanoseconds, so 2.5 s gives 2'500'000'000.
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(sub.count());
}

std::uint64_t thread_hash() {
  thread_local const std::uint64_t hash = fnv1a(fmt::format("ThreadId({})", thread_number()));
  return hash;
}

std::string format_uuid(std::uint64_t nanos, std::uint64_t mix) {
  // The first two groups are the low 48 bits of nanos. The third group is a fixed 4 and then the
  // low 12 bits of mix. The fourth group is mix bits 12 to 25 ORed with 0x8000, so its first digit
  // is 8 to b.
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", nanos & 0xffffffffULL,
                     (nanos >> 32) & 0xffffULL, mix & 0xfffULL,
                     ((mix >> 12) & 0x3fffULL) | 0x8000ULL, mix & 0xffffffffffffULL);
}

std::string generate_uuid(const Clock& clock) {
  std::uint64_t n = clock_nanos(clock);
  std::uint64_t c = uuid_counter.fetch_add(1);
  return format_uuid(n, c ^ n ^ thread_hash());
}

}  // namespace vrel::base
