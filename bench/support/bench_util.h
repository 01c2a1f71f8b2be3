// Helpers every benchmark program shares: a fresh scratch directory and the wall time of one
// piece of work. Header-only; call from the benchmark's own thread.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace vrel::bench {

// A new directory below TMPDIR (else /tmp); the caller removes it. Aborts when none can be made.
inline std::filesystem::path fresh_dir() {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vrel-bench.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

// Seconds that `work()` took, on the monotonic clock.
inline double seconds_of(auto&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vrel::bench
