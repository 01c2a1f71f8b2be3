// Ids in the shape of a version-4 UUID and W3C traceparent values. They mix the wall clock, a
// process-wide atomic counter and a hash of the calling thread: callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vrel::runtime::sync::ids {

// 36 lower-case hexadecimal characters in groups 8-4-4-4-12; unique within the process.
std::string generate_uuid(const base::Clock& clock = base::system_clock());

// "00-{trace id}-{span id}-01": the trace id is `execution_id` without its '-' characters.
std::string build_traceparent(std::string_view execution_id,
                              const base::Clock& clock = base::system_clock());

// Never 0.
std::uint64_t generate_span_id(const base::Clock& clock = base::system_clock());

// The pieces, exposed so the layout can be checked for any clock reading and mix.
std::uint64_t clock_nanos(const base::Clock& clock);
std::uint64_t thread_hash();
std::string format_uuid(std::uint64_t nanos, std::uint64_t mix);
std::string format_traceparent(std::string_view execution_id, std::uint64_t span_id);

}  // namespace vrel::runtime::sync::ids
