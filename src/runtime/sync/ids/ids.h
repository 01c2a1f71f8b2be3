// Execution ids and W3C traceparent values. They mix the wall clock, a process-wide atomic
// counter and a hash of the calling thread: callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/uuid.h"

namespace vrel::runtime::sync::ids {

// Execution ids are the base layer's UUIDs.
using base::generate_uuid;

// "00-{trace id}-{span id}-01": the trace id is `execution_id` without its '-' characters.
std::string build_traceparent(std::string_view execution_id,
                              const base::Clock& clock = base::system_clock());

// Never 0.
std::uint64_t generate_span_id(const base::Clock& clock = base::system_clock());

// The piece, exposed so the layout can be checked for any span id.
std::string format_traceparent(std::string_view execution_id, std::uint64_t span_id);

}  // namespace vrel::runtime::sync::ids
