// Helpers shared by benchmarks: a fresh directory below TMPDIR (or /tmp), whole-file writes and
// wall-clock timing. Failures abort, since a benchmark without its files measures nothing.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vrel::bench {

// A new, empty directory; the caller removes it.
inline std::filesystem::path fresh_dir() {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vrel-bench.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) std::abort();
}

// Seconds that `work` took on the steady clock.
inline double seconds_of(auto&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vrel::bench
