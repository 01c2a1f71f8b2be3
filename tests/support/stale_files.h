// Leftovers of writers killed midway, for tests of the sweeps that remove them: a process id
// that no process has, and files dated back past the age a sweep waits for. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vrel::testing {

// A process id above the system's largest one: never a running process.
pid_t dead_pid();

// Writes a small file at `path` whose modification time lies `age` in the past.
void write_aged(const std::filesystem::path& path, std::chrono::seconds age);

// The entry names directly in `dir`, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& dir);

}  // namespace vrel::testing
