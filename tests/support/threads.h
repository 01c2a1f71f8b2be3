// thread_count: how many threads the test process has now, for tests that bound the threads a
// piece of work may cost. Reads /proc; any thread.
#pragma once

#include <cstddef>
#include <filesystem>

namespace vrel::testing {

inline std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

}  // namespace vrel::testing
