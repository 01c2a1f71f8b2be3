/*
 * Builds traceparent values: the trace id is the execution id with its dashes removed, and the
 * span id XORs clock nanoseconds, a process-wide atomic counter and a hash of the calling thread.
 */
#include "runtime/sync/ids/ids.h"

#include <atomic>

#include <fmt/format.h>

#include "base/uuid.h"

namespace vrel::runtime::sync::ids {
namespace {

// Bumped once for each span id, so two calls in the same nanosecond on the same thread still
// differ.
std::atomic<std::uint64_t> span_counter{0};

}  // namespace

std::string format_traceparent(std::string_view execution_id, std::uint64_t span_id) {
  std::string trace;
  for (char c : execution_id) {
    if (c != '-') trace.push_back(c);
  }
  return fmt::format("00-{}-{:016x}-01", trace, span_id);
}

std::uint64_t generate_span_id(const base::Clock& clock) {
  std::uint64_t n = base::clock_nanos(clock);
  std::uint64_t c = span_counter.fetch_add(1);
  std::uint64_t id = n ^ c ^ base::thread_hash();
  // A zero result becomes 1.
  return id == 0 ? 1 : id;
}

std::string build_traceparent(std::string_view execution_id, const base::Clock& clock) {
  return format_traceparent(execution_id, generate_span_id(clock));
}

}  // namespace vrel::runtime::sync::ids
