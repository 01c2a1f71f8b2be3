// peak_heap_bytes: how a test holds an operation to a memory bound without timing anything.
// Linking vrel_test_heap_peak replaces the program's global operator new and delete with
// counting ones; the count is process-wide and safe from any thread.
#pragma once

#include <cstddef>
#include <functional>

namespace vrel::testing {

// The most bytes that operator new held at once while `work` ran, above what it held when `work`
// began. Allocations of every thread count (a loopback peer's too), so bounds need a margin;
// memory from malloc itself (libcurl, libyaml) is not seen.
std::size_t peak_heap_bytes(const std::function<void()>& work);

}  // namespace vrel::testing
