// Ids in the shape of a version-4 UUID for evaluations, executions and lock holders. They mix the
// wall clock, a process-wide atomic counter and a hash of the calling thread: any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace vrel::base {

// 36 lower-case hexadecimal characters in groups 8-4-4-4-12; unique within the process.
std::string generate_uuid(const Clock& clock = system_clock());

// The pieces, exposed so the layout can be checked for any clock reading and mix, and so other
// ids can mix the same way.
std::uint64_t clock_nanos(const Clock& clock);
std::uint64_t thread_hash();
std::string format_uuid(std::uint64_t nanos, std::uint64_t mix);

}  // namespace vrel::base
