// W3C traceparent values for the steps of a sync run, whose execution id is a base::generate_uuid.
// They mix the wall clock, a process-wide counter and a hash of the calling thread: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vrel::runtime::sync::ids {

// "00-{trace id}-{span id}-01": the trace id is `execution_id` without its '-' characters.
std::string build_traceparent(std::string_view execution_id,
                              const base::Clock& clock = base::system_clock());

// Never 0.
std::uint64_t generate_span_id(const base::Clock& clock = base::system_clock());

// The piece, exposed so the layout can be checked for any span id.
std::string format_traceparent(std::string_view execution_id, std::uint64_t span_id);

}  // namespace vrel::runtime::sync::ids
